/*
 * Moves framed IPv6 packets between the device stream and the packet queues. BufferedStreamReader
 * keeps unread bytes in buf_[begin_, end_) and asks the stream for more only when that range is
 * empty. read_exact, append_exact and discard_bytes all consume through that one buffer, so every
 * byte is taken exactly once and in order. run_ios_packet_reader reads a fixed-size header, takes
 * the payload size from it, and then either discards the payload or appends it to a packet it
 * sends on. run_ios_packet_writer waits for one packet, adds any others already queued, and writes
 * the batch in one call.
 */
#include "tunnel/tun/userspace/packet_io.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rt/log.h"
#include "rt/text.h"

namespace quorvex::tunnel::userspace {

namespace {
constexpr std::size_t kHeaderSize = kIpv6HeaderSize;
}  // namespace

// Called only when the buffer is empty, so it overwrites the buffer from offset 0. A zero-byte
// read is treated as an end of stream and becomes an unexpected-EOF error. On any failure, begin_
// and end_ keep their old values.
asio::awaitable<Result<void, IoError>> BufferedStreamReader::refill() {
    auto n = co_await stream_.read(MutableBytes(buf_.get(), size_));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError::unexpected_eof());
    begin_ = 0;
    end_ = *n;
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> BufferedStreamReader::read_exact(MutableBytes out) {
    while (!out.empty()) {
        if (begin_ == end_) {
            if (auto r = co_await refill(); !r) co_return r;
        }
        // Takes only what is buffered. With 30 bytes unread and 40 wanted, it copies 30, refills,
        // and then copies the other 10.
        std::size_t take = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buf_.get() + begin_, take);
        begin_ += take;
        out = out.subspan(take);
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> BufferedStreamReader::append_exact(std::vector<std::uint8_t>& out,
                                                                          std::size_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            if (auto r = co_await refill(); !r) co_return r;
        }
        std::size_t take = std::min(count, end_ - begin_);
        // Bytes go straight from the read buffer onto the vector's end, with no intermediate
        // array.
        out.insert(out.end(), buf_.get() + begin_, buf_.get() + begin_ + take);
        begin_ += take;
        count -= take;
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> discard_bytes(BufferedStreamReader& reader, std::size_t count) {
    std::array<std::uint8_t, kDiscardPiece> sink;
    while (count > 0) {
        // With count 10000, the pieces are 4096, 4096 and 1808.
        std::size_t piece = std::min(count, sink.size());
        auto r = co_await reader.read_exact(MutableBytes(sink.data(), piece));
        if (!r) co_return r;
        count -= piece;
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<void> run_ios_packet_reader(std::shared_ptr<ServiceStreamTrait> stream, std::size_t payload_capacity,
                                            rt::Sender<Packet> from_ios, std::shared_ptr<TunnelStats> stats) {
    {
        // These live in an inner block so the sender and reader are destroyed before the exit is
        // logged.
        rt::Sender<Packet> tx = std::move(from_ios);
        BufferedStreamReader reader(*stream, kStreamReadBuffer);
        std::array<std::uint8_t, kHeaderSize> header;
        for (;;) {
            // Any read failure, including an end of stream, ends the loop.
            if (!co_await reader.read_exact(header)) break;
            std::size_t payload = ipv6_payload_length(header);
            if (ip_version(header) != kIpv6Version) {
                QLOG_WARN(kLogTarget, "userspace: non-IPv6 packet from iOS, skipping");
                // The payload is still consumed, so the next read starts at the next packet's
                // header.
                if (!co_await discard_bytes(reader, payload)) break;
                continue;
            }
            if (payload > payload_capacity) {
                QLOG_WARN(kLogTarget, cat("userspace: IPv6 payload ", payload, " exceeds negotiated payload capacity ",
                                          payload_capacity));
                if (!co_await discard_bytes(reader, payload)) break;
                continue;
            }
            // Copied once, straight from the read buffer into a packet of its exact size.
            Packet packet;
            // Reserving header plus payload lets both inserts run without reallocating.
            packet.reserve(kHeaderSize + payload);
            packet.insert(packet.end(), header.begin(), header.end());
            if (!co_await reader.append_exact(packet, payload)) break;
            // Bytes are counted only once the whole packet has been read.
            TunnelStats::add(stats->bytes_from_device, packet.size());
            // A failed send ends the reader.
            if (!co_await tx.send(std::move(packet))) break;
        }
    }
    QLOG_DEBUG(kLogTarget, "userspace: iOS packet reader exited");
}

asio::awaitable<void> run_ios_packet_writer(std::shared_ptr<ServiceStreamTrait> stream, rt::Receiver<Packet> to_ios,
                                            ValidatedMtu mtu, std::shared_ptr<TunnelStats> stats) {
    {
        rt::Receiver<Packet> rx = std::move(to_ios);
        std::vector<std::uint8_t> batch;
        // The size check runs before each add, so a batch can grow to just under kStreamWriteBatch
        // plus one MTU-sized packet. Reserving both amounts keeps it from reallocating.
        batch.reserve(kStreamWriteBatch + mtu.get());
        auto add = [&](const Packet& packet) {
            // An oversized packet is dropped whole, not split.
            if (packet.size() > mtu.get()) {
                QLOG_WARN(kLogTarget, cat("userspace: generated IPv6 packet length ", packet.size(),
                                          " exceeds negotiated MTU ", mtu.get()));
                return;
            }
            batch.insert(batch.end(), packet.begin(), packet.end());
        };
        for (;;) {
            auto first = co_await rx.receive();
            if (!first) break;
            // Clearing keeps the reserved capacity for the next round.
            batch.clear();
            add(*first);
            // Whatever else is already waiting goes out in the same write.
            Packet next;
            while (batch.size() < kStreamWriteBatch && rx.try_receive(next) == rt::ReceiveStatus::Received) add(next);
            // The batch is empty when every packet taken was over the MTU, and nothing is written
            // then.
            if (batch.empty()) continue;
            // Bytes are counted only after the whole batch has been written.
            if (!co_await write_all(*stream, batch)) break;
            TunnelStats::add(stats->bytes_to_device, batch.size());
        }
    }
    QLOG_DEBUG(kLogTarget, "userspace: iOS packet writer exited");
}

}  // namespace quorvex::tunnel::userspace
