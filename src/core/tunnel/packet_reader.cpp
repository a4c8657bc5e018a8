#include "tunnel/packet_reader.h"

#include "rt/text.h"

namespace quorvex::tunnel {

asio::awaitable<Result<Packet, TunnelError>> StreamPacketReader::next(ServiceStreamTrait& stream) {
    if (auto got = co_await read_exact(stream, header_); !got) co_return fail(TunnelError::from_io(std::move(got.error())));
    const Ipv6Header header(header_);
    if (auto version = ip_version(header); version != kIpv6Version) {
        co_return fail(TunnelError::protocol(cat("expected IPv6 packet, got version ", version)));
    }
    const std::size_t length = ipv6_payload_length(header);
    if (length > payload_.size()) {
        co_return fail(TunnelError::protocol(
            cat("IPv6 payload ", length, " exceeds negotiated payload capacity ", payload_.size())));
    }
    auto payload = MutableBytes(payload_).first(length);
    if (auto got = co_await read_exact(stream, payload); !got) co_return fail(TunnelError::from_io(std::move(got.error())));
    Packet packet;
    packet.reserve(kIpv6HeaderSize + length);
    packet.insert(packet.end(), header_.begin(), header_.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    co_return packet;
}

}  // namespace quorvex::tunnel
