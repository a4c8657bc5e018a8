#pragma once
#include <cstdint>
#include <string>

namespace quorvex::mux {

struct DeviceEntryRaw;

// One entry of usbmuxd's device list.
struct MuxDevice {
    std::string udid;
    std::string connection_type;  // as sent: "USB", "Network", ...
    std::uint32_t device_id = 0;
    std::uint16_t product_id = 0;  // 0 when absent

    static MuxDevice from_raw(DeviceEntryRaw raw);
};

}  // namespace quorvex::mux
