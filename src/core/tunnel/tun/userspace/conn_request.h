#pragma once
// What the local proxy hands the stack loop to open one TCP connection through the tunnel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "rt/queue.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::tunnel::userspace {

// Capacity of each proxied connection's to-device and from-device chunk queues: with chunks of
// at most 64 KiB, 2 MiB each way, about two send windows in flight before a relay waits.
inline constexpr std::size_t kChunkQueueCapacity = 32;
// Capacity of the queue of connection requests from the proxy to the stack loop: a burst of
// new connections waits here for the loop's next turn; the proxy limit bounds the rest.
inline constexpr std::size_t kConnRequestQueueCapacity = 32;

// How the device side of a proxied connection ended: only its FIN after every byte is a clean
// end; a reset, a time-out or the packet path going are abnormal ends.
enum class DeviceEnd : std::uint8_t { Abnormal, Fin };

// What the relay and the stack loop tell each other about one connection besides its bytes.
// Each flag is set before the queue end it explains is let go, so that whoever sees the queue
// closed also sees the flag.
struct ConnSignals {
    // Set by the stack loop before it drops the from-device sender.
    std::atomic<DeviceEnd> device_end{DeviceEnd::Abnormal};
    // Set by the relay once the local client has finished sending (its FIN arrived), possibly
    // while bytes before it still wait for room on their way to the device.
    std::atomic<bool> local_finished{false};
    // Set by the relay when the local client reset or went away: the device side is reset too.
    std::atomic<bool> local_reset{false};
};

struct ConnRequest {
    Ipv6Bytes remote_addr{};
    std::uint16_t remote_port = 0;
    rt::Receiver<Chunk> to_device_rx;
    rt::Sender<Chunk> from_device_tx;
    // Fired once the connection is established; dropped unfired when it cannot be opened.
    std::optional<rt::OneshotSender> connected;
    std::shared_ptr<ConnSignals> signals;
};

}  // namespace quorvex::tunnel::userspace
