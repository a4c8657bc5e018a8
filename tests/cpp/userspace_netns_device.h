#pragma once
// The device side of a userspace tunnel for tests, without usbmuxd: a kernel TUN interface in
// a fresh network namespace holds the device's address, and the Linux TCP/IP stack answers
// for the device. Packets go back to back over a socketpair whose other end is the stream the
// tunnel gets. Inside the namespace: an echo service, a sink and a source (see below), and a
// port where nothing listens. Needs CAP_NET_ADMIN.
//
// Sink: the client sends an 8-byte little-endian count N, then N pattern bytes; the sink
// answers with 8 bytes: the number of bytes that differed from the pattern.
// Source: the client sends an 8-byte little-endian count N; the source sends N pattern bytes,
// stopping early when the client closes its side.
// Two-piece answers: for every two bytes the client sends, two writes of kPieceSize copies of
// the second, a moment apart, with Nagle's algorithm on: the second leaves only once the first
// is acknowledged.
// Answer: the client sends an 8-byte little-endian count N and an 8-byte little-endian delay in
// milliseconds; after the delay the service sends N pattern bytes, whatever the client did
// meanwhile (its end of stream included), and closes. Its send buffer is small, so that what it
// has written (`answer_written()`) is about what has left it.
// Stall: never reads, with a small receive buffer: a device service that has stopped reading.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mux/connection.h"
#include "rt/runtime.h"
#include "rt/stream.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::test_support {

// Byte `i` of the data the sink expects and the source sends.
inline std::uint8_t pattern_byte(std::uint64_t i) {
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13 ^ (i >> 9));
}

class NetnsDevice {
public:
    static constexpr const char* kDeviceAddress = "fd00:5155::1";
    static constexpr const char* kClientAddress = "fd00:5155::2";
    static constexpr std::uint16_t kEchoPort = 7;
    static constexpr std::uint16_t kSinkPort = 9000;
    static constexpr std::uint16_t kSourcePort = 9001;
    static constexpr std::uint16_t kClosedPort = 9;
    static constexpr std::uint16_t kTwoPiecePort = 9002;
    static constexpr std::uint16_t kAnswerPort = 9003;
    static constexpr std::uint16_t kStallPort = 9004;
    static constexpr int kStallReceiveBuffer = 4096;
    static constexpr std::size_t kPieceSize = 100;

    explicit NetnsDevice(std::uint16_t mtu = 1500, std::string address = kDeviceAddress)
        : mtu_(mtu), address_(std::move(address)) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        host_fd_ = pair[0];
        dev_fd_ = pair[1];
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        std::promise<std::string> ready;
        auto ready_future = ready.get_future();
        ns_thread_ = std::thread([this, &ready] { run_namespace(ready); });
        std::string error = ready_future.get();
        if (!error.empty()) {
            stop();
            throw std::runtime_error(error);
        }
        pumps_.emplace_back([this] { pump_tun_to_stream(); });
        pumps_.emplace_back([this] { pump_stream_to_tun(); });
    }
    NetnsDevice(const NetnsDevice&) = delete;
    ~NetnsDevice() { stop(); }

    tunnel::userspace::Ipv6Bytes device_address() const {
        tunnel::userspace::Ipv6Bytes a{};
        inet_pton(AF_INET6, address_.c_str(), a.data());
        return a;
    }

    // The host end of the packet stream, for the tunnel (once).
    BoxedStream take_stream() {
        mux::UsbmuxStream::Socket socket(rt::executor(), asio::generic::stream_protocol(AF_UNIX, 0), host_fd_);
        host_fd_ = -1;
        return std::make_unique<mux::UsbmuxStream>(mux::UsbmuxStream::Variant::Unix, std::move(socket));
    }

    // The device closes its end of the stream.
    void close_stream() { ::shutdown(dev_fd_, SHUT_RDWR); }

    // From now on the device neither hears nor speaks: packets are dropped both ways.
    void go_silent() { silent_.store(true); }

    // True once the host side has closed its end of the stream.
    bool host_closed_stream() const { return host_closed_.load(); }

    // What the device saw so far: source ports of accepted connections, and per finished sink
    // connection the bytes that arrived and how many of them differed from the pattern.
    struct SinkOutcome {
        std::uint64_t received = 0;
        std::uint64_t wrong = 0;
    };
    std::vector<std::uint16_t> peer_ports() const {
        std::lock_guard lock(seen_mutex_);
        return peer_ports_;
    }
    std::vector<SinkOutcome> sink_outcomes() const {
        std::lock_guard lock(seen_mutex_);
        return sink_outcomes_;
    }
    // How the device's echo connections ended (while the namespace runs), in order.
    enum class EchoEnd { Eof, Reset, Other };
    std::vector<EchoEnd> echo_ends() const {
        std::lock_guard lock(seen_mutex_);
        return echo_ends_;
    }

    std::string interface_name() const { return ifname_; }

    // Bytes the answer service has written on its latest connection, and how many it has begun.
    std::uint64_t answer_written() const { return answer_written_.load(); }
    std::uint64_t answers_started() const { return answers_started_.load(); }

    void stop() {
        if (stopped_.exchange(true)) return;
        std::uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof(one));
        {
            std::lock_guard lock(fds_mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps_) t.join();
        if (ns_thread_.joinable()) ns_thread_.join();
        for (auto& t : workers_) t.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(workers_mutex_);
            connections.swap(connection_threads_);
        }
        for (auto& t : connections) t.join();
        for (int fd : listeners_) ::close(fd);
        for (int fd : {host_fd_, dev_fd_, tun_fd_, stop_fd_}) {
            if (fd >= 0) ::close(fd);
        }
    }

private:
    void track(int fd) {
        std::lock_guard lock(fds_mutex_);
        open_fds_.insert(fd);
        if (stopped_.load()) ::shutdown(fd, SHUT_RDWR);
    }
    void untrack_and_close(int fd) {
        {
            std::lock_guard lock(fds_mutex_);
            open_fds_.erase(fd);
        }
        ::close(fd);
    }

    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return false;
            if (fds[0].revents) return true;
        }
    }

    static bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    void run_namespace(std::promise<std::string>& ready) {
        std::string error = set_up_namespace();
        ready.set_value(error);
        if (!error.empty()) return;
        for (int listener : listeners_) {
            workers_.emplace_back([this, listener] { accept_loop(listener); });
        }
        pollfd stop{stop_fd_, POLLIN, 0};
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
    }

    std::string set_up_namespace() {
        if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
        tun_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun_fd_ < 0) return std::string("open tun: ") + std::strerror(errno);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "qvdev%d", IFNAMSIZ - 1);
        if (ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) return std::string("TUNSETIFF: ") + std::strerror(errno);
        ifname_ = ifr.ifr_name;
        // system() forks from this thread, so the commands run inside the new namespace.
        std::string cmd = "ip link set lo up && ip link set dev " + ifname_ + " mtu " + std::to_string(mtu_) +
                           " up && ip -6 addr add " + address_ + "/64 dev " + ifname_ + " nodad";
        if (std::system(cmd.c_str()) != 0) return "cannot configure " + ifname_;
        for (std::uint16_t port : {kEchoPort, kSinkPort, kSourcePort, kTwoPiecePort, kAnswerPort, kStallPort}) {
            int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            if (port == kStallPort) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStallReceiveBuffer, sizeof(int));
            if (port == kAnswerPort) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStallReceiveBuffer, sizeof(int));
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            inet_pton(AF_INET6, address_.c_str(), &addr.sin6_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0) {
                return "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
            }
            listeners_.push_back(fd);
            track(fd);
        }
        return "";
    }

    void accept_loop(int listener) {
        sockaddr_in6 local{};
        socklen_t len = sizeof(local);
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len);
        const std::uint16_t port = ntohs(local.sin6_port);
        for (;;) {
            if (!wait_readable(listener)) break;
            sockaddr_in6 peer{};
            socklen_t peer_len = sizeof(peer);
            int conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
            if (conn < 0) continue;
            {
                std::lock_guard lock(seen_mutex_);
                peer_ports_.push_back(ntohs(peer.sin6_port));
            }
            track(conn);
            std::lock_guard lock(workers_mutex_);
            connection_threads_.emplace_back([this, conn, port] {
                serve(conn, port);
                untrack_and_close(conn);
            });
        }
    }

    void serve(int conn, std::uint16_t port) {
        std::vector<std::uint8_t> buf(256 * 1024);
        if (port == kEchoPort) {
            for (;;) {
                ssize_t r = ::recv(conn, buf.data(), buf.size(), 0);
                if (r <= 0) {
                    std::lock_guard lock(seen_mutex_);
                    echo_ends_.push_back(r == 0 ? EchoEnd::Eof : errno == ECONNRESET ? EchoEnd::Reset : EchoEnd::Other);
                    return;
                }
                if (!write_all(conn, buf.data(), static_cast<std::size_t>(r))) return;
            }
        }
        if (port == kTwoPiecePort) {
            std::uint8_t request[2];
            while (read_all(conn, request, sizeof(request))) {
                std::vector<std::uint8_t> piece(kPieceSize, request[1]);
                if (!write_all(conn, piece.data(), piece.size())) return;
                // Long enough for the first piece to have left: the second is not merged into it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!write_all(conn, piece.data(), piece.size())) return;
            }
            return;
        }
        if (port == kStallPort) {
            // Until the connection or the namespace ends; not a byte is read.
            pollfd fds[2] = {{conn, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
            while (poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            return;
        }
        std::uint8_t header[8];
        if (!read_all(conn, header, sizeof(header))) return;
        std::uint64_t total = 0;
        for (int i = 7; i >= 0; --i) total = (total << 8) | header[i];
        if (port == kAnswerPort) {
            if (!read_all(conn, header, sizeof(header))) return;
            std::uint64_t delay_ms = 0;
            for (int i = 7; i >= 0; --i) delay_ms = (delay_ms << 8) | header[i];
            pollfd stop{stop_fd_, POLLIN, 0};
            if (poll(&stop, 1, static_cast<int>(delay_ms)) != 0) return;
            constexpr std::size_t kAnswerPiece = 16384;
            answer_written_.store(0);
            answers_started_.fetch_add(1);
            for (std::uint64_t offset = 0; offset < total;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kAnswerPiece, total - offset));
                for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(offset + i);
                if (!write_all(conn, buf.data(), n)) return;
                offset += n;
                answer_written_.store(offset);
            }
            return;
        }
        if (port == kSinkPort) {
            std::uint64_t offset = 0, mismatches = 0;
            auto record = [&] {
                std::lock_guard lock(seen_mutex_);
                sink_outcomes_.push_back({offset, mismatches});
            };
            while (offset < total) {
                ssize_t r = ::recv(conn, buf.data(), std::min<std::uint64_t>(buf.size(), total - offset), 0);
                if (r <= 0) return record();
                for (ssize_t i = 0; i < r; ++i) mismatches += buf[static_cast<std::size_t>(i)] != pattern_byte(offset + i);
                offset += static_cast<std::uint64_t>(r);
            }
            record();
            for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(mismatches >> (8 * i));
            write_all(conn, header, sizeof(header));
            // Stay until the client goes, so that the answer is not cut off by a reset.
            while (::recv(conn, buf.data(), buf.size(), 0) > 0) {
            }
            return;
        }
        std::uint64_t offset = 0;
        while (offset < total) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - offset));
            for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(offset + i);
            if (!write_all(conn, buf.data(), n)) return;
            offset += n;
            // A client that has finished (FIN) gets no more.
            std::uint8_t probe;
            if (::recv(conn, &probe, 1, MSG_DONTWAIT) == 0) return;
        }
        while (::recv(conn, buf.data(), buf.size(), 0) > 0) {
        }
    }

    void pump_tun_to_stream() {
        std::vector<std::uint8_t> packet(65536);
        for (;;) {
            if (!wait_readable(tun_fd_)) return;
            ssize_t n = ::read(tun_fd_, packet.data(), packet.size());
            if (n <= 0 || silent_.load()) continue;
            if (!write_all(dev_fd_, packet.data(), static_cast<std::size_t>(n))) return;
        }
    }

    void pump_stream_to_tun() {
        std::vector<std::uint8_t> buf(512 * 1024);
        std::size_t have = 0;
        for (;;) {
            // Write out every whole packet buffered so far.
            std::size_t at = 0;
            while (have - at >= 40) {
                std::size_t len = 40 + ((std::size_t{buf[at + 4]} << 8) | buf[at + 5]);
                if (have - at < len) break;
                if (!silent_.load()) (void)!::write(tun_fd_, buf.data() + at, len);
                at += len;
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            if (!wait_readable(dev_fd_)) return;
            ssize_t r = ::recv(dev_fd_, buf.data() + have, buf.size() - have, 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                host_closed_.store(true);
                return;
            }
            have += static_cast<std::size_t>(r);
        }
    }

    std::uint16_t mtu_;
    std::atomic<bool> silent_{false};
    std::string address_;
    int host_fd_ = -1;
    int dev_fd_ = -1;
    int tun_fd_ = -1;
    int stop_fd_ = -1;
    std::string ifname_;
    std::vector<int> listeners_;
    std::thread ns_thread_;
    std::vector<std::thread> pumps_;
    std::vector<std::thread> workers_;
    std::mutex workers_mutex_;
    std::vector<std::thread> connection_threads_;
    mutable std::mutex seen_mutex_;
    std::vector<std::uint16_t> peer_ports_;
    std::vector<SinkOutcome> sink_outcomes_;
    std::vector<EchoEnd> echo_ends_;
    std::mutex fds_mutex_;
    std::set<int> open_fds_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> host_closed_{false};
    std::atomic<std::uint64_t> answer_written_{0};
    std::atomic<std::uint64_t> answers_started_{0};
};

}  // namespace quorvex::test_support
