#pragma once
#include <memory>
#include <string_view>

#include "error.h"
#include "lockdown/pair_record.h"
#include "rt/result.h"

namespace quorvex::device {

// The record from its default path, shared read-only by everyone who needs it for the tunnel.
Result<std::shared_ptr<const lockdown::PairRecord>, CoreError> load_pair_record(std::string_view udid);

}  // namespace quorvex::device
