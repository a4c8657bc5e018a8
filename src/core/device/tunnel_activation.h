#pragma once
// Tunnel activation: CDTunnel parameters, the packet path of the chosen mode, the handle, and
// the RSD probe through the new tunnel.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "device/connected_device.h"
#include "error.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::device {

inline constexpr std::chrono::milliseconds kTunnelExchangeTimeout{5000};

asio::awaitable<Result<ConnectedDevice, CoreError>> activate_tunnel(BoxedStream stream, mux::MuxDevice device,
                                                                    std::string_view strategy,
                                                                    std::shared_ptr<const lockdown::PairRecord> pair_record,
                                                                    bool userspace);

}  // namespace quorvex::device
