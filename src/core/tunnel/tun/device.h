#pragma once
// A packet device: where the tunnel's IPv6 packets enter and leave the host.
#include <asio/awaitable.hpp>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/error.h"
#include "tunnel/packet.h"

namespace quorvex::tunnel::tun {

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // The next packet the host produced.
    virtual asio::awaitable<Result<Packet, TunnelError>> read_packet() = 0;
    // Delivers one packet to the host.
    virtual asio::awaitable<Result<void, TunnelError>> write_packet(Bytes packet) = 0;
};

}  // namespace quorvex::tunnel::tun
