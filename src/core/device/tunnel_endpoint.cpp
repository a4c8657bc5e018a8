/*
 * Reaches a target inside the userspace tunnel. resolve parses the IPv6 address into bytes.
 * connect dials the tunnel's loopback proxy port and writes a preamble naming the target address
 * and port, after which the stream leads to that target.
 */
#include "device/tunnel_endpoint.h"

#include <asio/ip/address_v6.hpp>

#include "rt/tcp_stream.h"
#include "tunnel/tun/userspace/proxy_preamble.h"

namespace quorvex::device {

Result<TunnelEndpoint, CoreError> TunnelEndpoint::resolve(std::string_view address, std::uint16_t target_port,
                                                          std::uint16_t proxy_port) {
    std::error_code ec;
    auto parsed = asio::ip::make_address_v6(std::string(address), ec);
    // Every parse error gives the same fixed message; the system error text is dropped.
    if (ec) return fail(CoreError::protocol("invalid IPv6 addr: invalid IPv6 address syntax"));
    return TunnelEndpoint{parsed.to_bytes(), target_port, proxy_port};
}

asio::awaitable<Result<BoxedStream, CoreError>> TunnelEndpoint::connect(const TunnelEndpoint& endpoint) {
    const asio::ip::tcp::endpoint proxy(asio::ip::address_v4::loopback(), endpoint.proxy_port);
    auto stream = co_await timeout_io(kProxyDialTimeout, TcpStream::connect(proxy),
                                      "userspace tunnel proxy dial timed out");
    if (!stream) co_return fail(CoreError::io(stream.error()));
    const auto preamble = tunnel::userspace::encode_proxy_preamble(endpoint.address, endpoint.target_port);
    // The whole preamble is written before the stream is handed out, so callers only see the bytes
    // that follow it.
    auto written = co_await write_all(**stream, preamble);
    if (!written) co_return fail(CoreError::io(written.error()));
    co_return BoxedStream(std::move(*stream));
}

}  // namespace quorvex::device
