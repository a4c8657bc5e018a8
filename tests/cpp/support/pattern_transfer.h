#pragma once
// Bulk transfers over a connected socket with every byte checked: a deterministic pattern by
// position, sent in pieces and compared as it comes back.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvex::test_support {

// Deterministic bytes for positions offset .. offset + n of a transfer.
inline void fill_pattern(std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
        out[i] = static_cast<std::uint8_t>((x >> 29) ^ (x >> 51));
    }
}

// Sends `total` pattern bytes in pieces of `piece`; false if the socket fails first.
inline bool send_pattern(int fd, std::uint64_t total, std::size_t piece = 1 << 16) {
    std::vector<std::uint8_t> buf(piece);
    for (std::uint64_t sent = 0; sent < total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - sent));
        fill_pattern(buf.data(), n, sent);
        for (std::size_t off = 0; off < n;) {
            ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<std::size_t>(w);
        }
        sent += n;
    }
    return true;
}

struct PatternReceived {
    std::uint64_t bytes = 0;
    std::size_t mismatched_reads = 0;  // reads whose bytes differ from the pattern
};

// Reads pattern bytes until `limit` have come, the stream ends or the socket fails.
inline PatternReceived receive_pattern(int fd, std::uint64_t limit, std::size_t piece = 1 << 16) {
    std::vector<std::uint8_t> got(piece), want(piece);
    PatternReceived out;
    while (out.bytes < limit) {
        ssize_t r = ::recv(fd, got.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - out.bytes)), 0);
        if (r <= 0) break;
        const auto n = static_cast<std::size_t>(r);
        fill_pattern(want.data(), n, out.bytes);
        if (std::memcmp(got.data(), want.data(), n) != 0) ++out.mismatched_reads;
        out.bytes += n;
    }
    return out;
}

}  // namespace quorvex::test_support
