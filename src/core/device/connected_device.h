#pragma once
// The result of a successful connect: the device, its RSD data, the running tunnel and the
// pair record it was opened with. Dropping the last reference to the tunnel handle stops it.
#include <memory>
#include <optional>
#include <string_view>

#include "lockdown/pair_record.h"
#include "mux/device.h"
#include "tunnel/manager.h"
#include "xpc/rsd.h"

namespace quorvex::device {

struct ConnectedDevice {
    mux::MuxDevice device;
    std::optional<xpc::RsdHandshake> rsd;
    std::shared_ptr<tunnel::TunnelHandle> tunnel;
    std::shared_ptr<const lockdown::PairRecord> pair_record;
};

// What activation knows about the device before the tunnel exists.
struct TunnelConnection {
    mux::MuxDevice device;
    std::string_view strategy;  // static text, used in log fields
    std::shared_ptr<const lockdown::PairRecord> pair_record;

    ConnectedDevice into_device(tunnel::TunnelHandle handle, std::optional<xpc::RsdHandshake> rsd) && {
        return ConnectedDevice{std::move(device), std::move(rsd),
                               std::make_shared<tunnel::TunnelHandle>(std::move(handle)), std::move(pair_record)};
    }
};

}  // namespace quorvex::device
