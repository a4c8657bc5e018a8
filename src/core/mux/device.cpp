#include "mux/device.h"

#include "mux/protocol.h"

namespace quorvex::mux {

// The serial number becomes udid, and a missing product id becomes 0.
MuxDevice MuxDevice::from_raw(DeviceEntryRaw raw) {
    return MuxDevice{std::move(raw.properties.serial_number), std::move(raw.properties.connection_type),
                     raw.device_id, raw.properties.product_id.value_or(0)};
}

}  // namespace quorvex::mux
