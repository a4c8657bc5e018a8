/*
 * Holds the top-level entry points. list_devices converts usbmuxd's listing into DeviceInfo
 * values. connect chains the listing, device selection by UDID, pair-record loading and the
 * lockdown transport, and passes tunnel activation in as the callback that finishes the
 * connection. Each step's failure is wrapped into CoreError and returned at once, so a later step
 * runs only after every earlier one succeeded.
 */
#include "lib.h"

#include "device/load_pair_record.h"
#include "device/lockdown_transport.h"
#include "device/select_mux_device.h"
#include "device/tunnel_activation.h"
#include "mux/client.h"
#include "rt/log.h"
#include "tunnel/tun/userspace/peer_owner.h"

namespace quorvex {

namespace {
constexpr const char* kTarget = "quorvex_core";
}

// The returned value is discarded; only the call's reading of the environment is wanted here.
void load_environment_settings() { (void)tunnel::userspace::proxy_users_from_environment(); }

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

asio::awaitable<Result<device::ConnectedDevice, CoreError>> connect(std::string udid, TunnelMode mode) {
    auto client = co_await mux::MuxClient::connect();
    if (!client) co_return fail(CoreError::mux(client.error()));
    auto devices = co_await client->list_devices();
    if (!devices) co_return fail(CoreError::mux(devices.error()));
    auto device = device::select_mux_device(std::move(*devices), udid);
    // An empty result from select_mux_device becomes DeviceNotFound, naming the UDID that was
    // asked for.
    if (!device) co_return fail(CoreError::device_not_found(udid));
    auto pair_record = device::load_pair_record(udid);
    if (!pair_record) co_return fail(std::move(pair_record.error()));
    // device_id is copied out before the device is moved into the transport call below, which
    // takes both.
    const std::uint32_t device_id = device->device_id;
    // The listing connection stays open, idle, until the transport and activation are done.
    co_return co_await device::connect_via_lockdown_transport(
        std::move(*device), device_id, mode == TunnelMode::Userspace, std::move(*pair_record),
        [](device::ProxyStream stream, mux::MuxDevice d, std::string_view strategy,
           std::shared_ptr<const lockdown::PairRecord> record, bool userspace) {
            // The callback boxes the proxy stream the transport produced into a unique_ptr and
            // forwards the other arguments unchanged to activate_tunnel.
            return device::activate_tunnel(std::make_unique<device::ProxyStream>(std::move(stream)), std::move(d),
                                           strategy, std::move(record), userspace);
        });
}

}  // namespace quorvex
