#include "mux/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "rt/asio_compat.h"
#include "rt/cloexec.h"
#include "rt/text.h"
#include "rt/timeout.h"

#include <sys/un.h>

namespace quorvex::mux {

namespace {

// "host:port" or "[v6]:port" → (host, port).
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
    // A bracketed host keeps its colons: "[::1]:27015" gives ("::1", "27015"). Without a closing
    // bracket, the text falls through to the colon split below.
    if (hp.starts_with('[')) {
        auto close = hp.find(']');
        if (close != std::string_view::npos) {
            std::string host(hp.substr(1, close - 1));
            std::string_view rest = hp.substr(close + 1);
            if (rest.starts_with(':')) rest.remove_prefix(1);
            return {host, std::string(rest)};
        }
    }
    // The split is at the last colon, so "localhost:27015" gives ("localhost", "27015"). Text with
    // no colon gives an empty port.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return {std::string(hp), std::string()};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

using Resolved = asio::ip::tcp::resolver::results_type;
using ResolvedChannel = asio::experimental::concurrent_channel<void(std::error_code, Resolved)>;

// The system resolver cannot be interrupted, and a time limit waits for what it cancels: the
// lookup therefore runs as a task of its own that the caller can stop waiting for.
asio::awaitable<Result<Resolved, std::error_code>> resolve(std::string host, std::string port) {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1 lets the lookup task post its one result without a waiting receiver, even after
    // the caller has given up. The shared pointer keeps the channel alive for the task.
    auto channel = std::make_shared<ResolvedChannel>(ex, 1);
    asio::co_spawn(
        ex,
        [channel, host = std::move(host), port = std::move(port)]() -> asio::awaitable<void> {
            asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
            auto [ec, endpoints] = co_await resolver.async_resolve(host, port, rt::use_tuple);
            channel->try_send(ec, std::move(endpoints));
        },
        asio::detached);
    auto [ec, endpoints] = co_await channel->async_receive(rt::use_tuple);
    if (ec) co_return fail(ec);
    co_return std::move(endpoints);
}

asio::awaitable<Result<asio::ip::tcp::socket, std::error_code>> resolve_and_connect(std::string host,
                                                                                    std::string port) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoints = co_await resolve(std::move(host), std::move(port));
    if (!endpoints) co_return fail(endpoints.error());
    asio::ip::tcp::socket socket(ex);
    // Starts as host_not_found so that an empty result list fails instead of returning an
    // unconnected socket.
    std::error_code ec = asio::error::host_not_found;
    for (const auto& entry : *endpoints) {
        std::error_code ignored;
        // Discards the socket of a failed earlier attempt, since the next endpoint may need
        // another protocol family.
        socket.close(ignored);
        ec = rt::open_cloexec(socket, entry.endpoint().protocol());
        if (ec) continue;
        // A failure moves on to the next endpoint. The last error is kept for the report if none
        // connects.
        std::tie(ec) = co_await socket.async_connect(entry.endpoint(), rt::use_tuple);
        if (!ec) break;
    }
    if (ec) co_return fail(ec);
    co_return std::move(socket);
}

// Hands a connected socket over to the generic socket type the stream is built on.
template <class Native>
Result<UsbmuxStream::Socket, IoError> adopt(const asio::any_io_executor& ex, Native& socket, int family) {
    std::error_code ec;
    UsbmuxStream::Socket generic(ex);
    // Release takes the descriptor from the native socket, so only the generic socket owns and
    // closes it.
    auto handle = socket.release(ec);
    if (!ec) generic.assign(asio::generic::stream_protocol(family, 0), handle, ec);
    if (ec) return fail(IoError::from(ec));
    return generic;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket, IoError>> connect_tcp_with_timeout(std::string_view endpoint,
                                                                                 std::string_view host_port,
                                                                                 std::chrono::milliseconds limit) {
    auto [host, port] = split_host_port(host_port);
    auto attempt = co_await rt::with_timeout(limit, resolve_and_connect(std::move(host), std::move(port)));
    if (!attempt) {
        co_return fail(IoError::with(IoKind::TimedOut,
                                     cat("usbmuxd TCP connect to ", endpoint, " timed out after ", limit.count(), " ms")));
    }
    if (!*attempt) {
        IoError e = IoError::from(attempt->error());
        co_return fail(IoError::with(e.kind, cat("usbmuxd TCP connect to ", endpoint, " failed: ", e.message)));
    }
    co_return std::move(**attempt);
}

asio::awaitable<Result<std::unique_ptr<UsbmuxStream>, IoError>> UsbmuxStream::connect(std::string endpoint) {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::string_view kTcp = "tcp://";
    constexpr std::string_view kUnix = "unix://";
    if (std::string_view(endpoint).starts_with(kTcp)) {
        auto tcp = co_await connect_tcp_with_timeout(endpoint, std::string_view(endpoint).substr(kTcp.size()),
                                                     kTcpConnectTimeout);
        if (!tcp) co_return fail(std::move(tcp.error()));
        std::error_code ec;
        tcp->set_option(asio::ip::tcp::no_delay(true), ec);
        // The local endpoint's family tells the generic socket whether the connection is IPv4 or
        // IPv6.
        const auto local = tcp->local_endpoint(ec);
        if (ec) co_return fail(IoError::from(ec));
        auto generic = adopt(ex, *tcp, local.protocol().family());
        if (!generic) co_return fail(std::move(generic.error()));
        co_return std::make_unique<UsbmuxStream>(Variant::Tcp, std::move(*generic));
    }
    // A string with neither prefix is used as the path as it stands.
    std::string path = std::string_view(endpoint).starts_with(kUnix) ? endpoint.substr(kUnix.size()) : endpoint;
    // Asio throws for a path that does not fit the socket address; refuse it here instead.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        // The path needs room for a terminating NUL, which is why the stated limit is one less
        // than the field size.
        co_return fail(IoError::with(IoKind::InvalidInput,
                                     cat("unix socket path is ", path.size(), " bytes, the limit is ",
                                         sizeof(sockaddr_un::sun_path) - 1, ": File name too long")));
    }
    asio::local::stream_protocol::socket unix_socket(ex);
    std::error_code ec = rt::open_cloexec(unix_socket, asio::local::stream_protocol());
    // The connect runs only if opening succeeded; an error from either step ends in the same
    // failure.
    if (!ec) std::tie(ec) = co_await unix_socket.async_connect(asio::local::stream_protocol::endpoint(path), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    auto generic = adopt(ex, unix_socket, AF_UNIX);
    if (!generic) co_return fail(std::move(generic.error()));
    co_return std::make_unique<UsbmuxStream>(Variant::Unix, std::move(*generic));
}

asio::awaitable<Result<std::size_t, IoError>> UsbmuxStream::read(MutableBytes buf) {
    // An empty buffer returns 0 at once without touching the socket.
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), rt::use_tuple);
    // End of stream is reported as 0 bytes and not as an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from(ec));
    co_return n;
}

asio::awaitable<Result<std::size_t, IoError>> UsbmuxStream::write(Bytes data) {
    if (data.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    co_return n;
}

// Writes go straight to the socket, so nothing is buffered here to flush.
asio::awaitable<Result<void, IoError>> UsbmuxStream::flush() { co_return Result<void, IoError>{}; }

UsbmuxStream::~UsbmuxStream() {
    // Ended for every copy of the descriptor: one inherited by a forked child must not keep the
    // connection (a device service, a tunnel's stream) open after we let it go.
    if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

asio::awaitable<Result<void, IoError>> UsbmuxStream::shutdown() {
    std::error_code ec;
    // Only the sending side is closed, so replies can still be read afterwards.
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return fail(IoError::from(ec));
    co_return Result<void, IoError>{};
}

}  // namespace quorvex::mux
