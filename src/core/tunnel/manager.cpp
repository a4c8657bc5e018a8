/*
 * Defines the out-of-line members of TunnelRuntime and TunnelHandle. The runtime holds either a
 * Kernel or a Userspace value. The handle bundles a device's tunnel parameters with its runtime,
 * filling in fresh shared PathEnd and TunnelStats objects when none are given. create makes a
 * shutdown signal, puts its sender into a kernel runtime and returns the receiver beside the
 * handle.
 */
#include "tunnel/manager.h"

#include "tunnel/tun/userspace.h"

namespace quorvex::tunnel {

TunnelRuntime::TunnelRuntime(Kernel kernel) : value_(std::move(kernel)) {}
TunnelRuntime::TunnelRuntime(Userspace userspace) : value_(std::move(userspace)) {}
TunnelRuntime::TunnelRuntime(TunnelRuntime&&) noexcept = default;
TunnelRuntime& TunnelRuntime::operator=(TunnelRuntime&&) noexcept = default;
TunnelRuntime::~TunnelRuntime() = default;

TunnelHandle::TunnelHandle(std::string udid, TunnelInfo info, TunnelRuntime runtime,
                           std::optional<std::uint16_t> userspace_port, std::shared_ptr<PathEnd> path_end,
                           std::shared_ptr<TunnelStats> stats)
    : udid(std::move(udid)),
      info(std::move(info)),
      runtime(std::move(runtime)),
      userspace_port(userspace_port),
      path_end(path_end ? std::move(path_end) : std::make_shared<PathEnd>()),
      stats(stats ? std::move(stats) : std::make_shared<TunnelStats>()) {}

TunnelHandle::WithShutdown TunnelHandle::create(std::string udid, TunnelInfo info,
                                                std::optional<std::uint16_t> userspace_port) {
    auto [sender, receiver] = make_shutdown_signal();
    return WithShutdown{
        TunnelHandle(std::move(udid), std::move(info), TunnelRuntime(TunnelRuntime::Kernel{std::move(sender)}),
                     userspace_port),
        std::move(receiver)};
}

}  // namespace quorvex::tunnel
