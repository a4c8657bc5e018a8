#pragma once
// The two tasks that move IPv6 packets between the CoreDeviceProxy stream and the stack loop.
// Both use the one stream and must run on the same strand.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "rt/io_error.h"
#include "rt/queue.h"
#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/mtu.h"
#include "tunnel/stats.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::tunnel::userspace {

// Bytes each of the from-iOS and to-iOS packet queues may hold, counting every packet at the
// MTU: memory follows this budget, not a packet count (8192 packets of 64 KiB would be 512 MiB).
inline constexpr std::size_t kPacketQueueBytes = 4 * 1024 * 1024;

// Capacity in packets of the from-iOS and to-iOS queues for a tunnel with `mtu`.
inline std::size_t packet_queue_capacity(ValidatedMtu mtu) { return kPacketQueueBytes / mtu.get(); }
// Skipped packets are read and dropped in pieces of at most this size: a stack buffer, small
// because skipping is rare.
inline constexpr std::size_t kDiscardPiece = 4096;
// The reader asks the stream for this much at a time, so that one read carries many packets
// (a few of the largest, 64 KiB, ones).
inline constexpr std::size_t kStreamReadBuffer = 256 * 1024;
// The writer gathers waiting packets into one stream write of at most about this size: one
// write (and TLS record run) per many packets, without holding a send window's worth back.
inline constexpr std::size_t kStreamWriteBatch = 256 * 1024;

// Reads a stream through a buffer of its own; the buffered bytes belong to this reader.
class BufferedStreamReader {
public:
    BufferedStreamReader(ServiceStreamTrait& stream, std::size_t buffer_size)
        : stream_(stream), size_(buffer_size), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)) {}
    // Fills `out`; an early end of stream is an unexpected-end-of-file error.
    asio::awaitable<Result<void, IoError>> read_exact(MutableBytes out);
    // Appends exactly `count` bytes to `out`, as read_exact.
    asio::awaitable<Result<void, IoError>> append_exact(std::vector<std::uint8_t>& out, std::size_t count);

private:
    ServiceStreamTrait& stream_;
    // Unread bytes are buf_[begin_, end_); the buffer is never zero-filled.
    asio::awaitable<Result<void, IoError>> refill();

    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Reads and drops exactly `count` bytes.
asio::awaitable<Result<void, IoError>> discard_bytes(BufferedStreamReader& reader, std::size_t count);

// Reads framed IPv6 packets from the device and queues them for the stack loop; packets that
// are not IPv6 or exceed `payload_capacity` are skipped. Ends when the stream fails or ends,
// or when the queue is closed. Counts the bytes of the packets it queues in `stats`.
asio::awaitable<void> run_ios_packet_reader(std::shared_ptr<ServiceStreamTrait> stream, std::size_t payload_capacity,
                                            rt::Sender<Packet> from_ios, std::shared_ptr<TunnelStats> stats);

// Writes the stack's packets to the device, dropping any longer than the MTU. Ends on a write
// error or once the queue is closed and empty; on ending it closes the queue. Counts the bytes
// it writes in `stats`.
asio::awaitable<void> run_ios_packet_writer(std::shared_ptr<ServiceStreamTrait> stream, rt::Receiver<Packet> to_ios,
                                            ValidatedMtu mtu, std::shared_ptr<TunnelStats> stats);

}  // namespace quorvex::tunnel::userspace
