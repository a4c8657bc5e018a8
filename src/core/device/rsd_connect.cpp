/*
 * Gets the device's RSD service list through a running tunnel by trying three ways of starting the
 * RemoteXPC exchange. run_rsd_ladder sets the order: the queued bootstrap on a first HTTP/2
 * connection, then the legacy bootstrap on a second, then a passive handshake read on that second
 * connection. Each step has its own timeout, and a failed step is logged before the next one runs.
 * The caller decides how connections open: attempt_rsd dials the server directly, while
 * attempt_rsd_via_proxy goes through the userspace proxy on loopback via TunnelEndpoint. Every
 * failure ends as an empty optional, never an error.
 */
#include "device/rsd_connect.h"

#include <asio/ip/address_v6.hpp>

#include "device/tunnel_endpoint.h"
#include "rt/log.h"
#include "rt/tcp_stream.h"
#include "rt/text.h"
#include "rt/timeout.h"

namespace quorvex::device {

namespace {

constexpr const char* kTarget = "quorvex_core::device";

// The passive fallback's three outcomes; the caller's stage decides nothing about them.
asio::awaitable<std::optional<xpc::RsdHandshake>> passive_fallback(xpc::H2Framer& second) {
    // with_timeout gives an empty outer value on timeout and otherwise the handshake's own Result,
    // so two layers are checked: the outer one for time, the inner one for failure.
    auto passive = co_await rt::with_timeout(kPassiveFallbackRead, xpc::handshake_on_framer(second));
    if (!passive) {
        QLOG_WARN(kTarget, "RSD passive fallback timed out");
        co_return std::nullopt;
    }
    if (!*passive) {
        QLOG_WARN(kTarget, cat("RSD passive fallback failed: ", passive->error().to_string()));
        co_return std::nullopt;
    }
    QLOG_INFO(kTarget, cat("RSD via proxy (passive fallback): ", (*passive)->services.size(), " services"));
    // Two dereferences: first the timeout's outer value, then the inner Result's success.
    co_return std::move(**passive);
}

// Kernel mode: a direct connection through the TUN interface (dial 15 s), then the HTTP/2
// setup (15 s). Failures are logged here and give no framer.
asio::awaitable<std::optional<xpc::H2Framer>> open_rsd_direct_framer(asio::ip::tcp::endpoint endpoint) {
    // The peer text is built once for both timeout messages.
    const std::string peer = xpc::endpoint_text(endpoint);
    auto dialed = co_await rt::with_timeout(xpc::kRsdDialTimeout, TcpStream::connect(endpoint));
    // Set by whichever step failed, so a single debug line reports it. Every success path returns
    // first, so it is always set when the log below is reached.
    std::optional<xpc::XpcError> failure;
    if (!dialed) {
        // Timeouts become TimedOut I/O errors that name the peer, dial errors stay I/O errors, and
        // HTTP/2 setup errors become protocol errors.
        failure = xpc::XpcError::io(IoError::with(IoKind::TimedOut, cat("RSD dial to ", peer, " timed out")));
    } else if (!*dialed) {
        failure = xpc::XpcError::io(std::move(dialed->error()));
    } else {
        auto framer = co_await rt::with_timeout(xpc::kRsdHandshakeTimeout,
                                                xpc::H2Framer::connect(BoxedStream(std::move(**dialed))));
        if (!framer) {
            failure = xpc::XpcError::io(IoError::with(IoKind::TimedOut, cat("RSD handshake with ", peer, " timed out")));
        } else if (!*framer) {
            failure = xpc::XpcError::protocol(cat("H2: ", framer->error().to_string()));
        } else {
            co_return std::move(**framer);
        }
    }
    // With no framer, run_rsd_ladder returns nothing before it tries any bootstrap.
    QLOG_DEBUG(kTarget, cat("RSD handshake failed (may be iOS <17): ", failure->to_string()));
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<xpc::RsdHandshake>> attempt_rsd(std::string_view server_address,
                                                              std::uint16_t rsd_port) {
    std::error_code ec;
    // An address that is not valid IPv6 text ends the attempt without any log line.
    auto address = asio::ip::make_address_v6(std::string(server_address), ec);
    if (ec) co_return std::nullopt;
    const asio::ip::tcp::endpoint endpoint(address, rsd_port);
    // The device hears the same packets as through the userspace proxy, so it gets the same
    // start of the conversation.
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    const RsdFramerOpener open_framer = [endpoint] { return open_rsd_direct_framer(endpoint); };
    auto found = co_await run_rsd_ladder(open_framer);
    if (found) QLOG_INFO(kTarget, cat("RSD: ", found->services.size(), " services discovered"));
    co_return found;
}

asio::awaitable<std::optional<xpc::H2Framer>> open_rsd_proxy_framer_with_budget(
    std::string_view server_address, std::uint16_t proxy_port, std::uint16_t rsd_port,
    std::chrono::steady_clock::duration budget) {
    QLOG_INFO(kTarget, cat("RSD via proxy: connecting to 127.0.0.1:", proxy_port));
    // Only parses and packs the server address; nothing is dialed yet.
    auto endpoint = TunnelEndpoint::resolve(server_address, rsd_port, proxy_port);
    if (!endpoint) {
        QLOG_WARN(kTarget, cat("RSD bad server addr '", server_address, "': ", endpoint.error().to_string()));
        co_return std::nullopt;
    }
    // Dials the loopback proxy and writes the preamble that names [server_address]:rsd_port. After
    // that the stream carries bytes to the device.
    auto stream = co_await TunnelEndpoint::connect(*endpoint);
    if (!stream) {
        QLOG_WARN(kTarget, cat("RSD proxy connect failed: ", stream.error().to_string()));
        co_return std::nullopt;
    }
    QLOG_INFO(kTarget, "RSD via proxy: connected to proxy");
    QLOG_INFO(kTarget,
              cat("RSD via proxy: connecting to [", server_address, "]:", rsd_port, " through proxy port ", proxy_port));
    QLOG_INFO(kTarget, "RSD via proxy: starting H2 framer connect");
    // The deadline is fixed after the proxy dial, so time spent dialing does not count against the
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto framer = co_await xpc::H2Framer::connect_with_deadline(std::move(*stream), deadline);
    if (!framer) {
        QLOG_WARN(kTarget, cat("RSD H2 framer: ", framer.error().to_string()));
        co_return std::nullopt;
    }
    QLOG_INFO(kTarget, "RSD via proxy: H2 framer connected");
    co_return std::move(*framer);
}

asio::awaitable<std::optional<xpc::H2Framer>> open_rsd_proxy_framer(std::string_view server_address,
                                                                    std::uint16_t proxy_port, std::uint16_t rsd_port) {
    // Uses kProxyFramerBudget, 15 s, as the budget.
    co_return co_await open_rsd_proxy_framer_with_budget(server_address, proxy_port, rsd_port, kProxyFramerBudget);
}

// Worked limits: the first connection spends at most 3 s sending the bootstrap and 4 s reading, 7
// s in all. The second spends at most 3 s on init, 3 s reading and 2 s on the passive read, 8 s in
// all. Connection setup comes on top of both.
asio::awaitable<std::optional<xpc::RsdHandshake>> run_rsd_ladder(const RsdFramerOpener& open_framer) {
    // Framers close when they go out of scope, so both stay open until the ladder ends.
    auto first = co_await open_framer();
    if (!first) co_return std::nullopt;

    // If the queued send times out or fails, the ladder skips the read and moves to the second
    // connection.
    auto queued = co_await rt::with_timeout(kQueuedBootstrapSend, xpc::queue_rsd_handshake_bootstrap_on_framer(*first));
    if (!queued) {
        QLOG_WARN(kTarget, "RSD via proxy: queued bootstrap timed out; trying legacy bootstrap");
    } else if (!*queued) {
        QLOG_WARN(kTarget, cat("RSD via proxy: queued bootstrap failed: ", queued->error().to_string(),
                               "; trying legacy bootstrap"));
    } else {
        // Only a successful read returns from the first connection. A timeout or an error falls
        // through to the legacy step.
        auto found = co_await rt::with_timeout(kQueuedBootstrapRead, xpc::handshake_on_framer(*first));
        if (!found) {
            QLOG_WARN(kTarget, "RSD via proxy: queued bootstrap handshake timed out; trying legacy bootstrap");
        } else if (!*found) {
            QLOG_WARN(kTarget, cat("RSD via proxy: queued bootstrap handshake failed: ", found->error().to_string(),
                                   "; trying legacy bootstrap"));
        } else {
            QLOG_INFO(kTarget, cat("RSD via proxy: queued bootstrap succeeded with ", (*found)->services.size(),
                                   " services"));
            co_return std::move(**found);
        }
    }

    // If the second connection cannot open, the ladder gives up, because the passive step needs
    // this connection too.
    auto second = co_await open_framer();
    if (!second) co_return std::nullopt;

    // An init that times out or fails still leaves the connection open for the passive read.
    auto init = co_await rt::with_timeout(kLegacyBootstrapInit, xpc::initialize_xpc_connection_on_framer(*second));
    if (!init) {
        QLOG_WARN(kTarget, "RSD legacy bootstrap timed out; trying passive fallback");
        co_return co_await passive_fallback(*second);
    }
    if (!*init) {
        QLOG_WARN(kTarget, cat("RSD legacy bootstrap failed: ", init->error().to_string(), "; trying passive fallback"));
        co_return co_await passive_fallback(*second);
    }
    auto legacy = co_await rt::with_timeout(kLegacyBootstrapRead, xpc::handshake_on_framer(*second));
    // A read that times out after a successful init ends the ladder without the passive fallback.
    // A read error at the same point does try it.
    if (!legacy) {
        QLOG_WARN(kTarget, "RSD handshake via proxy timed out after legacy bootstrap");
        co_return std::nullopt;
    }
    if (!*legacy) {
        QLOG_WARN(kTarget, cat("RSD handshake via proxy after legacy bootstrap: ", legacy->error().to_string(),
                               "; trying passive fallback"));
        co_return co_await passive_fallback(*second);
    }
    QLOG_INFO(kTarget, cat("RSD via proxy: legacy bootstrap succeeded with ", (*legacy)->services.size(), " services"));
    co_return std::move(**legacy);
}


asio::awaitable<std::optional<xpc::RsdHandshake>> attempt_rsd_via_proxy(std::uint16_t proxy_port,
                                                                        std::string_view server_address,
                                                                        std::uint16_t rsd_port) {
    QLOG_INFO(kTarget,
              cat("RSD via proxy: probing [", server_address, "]:", rsd_port, " through proxy port ", proxy_port));
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    const RsdFramerOpener open_framer = [address = std::string(server_address), proxy_port, rsd_port] {
        // `address` is the lambda's own string, so both calls to the opener read valid text, even
        // though the caller's view may not live that long.
        return open_rsd_proxy_framer(address, proxy_port, rsd_port);
    };
    co_return co_await run_rsd_ladder(open_framer);
}

}  // namespace quorvex::device
