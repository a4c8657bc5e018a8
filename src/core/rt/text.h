#pragma once
// Small text helpers: g++ 12 has no <format>, so messages are built by concatenation.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvex {

namespace detail {
inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }
inline void append_one(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_one(std::string& out, T v) {
    out.append(std::to_string(v));
}
}  // namespace detail

// cat("a", 1, "b") == "a1b"; bools print as true/false.
template <class... Args>
std::string cat(const Args&... args) {
    std::string out;
    (detail::append_one(out, args), ...);
    return out;
}

// Lower-case hex of a byte range, for TRACE lines and error texts.
std::string to_hex(const void* data, std::size_t size);

}  // namespace quorvex
