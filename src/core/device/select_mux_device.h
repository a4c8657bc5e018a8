#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "mux/device.h"

namespace quorvex::device {

// The first USB entry for `udid` (letter case of "USB" ignored), else the last other match.
std::optional<mux::MuxDevice> select_mux_device(std::vector<mux::MuxDevice> devices, std::string_view udid);

}  // namespace quorvex::device
