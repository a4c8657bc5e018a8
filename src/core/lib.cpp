#include "lib.h"

#include "mux/client.h"
#include "rt/log.h"

namespace quorvex {

namespace {
constexpr const char* kTarget = "quorvex_core";
}

asio::awaitable<Result<std::vector<DeviceInfo>, CoreError>> list_devices() {
    auto client = co_await mux::MuxClient::connect();
    if (!client) co_return fail(CoreError::mux(client.error()));
    auto devices = co_await client->list_devices();
    if (!devices) co_return fail(CoreError::mux(devices.error()));
    QLOG_DEBUG(kTarget, "usbmuxd listed devices", {{"count", devices->size()}});
    std::vector<DeviceInfo> out;
    out.reserve(devices->size());
    for (const auto& d : *devices) out.push_back(DeviceInfo::from_mux(d));
    co_return out;
}

}  // namespace quorvex
