#pragma once
// The CDTunnel parameter exchange: one framed JSON request from the host, one framed JSON
// response from the device, before the first IPv6 packet flows on the CoreDeviceProxy stream.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/error.h"

namespace quorvex::tunnel {

inline constexpr std::string_view kCdTunnelMagic = "CDTunnel";
// The fixed header before each handshake body: the magic, then a big-endian u16 body length.
inline constexpr std::size_t kCdTunnelHeaderSize = 10;
// The host always asks for the IPv6 minimum; the device answers with the MTU to use.
inline constexpr std::uint32_t kHandshakeRequestMtu = 1280;
// The request JSON the host sends (the reply may use the whole u16): about 50 bytes, so 255 is ample.
inline constexpr std::size_t kMaxHandshakeRequestJson = 255;

// The parameters the device gave; addresses are kept as the text received.
struct TunnelInfo {
    std::string server_address;
    std::uint16_t server_rsd_port = 0;
    std::string client_address;
    std::uint32_t mtu = 0;

    bool operator==(const TunnelInfo&) const = default;
};

// The whole request frame for `mtu` (checked like ValidatedMtu::create).
Result<std::vector<std::uint8_t>, TunnelError> encode_handshake_request(std::uint32_t mtu);

// The response body's members, validated in a fixed order; the first failure is reported.
Result<TunnelInfo, TunnelError> decode_handshake_response(Bytes body);

Result<std::uint16_t, TunnelError> parse_nonzero_u16(const nlohmann::json& value, std::string_view name);
Result<std::uint32_t, TunnelError> parse_supported_mtu(const nlohmann::json& value, std::string_view name);

// Request, response and validation on `stream`, with no time limit.
asio::awaitable<Result<TunnelInfo, TunnelError>> exchange_tunnel_parameters_inner(ServiceStreamTrait& stream);

// The exchange within `timeout`. After a time-out the stream is left mid-frame and must be dropped.
asio::awaitable<Result<TunnelInfo, TunnelError>> exchange_tunnel_parameters(ServiceStreamTrait& stream,
                                                                           std::chrono::milliseconds timeout);

}  // namespace quorvex::tunnel
