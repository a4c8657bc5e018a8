#pragma once
// Remote Service Discovery: reading the device's announcement of its RemoteXPC services.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"
#include "xpc/error.h"
#include "xpc/h2/framer.h"
#include "xpc/value.h"

namespace quorvex::xpc {

// Messages on the root stream read while looking for the handshake: the device sends a few
// bootstrap messages first, and a peer that never sends it is given up on.
inline constexpr int kMaxHandshakeMessages = 6;
// Keeps one read_stream request below the framer's per-stream buffer limit with a frame in flight.
inline constexpr std::size_t kXpcBodyChunk = 16760832;
// Connecting to the RSD port, and the whole handshake after it: a device that is reachable
// answers within a second or two, 15 s leaves room for a busy one.
inline constexpr std::chrono::seconds kRsdDialTimeout{15};
inline constexpr std::chrono::seconds kRsdHandshakeTimeout{15};

inline constexpr std::uint32_t kRsdClientStream = kReservedClientStreams[0];
inline constexpr std::uint32_t kRsdReplyStream = kReservedClientStreams[1];
inline constexpr std::uint32_t kFlagsSecondBootstrap = 0x00000201;
inline constexpr std::uint32_t kFlagsReplyStreamBootstrap = 0x00400001;

struct ServiceDescriptor {
    std::uint16_t port = 0;
    std::vector<std::string> features;
    friend bool operator==(const ServiceDescriptor&, const ServiceDescriptor&) = default;
};

struct RsdHandshake {
    std::string udid;
    std::unordered_map<std::string, ServiceDescriptor> services;
};

// One XPC message as read from a stream: the 24-byte wrapper header followed by the body.
struct RawXpcMessage {
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> header() const { return std::span(bytes).first(24); }
    std::span<const std::uint8_t> body() const { return std::span(bytes).subspan(24); }
};

// The passive path: dial (15 s), then HTTP/2 setup and handshake reading (15 s); no bootstrap.
asio::awaitable<Result<RsdHandshake, XpcError>> handshake(asio::ip::tcp::endpoint address);
// The same on an already connected stream: setup and reading within 15 s; `peer` names the
// endpoint in the time-out text.
asio::awaitable<Result<RsdHandshake, XpcError>> handshake(BoxedStream stream, std::string peer);
// Reads the handshake on a connected framer; the caller applies its own time limit.
asio::awaitable<Result<RsdHandshake, XpcError>> handshake_on_framer(H2Framer& framer);

// Sends the three bootstrap messages without reading anything.
asio::awaitable<Result<void, XpcError>> queue_rsd_handshake_bootstrap_on_framer(H2Framer& framer);
// Sends the bootstrap messages, reading and dropping the device's answers in between.
asio::awaitable<Result<void, XpcError>> initialize_xpc_connection_on_framer(H2Framer& framer);

asio::awaitable<Result<RsdHandshake, XpcError>> read_rsd_handshake(H2Framer& framer);
asio::awaitable<Result<RawXpcMessage, XpcError>> read_raw_xpc_message(H2Framer& framer, std::uint32_t stream);
asio::awaitable<Result<void, XpcError>> discard_xpc_on_client_server(H2Framer& framer);

Result<RsdHandshake, XpcError> parse_handshake_message(const std::optional<XpcValue>& body);

// "[v6]:port" or "v4:port", as time-out texts show an endpoint.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvex::xpc
