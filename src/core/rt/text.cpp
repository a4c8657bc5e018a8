/*
 * Turns each byte into two lower-case hex digits, high nibble first, so a byte 0x3A becomes "3a"
 * and the output is twice the input length.
 */
#include "rt/text.h"

namespace quorvex {

std::string to_hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace quorvex
