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
#include "tunnel/tun/device.h"

namespace quorvex::tunnel {

// Packets (or the one final error) buffered between the stream reader and the loop.
inline constexpr std::size_t kForwardChannelCapacity = 64;
// Host packets already waiting are gathered into one stream write of at most about this size.
inline constexpr std::size_t kForwardWriteBatch = 256 * 1024;

// Owns `stream` and `device` and drops both when it returns: success on shutdown, otherwise
// the first error (the device closing the stream is an unexpected end of file). Runs on a
// strand of its own, shared by the stream reader and the loop, since streams are not
// thread-safe; awaiting it from any executor is fine, and cancelling it stops it.
asio::awaitable<Result<void, TunnelError>> forward_packets_inner(BoxedStream stream,
                                                                 std::unique_ptr<tun::TunDevice> device,
                                                                 ShutdownReceiver shutdown, ValidatedMtu mtu);

}  // namespace quorvex::tunnel
