/*
 * Keeps the installed sink and the enabled level in atomics, so an event first checks the level
 * and only then loads the sink.
 */
#include "rt/log.h"

namespace quorvex::log {

namespace detail {
std::atomic<int> g_most_verbose{kOff};
}  // namespace detail

namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

void set_sink(Sink sink, Level most_verbose) noexcept {
    g_sink.store(sink, std::memory_order_release);
    // Without a sink the level becomes kOff (5), above Error (4), so enabled() rejects every
    // level.
    detail::g_most_verbose.store(sink ? static_cast<int>(most_verbose) : detail::kOff,
                                 std::memory_order_relaxed);
}

void set_level(Level most_verbose) noexcept {
    // With no sink installed the level stays at kOff, so changing it cannot switch logging on.
    if (g_sink.load(std::memory_order_acquire) != nullptr) {
        detail::g_most_verbose.store(static_cast<int>(most_verbose), std::memory_order_relaxed);
    }
}

void disable() noexcept { set_sink(nullptr, Level::Error); }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (!enabled(level)) return;
    // The sink is loaded again because it may have been removed after the level check passed; a
    // null sink drops the event.
    if (Sink sink = g_sink.load(std::memory_order_acquire)) {
        sink(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
    }
}

}  // namespace quorvex::log
