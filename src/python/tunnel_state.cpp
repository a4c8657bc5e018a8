#include "tunnel_state.h"

#include <atomic>

#include "device/connected_device.h"
#include "rt/runtime.h"

namespace quorvex::py {

namespace {

// Stopping a tunnel signals its tasks on the runtime it was started on; in a forked child that
// runtime is the parent's, so the child leaves the tunnel alone (the parent still owns it).
void stop(std::unique_ptr<device::ConnectedDevice> device, bool ours) {
    if (!ours) (void)device.release();
}

constexpr std::uint64_t kNoUserspaceStack = ~std::uint64_t{0};
// Runtime generation on which the first userspace tunnel started.
std::atomic<std::uint64_t> g_userspace_generation{kNoUserspaceStack};

}  // namespace

bool userspace_stack_inherited() {
    const std::uint64_t g = g_userspace_generation.load();
    return g != kNoUserspaceStack && g != rt::process_generation();
}

void note_userspace_stack_use() {
    std::uint64_t none = kNoUserspaceStack;
    g_userspace_generation.compare_exchange_strong(none, rt::process_generation());
}

TunnelState::TunnelState(std::unique_ptr<device::ConnectedDevice> d)
    : device(std::move(d)),
      process_generation(rt::process_generation()),
      path_end(device->tunnel->path_end),
      stats(device->tunnel->stats) {}

TunnelState::~TunnelState() { stop(std::move(device), belongs_to_this_process()); }

bool TunnelState::belongs_to_this_process() const { return process_generation == rt::process_generation(); }

bool tunnel_running(TunnelState& state) { return !state.closed.load() && !state.path_end->ended(); }

void close_tunnel(TunnelState& state) {
    std::unique_ptr<device::ConnectedDevice> stopping;
    {
        std::lock_guard lock(state.mu);
        state.closed = true;
        if (state.keepalives == 0) stopping = std::move(state.device);
    }
    // Released outside the lock: dropping it only signals the tunnel's tasks.
    stop(std::move(stopping), state.belongs_to_this_process());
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
    stop(std::move(stopping), state_->belongs_to_this_process());
}

}  // namespace quorvex::py
