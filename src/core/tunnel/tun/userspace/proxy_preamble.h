#pragma once
// The local proxy protocol: a client connects to 127.0.0.1 at the tunnel's proxy port and
// sends 20 bytes naming the destination inside the tunnel — the 16 bytes of the IPv6 address
// in network order, then the TCP port as an unsigned 32-bit little-endian number below 65536.
// After that the connection carries the proxied TCP connection's bytes both ways; the proxy
// sends nothing of its own.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rt/io_error.h"
#include "rt/result.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::tunnel::userspace {

// The preamble's fixed size: the 16-byte IPv6 address, then the port as 4 little-endian bytes.
inline constexpr std::size_t kProxyPreambleSize = 20;
using ProxyPreamble = std::array<std::uint8_t, kProxyPreambleSize>;

struct ProxyDestination {
    Ipv6Bytes address{};
    std::uint16_t port = 0;
};

ProxyPreamble encode_proxy_preamble(const Ipv6Bytes& address, std::uint16_t port);
// Fails with invalid-input when the port field is 65536 or more. Port 0 and :: pass.
Result<ProxyDestination, IoError> parse_proxy_preamble(const ProxyPreamble& preamble);
// Reads exactly the 20 preamble bytes from the local connection, nothing beyond them.
asio::awaitable<Result<ProxyDestination, IoError>> read_proxy_preamble(asio::ip::tcp::socket& socket);

}  // namespace quorvex::tunnel::userspace
