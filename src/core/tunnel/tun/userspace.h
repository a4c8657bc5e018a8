#pragma once
// The userspace packet path: no kernel interface; the process's own TCP/IP stack runs over the
// CoreDeviceProxy stream, and local programs reach the device through a TCP proxy on
// 127.0.0.1 (see userspace/proxy_preamble.h for its protocol).
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"
#include "rt/task.h"
#include "tunnel/error.h"
#include "tunnel/mtu.h"
#include "tunnel/path_end.h"
#include "tunnel/stats.h"

namespace quorvex::tunnel {

namespace userspace {
class StackStop;
}

struct StartedUserspaceTun;

// How long a closing tunnel lets the writer put the resets of its open connections on the
// stream: enough for a device that reads, short enough that one that does not cannot keep the
// stream open.
inline constexpr std::chrono::milliseconds kCloseFlushLimit{500};

// Owns the four tasks of one userspace tunnel: iOS packet reader, iOS packet writer, stack
// loop and local listener. Dropping it returns at once: the listener stops (closing the port
// and every proxied connection), the stack loop resets the device side of each connection,
// the writer puts those resets on the stream (for at most kCloseFlushLimit), and then the
// stream is closed.
class UserspaceTunDevice {
public:
    // Starts the packet path on `stream` (after the CDTunnel exchange) for the host's tunnel
    // address `client_address`; returns the device and the local proxy port on 127.0.0.1.
    // Fails, with nothing left running, when the stack cannot take the tunnel's interface.
    static asio::awaitable<Result<StartedUserspaceTun, TunnelError>> start_validated(BoxedStream stream,
                                                                                     std::string client_address,
                                                                                     ValidatedMtu mtu);

    UserspaceTunDevice(const UserspaceTunDevice&) = delete;
    UserspaceTunDevice& operator=(const UserspaceTunDevice&) = delete;
    ~UserspaceTunDevice();

    // Where the packet path records ending on its own (the stream failing or ending).
    const std::shared_ptr<PathEnd>& path_end() const { return path_end_; }
    // What the packet path and the proxy have carried.
    const std::shared_ptr<TunnelStats>& stats() const { return stats_; }

private:
    struct Tasks {
        rt::Task reader;
        rt::Task writer;
        rt::Task stack;
        rt::Task listener;
    };
    UserspaceTunDevice(Tasks tasks, std::shared_ptr<userspace::StackStop> stack_stop, std::shared_ptr<PathEnd> path_end,
                       std::shared_ptr<TunnelStats> stats)
        : tasks_(std::move(tasks)),
          stack_stop_(std::move(stack_stop)),
          path_end_(std::move(path_end)),
          stats_(std::move(stats)) {}
    Tasks tasks_;
    std::shared_ptr<userspace::StackStop> stack_stop_;
    std::shared_ptr<PathEnd> path_end_;
    std::shared_ptr<TunnelStats> stats_;
};

struct StartedUserspaceTun {
    std::unique_ptr<UserspaceTunDevice> device;
    std::uint16_t port = 0;
};

}  // namespace quorvex::tunnel
