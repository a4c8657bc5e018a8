#pragma once
// The core's logging facade. Events go to one installed sink (the Python bridge); with
// nothing installed, or below the enabled level, an event costs one relaxed atomic load.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvex::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
    std::string_view key;
    std::variant<std::int64_t, std::uint64_t, std::string> value;

    Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
    template <class T>
        requires std::is_integral_v<T> && std::is_signed_v<T>
    Field(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
    template <class T>
        requires std::is_integral_v<T> && std::is_unsigned_v<T>
    Field(std::string_view k, T v) : key(k), value(static_cast<std::uint64_t>(v)) {}
};

using Sink = void (*)(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields);

namespace detail {
inline constexpr int kOff = 5;
extern std::atomic<int> g_most_verbose;  // lowest enabled Level, kOff when disabled
}  // namespace detail

inline bool enabled(Level level) noexcept {
    return static_cast<int>(level) >= detail::g_most_verbose.load(std::memory_order_relaxed);
}

// Installs the sink and the most verbose level it wants; nullptr switches logging off.
void set_sink(Sink sink, Level most_verbose) noexcept;
// Changes the enabled level of the installed sink (no-op without a sink).
void set_level(Level most_verbose) noexcept;
void disable() noexcept;

// Delivers one event to the sink if one is installed and the level is enabled.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace quorvex::log

// Arguments after the target are evaluated only when the level is enabled.
#define QUORVEX_LOG(level, target, ...)                                   \
    do {                                                                  \
        if (::quorvex::log::enabled(level)) {                             \
            ::quorvex::log::emit(level, target, __VA_ARGS__);             \
        }                                                                 \
    } while (0)

#define QLOG_TRACE(target, ...) QUORVEX_LOG(::quorvex::log::Level::Trace, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QUORVEX_LOG(::quorvex::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QUORVEX_LOG(::quorvex::log::Level::Info, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QUORVEX_LOG(::quorvex::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QUORVEX_LOG(::quorvex::log::Level::Error, target, __VA_ARGS__)
