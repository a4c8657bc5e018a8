#pragma once
// What the local proxy hands the stack loop to open one TCP connection through the tunnel.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tunnel/tun/userspace/queue.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::tunnel::userspace {

// Capacity of each proxied connection's to-device and from-device chunk queues.
inline constexpr std::size_t kChunkQueueCapacity = 32;
// Capacity of the queue of connection requests from the proxy to the stack loop.
inline constexpr std::size_t kConnRequestQueueCapacity = 32;

struct ConnRequest {
    Ipv6Bytes remote_addr{};
    std::uint16_t remote_port = 0;
    Receiver<Chunk> to_device_rx;
    Sender<Chunk> from_device_tx;
    // Fired once the connection is established; dropped unfired when it cannot be opened.
    std::optional<OneshotSender> connected;
};

}  // namespace quorvex::tunnel::userspace
