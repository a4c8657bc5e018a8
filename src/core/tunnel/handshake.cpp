/*
 * Builds and checks the CDTunnel handshake. encode_handshake_request wraps a JSON request in the
 * magic and a big-endian length, and decode_handshake_response validates the reply's members into
 * TunnelInfo. exchange_tunnel_parameters_inner sends and flushes the request, reads the fixed
 * header, then reads exactly the announced body. exchange_tunnel_parameters runs that under a time
 * limit and reports expiry as a timed-out protocol error. Each step stops at the first error it
 * meets.
 */
#include "tunnel/handshake.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "rt/text.h"
#include "rt/timeout.h"
#include "tunnel/mtu.h"

namespace quorvex::tunnel {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Looking up a member of a non-object, or an absent member, gives null.
const json& member(const json& value, const char* key) {
    // One static null is shared, so a reference can be returned for a missing member without
    // dangling.
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

std::string byte_list(Bytes bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        // Each byte is printed as a decimal number, so bytes 1 and 2 give "[1, 2]".
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

}  // namespace

Result<std::vector<std::uint8_t>, TunnelError> encode_handshake_request(std::uint32_t mtu) {
    // The MTU is checked before serializing, so a rejected value never produces a frame.
    if (auto checked = ValidatedMtu::create(mtu); !checked) return fail(std::move(checked.error()));
    std::string text;
    try {
        text = json{{"mtu", mtu}, {"type", "clientHandshakeRequest"}}.dump();
    } catch (const json::exception& e) {
        return fail(TunnelError::protocol(cat("failed to serialize handshake: ", e.what())));
    }
    if (text.size() > kMaxHandshakeRequestJson) {
        return fail(TunnelError::protocol(cat("handshake JSON exceeds ", kMaxHandshakeRequestJson, " bytes")));
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(kCdTunnelHeaderSize + text.size());
    frame.insert(frame.end(), kCdTunnelMagic.begin(), kCdTunnelMagic.end());
    // The body length goes out big-endian in two bytes: a 50-byte body gives 0x00 then 0x32.
    frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

Result<std::uint16_t, TunnelError> parse_nonzero_u16(const json& value, std::string_view name) {
    // Negative numbers and floats are not unsigned, so -1 or 1.5 are reported here as missing.
    if (!value.is_number_unsigned()) return fail(TunnelError::protocol(cat("missing ", name)));
    auto n = value.get<std::uint64_t>();
    // Zero is rejected as well as anything over 65535, so the narrowing cast below cannot wrap;
    // 70000 fails here.
    if (n == 0 || n > kMaxPort) {
        return fail(TunnelError::protocol(cat("invalid ", name, ": expected integer in 1..=", kMaxPort)));
    }
    return static_cast<std::uint16_t>(n);
}

Result<std::uint32_t, TunnelError> parse_supported_mtu(const json& value, std::string_view name) {
    if (!value.is_number_unsigned()) return fail(TunnelError::protocol(cat("missing or invalid ", name)));
    auto n = value.get<std::uint64_t>();
    // The range is checked before the cast, so a value over 4294967295 is rejected instead of
    // wrapping to a small one.
    if (n > kMaxU32) {
        return fail(TunnelError::protocol(cat("invalid ", name, ": value ", n, " exceeds ", kMaxU32)));
    }
    auto mtu = static_cast<std::uint32_t>(n);
    if (auto checked = ValidatedMtu::create(mtu); !checked) {
        return fail(TunnelError::protocol(cat("invalid ", name, ": ", checked.error().to_string())));
    }
    return mtu;
}

Result<TunnelInfo, TunnelError> decode_handshake_response(Bytes body) {
    json doc;
    try {
        // Parse failures are caught and returned as protocol errors instead of escaping as
        // exceptions.
        doc = json::parse(body.begin(), body.end());
    } catch (const json::exception& e) {
        return fail(TunnelError::protocol(cat("invalid CDTunnel JSON: ", e.what())));
    }
    TunnelInfo info;
    const json& server = member(doc, "serverAddress");
    if (!server.is_string()) return fail(TunnelError::protocol("missing serverAddress"));
    info.server_address = server.get<std::string>();

    auto rsd_port = parse_nonzero_u16(member(doc, "serverRSDPort"), "serverRSDPort");
    if (!rsd_port) return fail(std::move(rsd_port.error()));
    info.server_rsd_port = *rsd_port;

    const json& params = member(doc, "clientParameters");
    // A missing or non-object clientParameters yields null here, so it is reported as a missing
    // address.
    const json& client = member(params, "address");
    if (!client.is_string()) return fail(TunnelError::protocol("missing clientParameters.address"));
    info.client_address = client.get<std::string>();

    auto mtu = parse_supported_mtu(member(params, "mtu"), "clientParameters.mtu");
    if (!mtu) return fail(std::move(mtu.error()));
    info.mtu = *mtu;
    return info;
}

asio::awaitable<Result<TunnelInfo, TunnelError>> exchange_tunnel_parameters_inner(ServiceStreamTrait& stream) {
    auto request = encode_handshake_request(kHandshakeRequestMtu);
    if (!request) co_return fail(std::move(request.error()));
    if (auto written = co_await write_all(stream, *request); !written) {
        co_return fail(TunnelError::from_io(std::move(written.error())));
    }
    if (auto flushed = co_await stream.flush(); !flushed) {
        co_return fail(TunnelError::from_io(std::move(flushed.error())));
    }

    std::array<std::uint8_t, kCdTunnelHeaderSize> header{};
    if (auto got = co_await read_exact(stream, header); !got) {
        co_return fail(TunnelError::from_io(std::move(got.error())));
    }
    Bytes magic(header.data(), kCdTunnelMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kCdTunnelMagic.begin())) {
        co_return fail(TunnelError::protocol(cat("invalid CDTunnel magic: ", byte_list(magic))));
    }
    // Bytes 8 and 9 follow the eight-byte magic and hold the length high byte first: 0x01, 0x2C
    // gives 300.
    const std::size_t length = (std::size_t{header[8]} << 8) | header[9];
    // The body may be up to 65535 bytes, since the reply can use the whole u16.
    std::vector<std::uint8_t> body(length);
    if (auto got = co_await read_exact(stream, body); !got) {
        co_return fail(TunnelError::from_io(std::move(got.error())));
    }
    co_return decode_handshake_response(body);
}

asio::awaitable<Result<TunnelInfo, TunnelError>> exchange_tunnel_parameters(ServiceStreamTrait& stream,
                                                                           std::chrono::milliseconds timeout) {
    // An empty outcome means the timer cut the exchange off. It becomes a protocol_timeout error,
    // so timed_out() reports true for it.
    auto outcome = co_await rt::with_timeout(timeout, exchange_tunnel_parameters_inner(stream));
    if (!outcome) {
        co_return fail(TunnelError::protocol_timeout(cat("CDTunnel handshake timed out after ", timeout.count(), " ms")));
    }
    co_return std::move(*outcome);
}

}  // namespace quorvex::tunnel
