#include "tunnel_state.h"

#include "device/connected_device.h"

namespace quorvex::py {

TunnelState::TunnelState(std::unique_ptr<device::ConnectedDevice> d)
    : device(std::move(d)), path_end(device->tunnel->path_end) {}
TunnelState::~TunnelState() = default;

bool tunnel_running(TunnelState& state) {
    std::lock_guard lock(state.mu);
    return !state.closed && state.device && !state.path_end->ended();
}

void close_tunnel(TunnelState& state) {
    std::unique_ptr<device::ConnectedDevice> stopping;
    {
        std::lock_guard lock(state.mu);
        state.closed = true;
        if (state.keepalives == 0) stopping = std::move(state.device);
    }
    // Released outside the lock: dropping it only signals the tunnel's tasks.
}

TunnelKeepalive::TunnelKeepalive(std::shared_ptr<TunnelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->keepalives;
}

void TunnelKeepalive::release() {
    if (released_) return;
    std::unique_ptr<device::ConnectedDevice> stopping;
    {
        std::lock_guard lock(state_->mu);
        const unsigned before = state_->keepalives;
        if (before > 0) --state_->keepalives;
        if (before <= 1 && state_->closed) stopping = std::move(state_->device);
    }
    released_ = true;
}

}  // namespace quorvex::py
