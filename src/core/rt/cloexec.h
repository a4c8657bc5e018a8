#pragma once
// Sockets that are close-on-exec from the moment they exist, so that a child started by fork
// and exec (os.system, subprocess) never holds one open. Asio opens and accepts without the
// flag, and setting it afterwards races with a fork on another thread.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

namespace quorvex::rt {

// Opens `socket` (a socket or an acceptor) for `protocol`.
template <class Socket>
std::error_code open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Waits for the next connection on `acceptor` and accepts it.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor);

}  // namespace quorvex::rt
