#pragma once
// The state a Tunnel shares with its AsyncioProxyPatch objects, and the keepalive guard an
// installed patch holds. Lock order: the interpreter lock, then `mu`; no Python code runs while
// `mu` is held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvex::device {
struct ConnectedDevice;
}
namespace quorvex::tunnel {
class PathEnd;
struct TunnelStats;
}

namespace quorvex::py {

struct TunnelState {
    explicit TunnelState(std::unique_ptr<device::ConnectedDevice> d);
    ~TunnelState();

    // False in a child made by fork(): the tunnel runs on the parent's runtime, which no thread
    // of this process drives and whose locks may be held for ever here.
    bool belongs_to_this_process() const;

    std::mutex mu;
    std::unique_ptr<device::ConnectedDevice> device;  // taken out and released exactly once
    unsigned keepalives = 0;
    // Written under `mu`; read without it, so that a forked child never waits for a lock that
    // a parent thread held at the fork.
    std::atomic<bool> closed{false};
    std::uint64_t process_generation;  // the runtime generation the tunnel was started on
    // Outlives the device: why the packet path ended on its own, readable after close().
    std::shared_ptr<const tunnel::PathEnd> path_end;
    // Outlives the device too: what the tunnel carried stays readable after close().
    std::shared_ptr<const tunnel::TunnelStats> stats;
};

// True until close() or until the packet path has ended on its own. Takes no lock.
bool tunnel_running(TunnelState& state);

// What a forked child is told when it touches a tunnel of its parent.
inline constexpr const char* kParentTunnelText =
    "this tunnel was started by the parent process before fork(); it cannot be used or closed in the child";

// The in-process network stack is one per process and runs on the runtime of the process that
// started it: a child made by fork() after that cannot run userspace tunnels of its own.
inline constexpr const char* kInheritedUserspaceStackText =
    "userspace tunnels cannot be started in a child made by fork() after the parent started one; use "
    "mode=\"kernel\" here, or start the child with multiprocessing's \"spawn\" method";
bool userspace_stack_inherited();
// Called before a userspace tunnel starts.
void note_userspace_stack_use();

// Marks the tunnel closed; stops it now unless a keepalive defers that.
void close_tunnel(TunnelState& state);

class TunnelKeepalive {
public:
    explicit TunnelKeepalive(std::shared_ptr<TunnelState> state);
    TunnelKeepalive(const TunnelKeepalive&) = delete;
    TunnelKeepalive& operator=(const TunnelKeepalive&) = delete;
    ~TunnelKeepalive() { release(); }

    // Releases the guard once; the last release after close() stops the tunnel.
    void release();

private:
    std::shared_ptr<TunnelState> state_;
    bool released_ = false;
};

}  // namespace quorvex::py
