/*
 * Converts between a tunnel destination and the fixed 20-byte preamble, and reads that preamble
 * from a local connection before parsing it.
 */
#include "tunnel/tun/userspace/proxy_preamble.h"

#include <asio/buffer.hpp>
#include <asio/read.hpp>

#include <algorithm>

#include "rt/asio_compat.h"
#include "rt/text.h"

namespace quorvex::tunnel::userspace {

namespace {
constexpr std::size_t kPortOffset = 16;
constexpr std::uint32_t kPortLimit = 65536;
}  // namespace

ProxyPreamble encode_proxy_preamble(const Ipv6Bytes& address, std::uint16_t port) {
    ProxyPreamble out{};
    std::copy(address.begin(), address.end(), out.begin());
    // Port 443 (0x01BB) is stored as bytes BB 01 00 00, least significant first.
    for (std::size_t i = 0; i < 4; ++i) out[kPortOffset + i] = static_cast<std::uint8_t>(std::uint32_t{port} >> (8 * i));
    return out;
}

Result<ProxyDestination, IoError> parse_proxy_preamble(const ProxyPreamble& preamble) {
    std::uint32_t port = 0;
    // Reassembles the little-endian field. Any nonzero value in the upper two bytes gives 65536 or
    // more, which is rejected.
    for (std::size_t i = 0; i < 4; ++i) port |= std::uint32_t{preamble[kPortOffset + i]} << (8 * i);
    if (port >= kPortLimit) {
        return fail(IoError::with(IoKind::InvalidInput, cat("userspace proxy port is outside u16 range: ", port)));
    }
    ProxyDestination out;
    std::copy_n(preamble.begin(), out.address.size(), out.address.begin());
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

asio::awaitable<Result<ProxyDestination, IoError>> read_proxy_preamble(asio::ip::tcp::socket& socket) {
    ProxyPreamble preamble{};
    // async_read completes only when all 20 bytes have arrived or an error occurs. An early end of
    // stream arrives as ec and fails the read.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preamble), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    co_return parse_proxy_preamble(preamble);
}

}  // namespace quorvex::tunnel::userspace
