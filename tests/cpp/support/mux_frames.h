#pragma once
// usbmuxd frames as a daemon sends them, for tests that script one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::test_support {

// A frame header claiming `length` bytes (version 1, plist message, tag 1), then `payload`.
inline std::vector<std::uint8_t> mux_frame(std::uint32_t length, std::string_view payload = {}) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                     1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An XML property list whose root dictionary holds `dict_body`.
inline std::string plist_xml(std::string_view dict_body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>") +
           std::string(dict_body) + "</dict></plist>";
}

}  // namespace quorvex::test_support
