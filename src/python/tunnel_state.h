#pragma once
// The state a Tunnel shares with its AsyncioProxyPatch objects, and the keepalive guard an
// installed patch holds. Lock order: the interpreter lock, then `mu`; no Python code runs while
// `mu` is held.
#include <memory>
#include <mutex>

namespace quorvex::device {
struct ConnectedDevice;
}
namespace quorvex::tunnel {
class PathEnd;
}

namespace quorvex::py {

struct TunnelState {
    explicit TunnelState(std::unique_ptr<device::ConnectedDevice> d);
    ~TunnelState();

    std::mutex mu;
    std::unique_ptr<device::ConnectedDevice> device;  // taken out and released exactly once
    unsigned keepalives = 0;
    bool closed = false;
    // Outlives the device: why the packet path ended on its own, readable after close().
    std::shared_ptr<const tunnel::PathEnd> path_end;
};

// True until close() or until the packet path has ended on its own.
bool tunnel_running(TunnelState& state);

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
