#pragma once
// The userspace packet path: no kernel interface; the process's own TCP/IP stack runs over the
// CoreDeviceProxy stream, and local programs reach the device through a TCP proxy on
// 127.0.0.1 (see userspace/proxy_preamble.h for its protocol).
#include <asio/awaitable.hpp>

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

namespace quorvex::tunnel {

struct StartedUserspaceTun;

// Owns the four tasks of one userspace tunnel: iOS packet reader, iOS packet writer, stack
// loop and local listener. Dropping it aborts all four without waiting; they then close the
// stream, every proxied connection and the listening port.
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

private:
    UserspaceTunDevice(std::vector<rt::Task> tasks, std::shared_ptr<PathEnd> path_end)
        : tasks_(std::move(tasks)), path_end_(std::move(path_end)) {}
    std::vector<rt::Task> tasks_;
    std::shared_ptr<PathEnd> path_end_;
};

struct StartedUserspaceTun {
    std::unique_ptr<UserspaceTunDevice> device;
    std::uint16_t port = 0;
};

}  // namespace quorvex::tunnel
