/*
 * Turns the CoreDeviceProxy byte stream into whole IPv6 packets through one buffer whose unread
 * bytes lie between begin_ and end_. next() has fill() buffer the fixed header, checks the version
 * and Payload Length against the negotiated capacity, then has fill() buffer the whole packet and
 * copies it out.
 */
#include "tunnel/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "rt/text.h"

namespace quorvex::tunnel {

StreamPacketReader::StreamPacketReader(std::size_t payload_capacity)
    : payload_capacity_(payload_capacity),
      size_(std::max(kStreamPacketReadSize, kIpv6HeaderSize + payload_capacity)),
      buf_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}

asio::awaitable<Result<void, TunnelError>> StreamPacketReader::fill(ServiceStreamTrait& stream, std::size_t count) {
    if (end_ - begin_ >= count) co_return Result<void, TunnelError>{};
    // Compacts only when `count` bytes cannot fit past begin_; since size_ holds at least one
    // largest packet, every count next() asks for fits after the move.
    if (size_ - begin_ < count) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ - begin_ < count) {
        auto n = co_await stream.read(MutableBytes(buf_.get() + end_, size_ - end_));
        if (!n) co_return fail(TunnelError::from_io(std::move(n.error())));
        if (*n == 0) co_return fail(TunnelError::from_io(IoError::unexpected_eof()));
        end_ += *n;
    }
    co_return Result<void, TunnelError>{};
}

asio::awaitable<Result<Packet, TunnelError>> StreamPacketReader::next(ServiceStreamTrait& stream) {
    if (auto got = co_await fill(stream, kIpv6HeaderSize); !got) co_return fail(std::move(got.error()));
    const Ipv6Header header(buf_.get() + begin_, kIpv6HeaderSize);
    if (auto version = ip_version(header); version != kIpv6Version) {
        co_return fail(TunnelError::protocol(cat("expected IPv6 packet, got version ", version)));
    }
    const std::size_t length = ipv6_payload_length(header);
    if (length > payload_capacity_) {
        co_return fail(TunnelError::protocol(
            cat("IPv6 payload ", length, " exceeds negotiated payload capacity ", payload_capacity_)));
    }
    const std::size_t total = kIpv6HeaderSize + length;
    if (auto got = co_await fill(stream, total); !got) co_return fail(std::move(got.error()));
    const std::uint8_t* start = buf_.get() + begin_;
    Packet packet(start, start + total);
    begin_ += total;
    // With nothing left unread, both indexes go back to the front, so the next packet starts at
    // offset 0 and needs no move.
    if (begin_ == end_) begin_ = end_ = 0;
    co_return packet;
}

}  // namespace quorvex::tunnel
