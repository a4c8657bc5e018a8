// The passive RSD path: its own connection, framer and time limits.
#include "rt/tcp_stream.h"
#include "rt/text.h"
#include "rt/timeout.h"
#include "xpc/rsd.h"

namespace quorvex::xpc {

namespace {

// A framer connect failure becomes a protocol error prefixed "H2: "; otherwise the handshake is
// read on the new framer.
asio::awaitable<Result<RsdHandshake, XpcError>> setup_and_read(BoxedStream stream) {
    auto framer = co_await H2Framer::connect(std::move(stream));
    if (!framer) co_return fail(XpcError::protocol(cat("H2: ", framer.error().to_string())));
    co_return co_await read_rsd_handshake(*framer);
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // Brackets keep the port's colon apart from the colons inside a v6 address.
    if (address.is_v6()) return cat("[", address.to_string(), "]:", endpoint.port());
    return cat(address.to_string(), ":", endpoint.port());
}

// The dial and the handshake each get their own 15 s budget, so the whole call can take about 30
// s.
asio::awaitable<Result<RsdHandshake, XpcError>> handshake(asio::ip::tcp::endpoint address) {
    const std::string peer = endpoint_text(address);
    auto dialed = co_await rt::with_timeout(kRsdDialTimeout, TcpStream::connect(address));
    // The outer result is empty only when the time limit fired; the inner result carries a connect
    // error.
    if (!dialed) co_return fail(XpcError::io(IoError::with(IoKind::TimedOut, cat("RSD dial to ", peer, " timed out"))));
    if (!*dialed) co_return fail(XpcError::io(std::move(dialed->error())));
    co_return co_await handshake(BoxedStream(std::move(**dialed)), peer);
}

asio::awaitable<Result<RsdHandshake, XpcError>> handshake(BoxedStream stream, std::string peer) {
    // The limit covers framer setup and every message read, not just the first.
    auto outcome = co_await rt::with_timeout(kRsdHandshakeTimeout, setup_and_read(std::move(stream)));
    if (!outcome) {
        co_return fail(XpcError::io(IoError::with(IoKind::TimedOut, cat("RSD handshake with ", peer, " timed out"))));
    }
    co_return std::move(*outcome);
}

}  // namespace quorvex::xpc
