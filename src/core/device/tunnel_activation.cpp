/*
 * Turns an open CoreDeviceProxy stream into a running tunnel and a ConnectedDevice.
 * activate_tunnel exchanges CDTunnel parameters over the stream and validates the MTU, then takes
 * one of two paths. In kernel mode it creates a TUN device and spawns a detached forwarding task
 * that owns the stream. In userspace mode it hands the stream to a userspace TUN device that
 * serves a local proxy port. In both modes it builds a TunnelHandle, tries RSD through the new
 * tunnel and packs the result, which may be absent, with the device and pair record.
 */
#include "device/tunnel_activation.h"

#include "device/rsd_connect.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/text.h"
#include "tunnel/forward.h"
#include "tunnel/handshake.h"
#include "tunnel/mtu.h"
#include "tunnel/tun/kernel.h"
#include "tunnel/tun/userspace.h"

namespace quorvex::device {

namespace {

constexpr const char* kTarget = "quorvex_core::device::tunnel_activation";

// The forwarding loop ends on its own only by failing (the device closing the stream is an
// unexpected end of file); its end is recorded for the tunnel's holder unless it was told to stop.
asio::awaitable<void> run_forwarding(BoxedStream stream, std::unique_ptr<tunnel::tun::TunDevice> tun,
                                     tunnel::ShutdownReceiver shutdown, tunnel::ValidatedMtu mtu,
                                     std::string_view strategy, std::shared_ptr<tunnel::PathEnd> path_end,
                                     std::shared_ptr<tunnel::TunnelStats> stats) {
    // A copy is kept because the original is moved into the forwarder. Afterwards it shows whether
    // a stop was requested.
    const tunnel::ShutdownReceiver stopping = shutdown;
    auto ended = co_await tunnel::forward_packets_inner(std::move(stream), std::move(tun), std::move(shutdown), mtu,
                                                        std::move(stats));
    if (!ended) {
        QLOG_ERROR(kTarget, cat("kernel TUN forward failed: ", ended.error().to_string()), {{"strategy", strategy}});
        if (!stopping.fired()) path_end->record(ended.error().to_string());
    } else if (!stopping.fired()) {
        path_end->record("kernel TUN forwarding ended");
    }
}

}  // namespace

asio::awaitable<Result<ConnectedDevice, CoreError>> activate_tunnel(BoxedStream stream, mux::MuxDevice device,
                                                                    std::string_view strategy,
                                                                    std::shared_ptr<const lockdown::PairRecord> pair_record,
                                                                    bool userspace) {
    TunnelConnection connection{std::move(device), strategy, std::move(pair_record)};
    QLOG_INFO(kTarget, "tunnel connect: exchanging CDTunnel parameters",
              {{"strategy", strategy}, {"timeout_ms", kTunnelExchangeTimeout.count()}});
    // The exchange runs on the raw stream within 5000 ms. The stream stays owned here and later
    // carries the packets.
    auto info = co_await tunnel::exchange_tunnel_parameters(*stream, kTunnelExchangeTimeout);
    if (!info) co_return fail(CoreError::tunnel(info.error()));
    // The device's MTU is checked before any packet path is built. A rejected value fails
    // activation.
    auto mtu = tunnel::ValidatedMtu::create(info->mtu);
    if (!mtu) co_return fail(CoreError::tunnel(mtu.error()));
    QLOG_INFO(kTarget, "tunnel connect: CDTunnel parameters received",
              {{"strategy", strategy},
               {"server", info->server_address},
               {"rsd_port", info->server_rsd_port},
               {"client", info->client_address},
               {"mtu", mtu->get()}});

    if (!userspace) {
        // The kernel handle has no proxy port (nullopt). The shutdown receiver it returns goes to
        // the forwarder, which also shares the handle's path_end and stats.
        auto [handle, shutdown] = tunnel::TunnelHandle::create(connection.device.udid, *info, std::nullopt);
        auto tun = tunnel::tun::KernelTunDevice::create(rt::executor(), info->client_address, *mtu);
        if (!tun) co_return fail(CoreError::tunnel(tun.error()));
        // The task is detached and never awaited, so RSD starts while packets flow. The task's end
        // reaches the tunnel's holder only through path_end.
        rt::Task::spawn(rt::executor(), run_forwarding(std::move(stream), std::move(*tun), std::move(shutdown), *mtu,
                                                       strategy, handle.path_end, handle.stats))
            .detach();
        // A failed RSD attempt does not fail activation; the device is stored with no RSD data.
        auto rsd = co_await attempt_rsd(info->server_address, info->server_rsd_port);
        co_return std::move(connection).into_device(std::move(handle), std::move(rsd));
    }

    auto started = co_await tunnel::UserspaceTunDevice::start_validated(std::move(stream), info->client_address, *mtu);
    if (!started) co_return fail(CoreError::tunnel(started.error()));
    // The port, path_end and stats are read out before started->device is moved into the runtime
    // below.
    const std::uint16_t port = started->port;
    auto path_end = started->device->path_end();
    auto stats = started->device->stats();
    tunnel::TunnelHandle handle(connection.device.udid, *info,
                                tunnel::TunnelRuntime(tunnel::TunnelRuntime::Userspace{std::move(started->device)}),
                                port, std::move(path_end), std::move(stats));
    // RSD goes through the userspace device's local proxy port, because there is no kernel
    // interface to dial through.
    auto rsd = co_await attempt_rsd_via_proxy(port, info->server_address, info->server_rsd_port);
    co_return std::move(connection).into_device(std::move(handle), std::move(rsd));
}

}  // namespace quorvex::device
