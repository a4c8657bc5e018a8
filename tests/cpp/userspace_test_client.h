/*
 * Wraps one blocking IPv4 TCP socket to the loopback proxy so a test can connect, write whole
 * buffers, send the preamble that names a device address and port, read exact byte counts and tell
 * how the next read ends. The constructor does the connect. On failure fd_ stays at -1 and the
 * errno is kept, so callers check connected() before using the client. The receive time-out turns
 * a stalled peer into a failed read or End::TimedOut instead of a hang. The object owns the
 * descriptor: a move hands it over, and destruction closes it.
 */
#pragma once
// A blocking TCP client for the userspace tunnel tests: talks to the local proxy like any
// program would, with a receive time-out so that a test never hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tun/userspace/proxy_preamble.h"

namespace quorvex::test_support {

class LocalClient {
public:
    // Connects to 127.0.0.1:port; check `connected()`. A `buffer_size` sets the socket's send
    // and receive buffers before it connects (and so the window it offers).
    explicit LocalClient(std::uint16_t port, std::chrono::milliseconds recv_timeout = std::chrono::seconds(10),
                         int buffer_size = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (buffer_size > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The errno is saved before close can overwrite it. fd_ goes back to -1, so connected()
        // reports false and the destructor closes nothing.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            connect_errno_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        // TCP_NODELAY sends short probes at once instead of holding them under Nagle's algorithm
        // until earlier data is acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        set_recv_timeout(recv_timeout);
    }
    // The moved-from client gets fd_ = -1, so only one destructor closes the socket.
    LocalClient(LocalClient&& o) noexcept : fd_(o.fd_), connect_errno_(o.connect_errno_) { o.fd_ = -1; }
    LocalClient(const LocalClient&) = delete;
    ~LocalClient() { close(); }

    bool connected() const { return fd_ >= 0; }
    int connect_errno() const { return connect_errno_; }
    int fd() const { return fd_; }

    void set_recv_timeout(std::chrono::milliseconds t) {
        // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
        // 500000.
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    bool send_all(const void* data, std::size_t n) {
        auto* p = static_cast<const std::uint8_t*>(data);
        while (n > 0) {
            // MSG_NOSIGNAL makes a write to a vanished peer return an error instead of raising
            // SIGPIPE in the test process. Partial writes are resumed until n reaches zero.
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            // A zero or negative result ends the loop with false. Bytes already written stay
            // written.
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    bool send_all(std::string_view s) { return send_all(s.data(), s.size()); }
    bool send_preamble(const tunnel::userspace::Ipv6Bytes& address, std::uint16_t port) {
        auto p = tunnel::userspace::encode_proxy_preamble(address, port);
        return send_all(p.data(), p.size());
    }

    // Reads exactly n bytes; nothing on end of stream, error or time-out.
    std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        std::size_t got = 0;
        while (got < n) {
            // recv may return fewer bytes than asked, so each pass resumes at out.data() + got.
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            // Zero means end of stream, and a negative result means an error or the SO_RCVTIMEO
            // time-out. Bytes read so far are dropped.
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    std::optional<std::string> read_text(std::size_t n) {
        auto b = read_exact(n);
        if (!b) return std::nullopt;
        return std::string(b->begin(), b->end());
    }

    enum class End { Eof, Reset, TimedOut, Data };
    // What the next read sees.
    End next_event() {
        std::uint8_t byte;
        // Reads and consumes one byte if data is waiting.
        ssize_t r = ::recv(fd_, &byte, 1, 0);
        if (r == 1) return End::Data;
        if (r == 0) return End::Eof;
        // With SO_RCVTIMEO set, an expired wait fails with EAGAIN or EWOULDBLOCK and maps to
        // TimedOut. Any other failure counts as Reset.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? End::TimedOut : End::Reset;
    }

    // Half-closes the socket: the peer sees end of stream while this side can still read.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int connect_errno_ = 0;
};

}  // namespace quorvex::test_support
