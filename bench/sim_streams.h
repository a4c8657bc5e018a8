#pragma once
// What the benchmarks need to check the simulated device's data services: the source service's
// byte stream and the sink's CRC-32 (python/quorvex_sim/services.py).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex::bench {

inline constexpr std::size_t kSourceBlock = 1 << 16;

// The base block of the source stream for `seed`: splitmix64 output, little-endian words.
inline std::vector<std::uint8_t> source_base(std::uint64_t seed) {
    std::vector<std::uint8_t> out(kSourceBlock);
    std::uint64_t state = seed;
    for (std::size_t w = 0; w < kSourceBlock / 8; ++w) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
    return out;
}

// Byte `i` of the source stream whose base block is `base`: block k starts with k.
inline std::uint8_t source_byte(const std::vector<std::uint8_t>& base, std::uint64_t i) {
    std::uint64_t block = i / kSourceBlock, at = i % kSourceBlock;
    return at < 8 ? static_cast<std::uint8_t>(block >> (8 * at)) : base[at];
}

inline std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace quorvex::bench
