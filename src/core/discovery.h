#pragma once
#include <cstdint>
#include <string>

#include "mux/device.h"

namespace quorvex {

// The public summary of a listed device.
struct DeviceInfo {
    std::string udid;
    std::string connection_type;
    std::uint32_t device_id = 0;
    std::uint16_t product_id = 0;

    static DeviceInfo from_mux(const mux::MuxDevice& d) {
        return DeviceInfo{d.udid, d.connection_type, d.device_id, d.product_id};
    }
};

}  // namespace quorvex
