#pragma once
// Fixed-width integers on the wire. usbmuxd and XPC are little-endian; lockdown framing and
// HTTP/2 big-endian, where some fields are narrower than their integer type (24-bit lengths).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex {

template <class T>
T load_le(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class T>
void append_le(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t bytes[sizeof(T)];
    store_le(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The `width` bytes at p, most significant first.
template <class T>
T load_be(const std::uint8_t* p, std::size_t width = sizeof(T)) {
    T v = 0;
    for (std::size_t i = 0; i < width; ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

// The low `width` bytes of v, most significant first.
template <class T>
void append_be(std::vector<std::uint8_t>& out, T v, std::size_t width = sizeof(T)) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint16_t swap_bytes(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

}  // namespace quorvex
