/*
 * Reads and writes unsigned integers one byte at a time with shifts, so the result does not depend
 * on the host's own byte order. Little-endian helpers put the least significant byte first; the
 * big-endian helpers put the most significant byte first.
 */
#pragma once
// Fixed-width integers on the wire: XPC is little-endian, HTTP/2 big-endian.
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvex::xpc {

template <class T>
T load_le(const std::uint8_t* p) {
    T v = 0;
    // Each byte is shifted into its place: for a uint32_t, p[1] fills bits 8 to 15.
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

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Writes only the low `bytes` bytes of v, highest first: v=0x00ABCDEF with bytes=3 gives AB CD EF.
inline void append_be(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quorvex::xpc
