#pragma once
// Entry points of the core library.
#include <asio/awaitable.hpp>

#include <vector>

#include "discovery.h"
#include "error.h"
#include "rt/result.h"

namespace quorvex {

// Lists the devices usbmuxd sees, in its order, over a fresh short-lived connection.
asio::awaitable<Result<std::vector<DeviceInfo>, CoreError>> list_devices();

}  // namespace quorvex
