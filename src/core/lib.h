#pragma once
// Entry points of the core library.
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "device/connected_device.h"
#include "discovery.h"
#include "error.h"
#include "rt/result.h"

namespace quorvex {

// Lists the devices usbmuxd sees, in its order, over a fresh short-lived connection.
asio::awaitable<Result<std::vector<DeviceInfo>, CoreError>> list_devices();

enum class TunnelMode { Userspace, Kernel };

// Brings up a tunnel to the device with this UDID: usbmuxd listing, pair record, the lockdown
// road to CoreDeviceProxy, and tunnel activation in the given mode.
asio::awaitable<Result<device::ConnectedDevice, CoreError>> connect(std::string udid, TunnelMode mode);

}  // namespace quorvex
