#pragma once
// Kernel-mode forwarding: joins a TUN device to the CoreDeviceProxy stream until the tunnel's
// shutdown signal fires or either side fails.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/error.h"
#include "tunnel/mtu.h"
#include "tunnel/shutdown_signal.h"
#include "tunnel/stats.h"
#include "tunnel/tun/device.h"

namespace quorvex::tunnel {

// Packets queued from the stream to the TUN device, each counted at the MTU: 4 MiB is 64 of the largest.
inline constexpr std::size_t kForwardQueueBytes = 4 * 1024 * 1024;
// One stream write of waiting host packets: 256 KiB, like a stream read, spreads a flush over many packets.
inline constexpr std::size_t kForwardWriteBatch = 256 * 1024;

// Capacity in packets (or the one final error) of the queue from the stream reader to the loop.
inline std::size_t forward_queue_capacity(ValidatedMtu mtu) { return kForwardQueueBytes / mtu.get(); }

// Owns `stream` and `device` and drops both when it returns: success on shutdown, otherwise
// the first error (the device closing the stream is an unexpected end of file). Runs on a
// strand of its own, shared by the stream reader and the loop, since streams are not
// thread-safe; awaiting it from any executor is fine, and cancelling it stops it. The bytes it
// forwards each way are counted in `stats` when given.
asio::awaitable<Result<void, TunnelError>> forward_packets_inner(BoxedStream stream,
                                                                 std::unique_ptr<tun::TunDevice> device,
                                                                 ShutdownReceiver shutdown, ValidatedMtu mtu,
                                                                 std::shared_ptr<TunnelStats> stats = nullptr);

}  // namespace quorvex::tunnel
