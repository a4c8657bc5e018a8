#pragma once
// Reads the framed IPv6 packets of the CoreDeviceProxy stream, strictly: the first malformed
// packet or stream failure is final (the kernel path never skips or resynchronises).
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/error.h"
#include "tunnel/packet.h"

namespace quorvex::tunnel {

// Bytes asked of the stream per read: 256 KiB carries many small packets, or four of the largest.
inline constexpr std::size_t kStreamPacketReadSize = 256 * 1024;

class StreamPacketReader {
public:
    // `payload_capacity` is the negotiated MTU minus the fixed header; the read buffer is made
    // once and holds at least one whole packet.
    explicit StreamPacketReader(std::size_t payload_capacity);

    // The next packet, copied once into a packet of its exact size; or the error that ends reading.
    asio::awaitable<Result<Packet, TunnelError>> next(ServiceStreamTrait& stream);

private:
    // Reads until at least `count` unread bytes are buffered.
    asio::awaitable<Result<void, TunnelError>> fill(ServiceStreamTrait& stream, std::size_t count);

    std::size_t payload_capacity_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quorvex::tunnel
