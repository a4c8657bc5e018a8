/*
 * Picks the mux entry for a UDID, preferring a USB connection.
 */
#include "device/select_mux_device.h"

#include <algorithm>
#include <cctype>

namespace quorvex::device {

namespace {
bool is_usb(std::string_view type) {
    // Lowercases each character and compares it with "usb", so "USB" and "Usb" match. The size
    // check keeps longer type names out.
    return type.size() == 3 && std::equal(type.begin(), type.end(), "usb", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}
}  // namespace

std::optional<mux::MuxDevice> select_mux_device(std::vector<mux::MuxDevice> devices, std::string_view udid) {
    std::optional<mux::MuxDevice> fallback;
    for (auto& d : devices) {
        if (d.udid != udid) continue;
        if (is_usb(d.connection_type)) return std::move(d);
        fallback = std::move(d);
    }
    return fallback;
}

}  // namespace quorvex::device
