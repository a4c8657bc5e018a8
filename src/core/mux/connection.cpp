#include "mux/connection.h"

#include <asio/connect.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "rt/asio_compat.h"
#include "rt/text.h"
#include "rt/timeout.h"

namespace quorvex::mux {

namespace {

// "host:port" or "[v6]:port" → (host, port).
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
    if (hp.starts_with('[')) {
        auto close = hp.find(']');
        if (close != std::string_view::npos) {
            std::string host(hp.substr(1, close - 1));
            std::string_view rest = hp.substr(close + 1);
            if (rest.starts_with(':')) rest.remove_prefix(1);
            return {host, std::string(rest)};
        }
    }
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return {std::string(hp), std::string()};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

asio::awaitable<Result<asio::ip::tcp::socket, std::error_code>> resolve_and_connect(std::string host,
                                                                                    std::string port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, rt::use_tuple);
    if (rec) co_return fail(rec);
    asio::ip::tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, rt::use_tuple);
    (void)ep;
    if (cec) co_return fail(cec);
    co_return std::move(socket);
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
        tcp->set_option(asio::ip::tcp::no_delay(true));
        const auto protocol = asio::generic::stream_protocol(tcp->local_endpoint().protocol());
        Socket generic(ex, protocol, tcp->release());
        co_return std::make_unique<UsbmuxStream>(Variant::Tcp, std::move(generic));
    }
    std::string path = std::string_view(endpoint).starts_with(kUnix) ? endpoint.substr(kUnix.size()) : endpoint;
    asio::local::stream_protocol::socket unix_socket(ex);
    auto [ec] = co_await unix_socket.async_connect(asio::local::stream_protocol::endpoint(path), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    Socket generic(ex, asio::generic::stream_protocol(AF_UNIX, 0), unix_socket.release());
    co_return std::make_unique<UsbmuxStream>(Variant::Unix, std::move(generic));
}

asio::awaitable<Result<std::size_t, IoError>> UsbmuxStream::read(MutableBytes buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), rt::use_tuple);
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

asio::awaitable<Result<void, IoError>> UsbmuxStream::flush() { co_return Result<void, IoError>{}; }

asio::awaitable<Result<void, IoError>> UsbmuxStream::shutdown() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return fail(IoError::from(ec));
    co_return Result<void, IoError>{};
}

}  // namespace quorvex::mux
