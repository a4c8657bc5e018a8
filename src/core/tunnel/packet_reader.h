#pragma once
// Reads the framed IPv6 packets of the CoreDeviceProxy stream, strictly: the first malformed
// packet or stream failure is final (the kernel path never skips or resynchronises).
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/error.h"
#include "tunnel/packet.h"

namespace quorvex::tunnel {

class StreamPacketReader {
public:
    // `payload_capacity` is the negotiated MTU minus the fixed header; its buffer is made once.
    explicit StreamPacketReader(std::size_t payload_capacity) : payload_(payload_capacity) {}

    // The next packet, copied once into a packet of its exact size; or the error that ends reading.
    asio::awaitable<Result<Packet, TunnelError>> next(ServiceStreamTrait& stream);

private:
    std::array<std::uint8_t, kIpv6HeaderSize> header_{};
    std::vector<std::uint8_t> payload_;
};

}  // namespace quorvex::tunnel
