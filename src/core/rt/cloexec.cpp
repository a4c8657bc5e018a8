/*
 * Accepts TCP connections with accept4 and SOCK_CLOEXEC, so the new descriptor is close-on-exec
 * from the start; Asio is used only to wait until the listener is readable.
 */
#include "rt/cloexec.h"

#include "rt/asio_compat.h"

namespace quorvex::rt {

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor) {
    asio::ip::tcp::socket socket(acceptor.get_executor());
    std::error_code ec;
    // Non-blocking mode makes accept4 report EAGAIN instead of blocking a worker thread; if
    // setting it fails, the loop is skipped and the error comes back with an unopened socket.
    acceptor.native_non_blocking(true, ec);
    while (!ec) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The acceptor's own endpoint gives the protocol (IPv4 or IPv6) the raw descriptor is
            // assigned with; on any failure the descriptor is closed so it does not leak.
            const auto protocol = acceptor.local_endpoint(ec).protocol();
            if (!ec) socket.assign(protocol, fd, ec);
            if (ec) ::close(fd);
            break;
        }
        // A connection that went before it was taken is not the listener's failure.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = {errno, std::system_category()};
            break;
        }
        // After readiness the loop retries accept4; a wait error such as cancellation ends the
        // loop.
        std::tie(ec) = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, use_tuple);
    }
    co_return std::tuple(ec, std::move(socket));
}

}  // namespace quorvex::rt
