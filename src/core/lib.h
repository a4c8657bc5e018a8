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

// Reads the settings the environment gives once per process (who may use a userspace tunnel's
// proxy). Called before any runtime thread runs, so that none of them reads the environment
// while another thread may change it.
void load_environment_settings();

// Brings up a tunnel to the device with this UDID: usbmuxd listing, pair record, the lockdown
// road to CoreDeviceProxy, and tunnel activation in the given mode.
asio::awaitable<Result<device::ConnectedDevice, CoreError>> connect(std::string udid, TunnelMode mode);

}  // namespace quorvex
