/*
 * Builds byte vectors for tests. Some helpers append to a ByteVec and others return a new one, and
 * cat_bytes joins parts in order. Little-endian words make the XPC wrapper, while big-endian
 * fields make the HTTP/2 frame header and SETTINGS entries.
 */
#pragma once
// Byte-building helpers for XPC and HTTP/2 tests: hex literals, little-endian words, frames.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::test_support {

using ByteVec = std::vector<std::uint8_t>;

// "92 0B B0 29" → bytes; spaces are ignored.
inline ByteVec hex(std::string_view text) {
    ByteVec out;
    // nibble keeps a waiting high digit, or -1 when none is waiting. For "9 2" it gives 9*16+2 =
    // 0x92, and an unpaired last digit is dropped.
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline void put_le32(ByteVec& out, std::uint32_t v) {
    // The low byte comes first: 0x29B00B92 is written as 92 0B B0 29.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le64(ByteVec& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline ByteVec cat_bytes(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An HTTP/2 frame as a peer would send it.
inline ByteVec h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const ByteVec& payload = {}) {
    // The nine-byte header holds a 24-bit big-endian length, the type, the flags and a 32-bit
    // stream id. For a 5-byte payload of type 4 on stream 1 it is 00 00 05 04 flags 00 00 00 01.
    ByteVec out = {static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
                   static_cast<std::uint8_t>(payload.size()), type, flags,
                   static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
                   static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline ByteVec be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Each entry takes six bytes: a 16-bit id and then a 32-bit value, both big-endian.
inline ByteVec settings_payload(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
    ByteVec out;
    for (auto [id, value] : entries) {
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
        auto v = be32(value);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// The 24-byte XPC wrapper header.
inline ByteVec xpc_wrapper(std::uint32_t flags, std::uint64_t body_len, std::uint64_t id = 0) {
    ByteVec out;
    // Written little-endian, this word gives the bytes 92 0B B0 29 from the hex example above;
    // 4+4+8+8 makes the 24 bytes.
    put_le32(out, 0x29B00B92);
    put_le32(out, flags);
    put_le64(out, body_len);
    put_le64(out, id);
    return out;
}

}  // namespace quorvex::test_support
