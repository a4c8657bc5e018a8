#pragma once
// A packet device: where the tunnel's IPv6 packets enter and leave the host.
#include <asio/awaitable.hpp>

#include <cstddef>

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
    // Reads the next packet into `out` if the host has one ready now, without waiting: its
    // length, or 0 when none is ready. A packet longer than `out` is cut to its size, so give
    // room for more than the MTU. Devices that cannot tell report none.
    virtual Result<std::size_t, TunnelError> try_read_packet(MutableBytes out) {
        (void)out;
        return std::size_t{0};
    }
};

}  // namespace quorvex::tunnel::tun
