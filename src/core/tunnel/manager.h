#pragma once
// TunnelHandle: a running tunnel's parameters and what keeps its packet path alive. There is
// no stop operation: dropping the last reference stops the tunnel, without waiting for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tunnel/handshake.h"
#include "tunnel/path_end.h"
#include "tunnel/shutdown_signal.h"
#include "tunnel/stats.h"

namespace quorvex::tunnel {

class UserspaceTunDevice;

class TunnelRuntime {
public:
    // Kernel mode: the forwarding task runs detached and stops when this sender is dropped.
    struct Kernel {
        ShutdownSender shutdown;
    };
    // Userspace mode: dropping the device aborts its four tasks (its header is included by
    // manager.cpp, where the destructor is).
    struct Userspace {
        std::unique_ptr<UserspaceTunDevice> device;
    };
    using Variant = std::variant<Kernel, Userspace>;

    TunnelRuntime(Kernel kernel);
    TunnelRuntime(Userspace userspace);
    TunnelRuntime(TunnelRuntime&&) noexcept;
    TunnelRuntime& operator=(TunnelRuntime&&) noexcept;
    ~TunnelRuntime();

    const Variant& get() const { return value_; }

private:
    Variant value_;
};

class TunnelHandle {
public:
    // `path_end` is where the packet path records ending on its own, `stats` where it counts
    // what it carries; fresh ones when absent.
    TunnelHandle(std::string udid, TunnelInfo info, TunnelRuntime runtime, std::optional<std::uint16_t> userspace_port,
                 std::shared_ptr<PathEnd> path_end = nullptr, std::shared_ptr<TunnelStats> stats = nullptr);

    // A kernel-mode handle and the receiving end of its shutdown signal, for the forwarding task.
    struct WithShutdown;
    static WithShutdown create(std::string udid, TunnelInfo info, std::optional<std::uint16_t> userspace_port);

    std::string udid;
    TunnelInfo info;
    TunnelRuntime runtime;
    std::optional<std::uint16_t> userspace_port;
    std::shared_ptr<PathEnd> path_end;
    std::shared_ptr<TunnelStats> stats;
};

struct TunnelHandle::WithShutdown {
    TunnelHandle handle;
    ShutdownReceiver shutdown;
};

}  // namespace quorvex::tunnel
