// Throughput and latency of the userspace tunnel (in-process lwIP stack behind the local
// proxy), side by side in one run with:
//   - a kernel-mode tunnel to a second simulated device (host kernel TCP, TUN, forwarding loop),
//   - a userspace tunnel whose device is a kernel TCP/IP stack in a network namespace reached
//     over a socketpair with C++ pumps (no usbmuxd, no Python: the userspace path's own limit).
// Every transfer checks its bytes. Needs root (network namespaces, TUN). Figures only; it never
// fails on a number. Usage: userspace_bench [megabytes per transfer, default 200]
// [netns | sim | sim-userspace] (default: all)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mux/client.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "support/pattern_transfer.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "sim_streams.h"
#include "tunnel/forward.h"
#include "tunnel/handshake.h"
#include "tunnel/manager.h"
#include "tunnel/tun/kernel.h"
#include "tunnel/tun/userspace.h"
#include "tunnel/tun/userspace/proxy_preamble.h"
#include "userspace_netns_device.h"

using namespace quorvex;
using namespace quorvex::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

// Simultaneous source connections in the parallel download; each takes total / 64 bytes.
constexpr std::size_t kParallel = 64;
// Measured round trips per latency test; 50 more run first as warm-up and are dropped.
constexpr int kRttSamples = 2000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Thread ids of this process, skipping the "." and ".." entries; an unreadable directory gives an
// empty list.
std::vector<int> thread_ids() {
    std::vector<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return out;
}

// The runtime's worker threads, where every task of a tunnel runs (the stack loop included);
// their CPU time is what the tunnel costs, apart from the client's and the device's own work.
std::vector<int> g_workers;

// Takes the worker threads to be those that appear across the first rt::worker_count() call, so it
// has to run before anything else starts the runtime or another thread, or workers are missed or
// other threads counted; main calls it first.
void find_runtime_workers() {
    auto before = thread_ids();
    rt::worker_count();  // starts the runtime
    for (int tid : thread_ids()) {
        if (std::find(before.begin(), before.end(), tid) == before.end()) g_workers.push_back(tid);
    }
}

// Sum of utime and stime in seconds over the recorded worker threads; a thread whose stat file
// cannot be opened is skipped.
double workers_cpu_seconds() {
    double total = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int tid : g_workers) {
        FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
        if (!f) continue;
        char buf[1024] = {};
        std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
        std::fclose(f);
        std::string line(buf, n);
        // Fields after the command name: state is field 3, utime 14, stime 15.
        auto close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Ticks to seconds: 300 ticks at 100 per second add 3 s.
        total += (utime + stime) / tick;
    }
    return total;
}

// Wall time and the runtime's CPU time of one measured step.
struct Span {
    // Members start in declaration order, so the wall clock is read before the CPU total; both are
    // read again only when seconds() and cpu() are called.
    Clock::time_point start = Clock::now();
    double cpu_start = workers_cpu_seconds();
    double seconds() const { return seconds_since(start); }
    double cpu() const { return workers_cpu_seconds() - cpu_start; }
};

// 60 s send and receive limits so a stalled path fails the check instead of hanging; TCP_NODELAY
// so the 1-byte round trips are not held back by Nagle's algorithm.
void set_timeouts(int fd) {
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops over partial sends; false on an error or timeout, and MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE.
bool send_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Loops until `n` bytes arrive; false on an error, a timeout or the peer closing first.
bool recv_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Opens a TCP connection to a port of the device, whichever way the tunnel reaches it.
using Dial = std::function<int(std::uint16_t device_port)>;

Dial dial_through_proxy(std::uint16_t proxy_port, tunnel::userspace::Ipv6Bytes device) {
    return [proxy_port, device](std::uint16_t device_port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(proxy_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        // Limits and TCP_NODELAY are set after connect, so the connect itself waits under the
        // system's own limit.
        set_timeouts(fd);
        auto preamble = tunnel::userspace::encode_proxy_preamble(device, device_port);
        send_all(fd, preamble.data(), preamble.size());
        return fd;
    };
}

// Connects to the device's IPv6 address through the host's own stack; returns -1 on failure.
Dial dial_direct(std::string address) {
    return [address](std::uint16_t device_port) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(device_port);
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        set_timeouts(fd);
        return fd;
    };
}

// ---- The simulated device's services (python/quorvex_sim/services.py) ----

// Downloads `total` bytes from the source; true when every byte was right.
bool sim_download(int fd, std::uint64_t total, std::uint64_t seed) {
    // The seed picks the source's base block, so downloads with different seeds get different
    // streams.
    std::string request = std::to_string(total) + " " + std::to_string(seed) + "\n";
    if (!send_all(fd, request.data(), request.size())) return false;
    const auto base = bench::source_base(seed);
    std::vector<std::uint8_t> buf(1 << 18);
    std::uint64_t got = 0;
    bool ok = true;
    while (got < total) {
        // Reads no more than what remains, so nothing past `total` is taken; a close or error
        // before `total` fails at once.
        ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), total - got), 0);
        if (r <= 0) return false;
        // Each byte is compared with the source stream at its absolute offset; after a mismatch ok
        // stays false while the rest is still read.
        for (ssize_t i = 0; i < r; ++i) ok &= buf[static_cast<std::size_t>(i)] == bench::source_byte(base, got + i);
        got += static_cast<std::uint64_t>(r);
    }
    return ok;
}

// Uploads to the sink, which answers "<count> <crc32>" after our end of stream (kernel mode
// only: the local proxy has no half-close).
bool sim_upload(int fd, std::uint64_t total) {
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint32_t crc = 0;
    for (std::uint64_t sent = 0; sent < total;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
        // fill_pattern gets the absolute offset `sent`, so the chunks form one continuous pattern
        // and the running CRC covers it in order.
        test_support::fill_pattern(buf.data(), n, sent);
        crc = bench::crc32_update(crc, buf.data(), n);
        if (!send_all(fd, buf.data(), n)) return false;
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Read until the sink closes or 63 bytes have come; the buffer stays a terminated string.
    char line[64] = {};
    std::size_t used = 0;
    while (used < sizeof(line) - 1) {
        ssize_t r = ::recv(fd, line + used, sizeof(line) - 1 - used, 0);
        if (r <= 0) break;
        used += static_cast<std::size_t>(r);
    }
    char expected[64];
    // Expected reply "<count> <8 hex digits>\n".
    std::snprintf(expected, sizeof expected, "%llu %08x\n", static_cast<unsigned long long>(total), crc);
    return std::string(line) == expected;
}

// Sends `total` pattern bytes through the echo service while reading them back.
bool echo_both_ways(int fd, std::uint64_t total) {
    // Sending on a second thread while this one reads keeps the echoed bytes drained; with both on
    // one thread the socket buffers could fill in both directions and stall.
    std::thread sender([fd, total] { test_support::send_pattern(fd, total); });
    const auto received = test_support::receive_pattern(fd, total);
    sender.join();
    // Needs the full count and no read that saw a wrong byte.
    return received.bytes == total && received.mismatched_reads == 0;
}

struct Rtt {
    double median_us = 0, p99_us = 0;
    bool ok = false;
};

// 2050 one-byte round trips, each byte (i mod 256) checked on return, with the first 50 dropped;
// any failure returns ok = false with zero figures.
Rtt echo_rtt(int fd) {
    std::vector<double> samples;
    Rtt out;
    for (int i = 0; i < kRttSamples + 50; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(i), back = 0;
        auto t = Clock::now();
        if (!send_all(fd, &b, 1) || !recv_all(fd, &back, 1) || back != b) return out;
        if (i >= 50) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    // With 2000 sorted samples the median is index 1000 and p99 index 1980.
    std::sort(samples.begin(), samples.end());
    out.median_us = samples[samples.size() / 2];
    out.p99_us = samples[samples.size() * 99 / 100];
    out.ok = true;
    return out;
}

// Prints decimal MB/s and the runtime's CPU seconds per GB moved. Example: 200,000,000 bytes with
// 0.5 s of worker CPU is 2.5 s/GB.
void report(const char* path, const char* what, std::uint64_t bytes, const Span& span, bool ok) {
    double seconds = span.seconds();
    std::printf("  %-34s %-26s %8.1f MB/s  runtime CPU %5.2f s/GB  %s\n", path, what, bytes / seconds / 1e6,
                span.cpu() / (bytes / 1e9), ok ? "bytes checked" : "FAILED CHECK");
    std::fflush(stdout);
}

struct Services {
    std::uint16_t echo, sink, source;
};

// Runs one simulated device's data services over `dial`: download, the upload only when the path
// supports half_close, echo, 64 parallel downloads and round-trip latency, each on a fresh
// connection.
void run_sim_suite(const char* path, const Dial& dial, const Services& s, std::uint64_t total, bool half_close) {
    {
        int fd = dial(s.source);
        Span t;
        // Seed 42 for the single download.
        bool ok = fd >= 0 && sim_download(fd, total, 42);
        report(path, "download (source)", total, t, ok);
        ::close(fd);
    }
    if (half_close) {
        int fd = dial(s.sink);
        Span t;
        bool ok = fd >= 0 && sim_upload(fd, total);
        report(path, "upload (sink, crc32)", total, t, ok);
        ::close(fd);
    }
    {
        int fd = dial(s.echo);
        Span t;
        bool ok = fd >= 0 && echo_both_ways(fd, total);
        report(path, "echo (each way at once)", total, t, ok);
        ::close(fd);
    }
    {
        std::vector<std::thread> threads;
        std::atomic<int> good{0};
        // Integer division: any remainder of total / 64 is not sent, and the figure counts each ×
        // 64; 200,000,000 divides evenly into 3,125,000.
        std::uint64_t each = total / kParallel;
        Span t;
        for (std::size_t i = 0; i < kParallel; ++i) {
            // i is captured by value because the loop variable moves on before the threads run;
            // seed 100 + i gives each connection its own stream.
            threads.emplace_back([&, i] {
                int fd = dial(s.source);
                if (fd >= 0 && sim_download(fd, each, 100 + i)) ++good;
                ::close(fd);
            });
        }
        for (auto& th : threads) th.join();
        // Passes only if all 64 connections checked out.
        report(path, "download, 64 connections", each * kParallel, t, good == static_cast<int>(kParallel));
    }
    {
        int fd = dial(s.echo);
        Rtt r = echo_rtt(fd);
        std::printf("  %-34s %-26s median %7.1f us  p99 %7.1f us  %s\n", path, "1-byte echo round trip", r.median_us,
                    r.p99_us, r.ok ? "" : "FAILED");
        ::close(fd);
    }
}

// ---- The namespace peer's services (tests/cpp/userspace_netns_device.h) ----

void run_netns_suite(std::uint64_t total) {
    const char* path = "userspace <-> netns (C++ pumps)";
    // The namespace device and the userspace stack both use MTU 1500; the device's stream goes to
    // the userspace tunnel, whose returned port is the proxy dialled below.
    test_support::NetnsDevice device(1500);
    auto started = rt::block_on(UserspaceTunDevice::start_validated(
        device.take_stream(), test_support::NetnsDevice::kClientAddress, *ValidatedMtu::create(1500)));
    // A start failure is printed and skips this suite; the simulator suites still run.
    if (!started) {
        std::printf("  %s: cannot start: %s\n", path, started.error().to_string().c_str());
        return;
    }
    Dial dial = dial_through_proxy(started->port, device.device_address());
    // Each request begins with an 8-byte little-endian length. Example: 200,000,000 is 0x0BEBC200,
    // sent as 00 C2 EB 0B 00 00 00 00.
    auto header = [](std::uint64_t v) {
        std::array<std::uint8_t, 8> h;
        for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return h;
    };
    {
        int fd = dial(test_support::NetnsDevice::kSinkPort);
        Span t;
        auto h = header(total);
        bool ok = send_all(fd, h.data(), h.size());
        std::vector<std::uint8_t> buf(1 << 16);
        for (std::uint64_t sent = 0; ok && sent < total;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
            // Pattern bytes at absolute offsets, the same pattern_byte sequence the download below
            // checks.
            for (std::size_t i = 0; i < n; ++i) buf[i] = test_support::pattern_byte(sent + i);
            ok = send_all(fd, buf.data(), n);
            sent += n;
        }
        std::array<std::uint8_t, 8> wrong{};
        // The sink answers with 8 bytes, and the upload passes only if all of them are zero.
        ok = ok && recv_all(fd, wrong.data(), wrong.size()) && wrong == std::array<std::uint8_t, 8>{};
        report(path, "upload (sink)", total, t, ok);
        ::close(fd);
    }
    {
        int fd = dial(test_support::NetnsDevice::kSourcePort);
        Span t;
        auto h = header(total);
        bool ok = send_all(fd, h.data(), h.size());
        std::vector<std::uint8_t> buf(1 << 18);
        for (std::uint64_t got = 0; ok && got < total;) {
            // Reads no more than what remains; a close or error before `total` fails the download.
            ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), total - got), 0);
            if (r <= 0) {
                ok = false;
                break;
            }
            for (ssize_t i = 0; i < r; ++i) ok &= buf[static_cast<std::size_t>(i)] == test_support::pattern_byte(got + i);
            got += static_cast<std::uint64_t>(r);
        }
        report(path, "download (source)", total, t, ok);
        ::close(fd);
    }
    {
        int fd = dial(test_support::NetnsDevice::kEchoPort);
        Span t;
        bool ok = echo_both_ways(fd, total);
        report(path, "echo (each way at once)", total, t, ok);
        ::close(fd);
    }
    {
        // Latency over its own connection, after the bulk echo's connection is closed.
        int fd = dial(test_support::NetnsDevice::kEchoPort);
        Rtt r = echo_rtt(fd);
        std::printf("  %-34s %-26s median %7.1f us  p99 %7.1f us  %s\n", path, "1-byte echo round trip", r.median_us,
                    r.p99_us, r.ok ? "" : "FAILED");
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without the capability it prints why and exits with status 0.
    if (!test_support::have_net_admin()) {
        std::printf("userspace_bench needs root (network namespaces and TUN devices)\n");
        return 0;
    }
    // Decimal megabytes: the default 200 gives 200,000,000 bytes per transfer. A second argument
    // other than the three names skips the netns suite but still runs both simulator suites.
    const std::uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 200) * 1000 * 1000;
    const std::string only = argc > 2 ? argv[2] : "";
    // Has to come before anything that starts the runtime or another thread.
    find_runtime_workers();
    std::printf("transfers of %llu MB; %zu worker threads\n", static_cast<unsigned long long>(total / 1000000),
                rt::worker_count());

    // "netns" runs only this suite; "sim" and "sim-userspace" skip it.
    if (only.empty() || only == "netns") run_netns_suite(total);
    if (only == "netns") return 0;

    // One device per tunnel: device 0 for the userspace tunnel, device 1 for the kernel one.
    test_support::SimProcess sim(nlohmann::json::parse(
        R"({"devices":[{"cdtunnel":{"direct_port":49999}},{"cdtunnel":{"direct_port":49999}}]})"));
    sim.use_as_usbmuxd();
    // Reads a device's echo, sink and source ports from the simulator's JSON.
    auto services_of = [&](std::size_t i) {
        const auto& s = sim.device(i).at("cdtunnel").at("services");
        return Services{s.at("echo").get<std::uint16_t>(), s.at("sink").get<std::uint16_t>(),
                        s.at("source").get<std::uint16_t>()};
    };

    {
        auto stream = test_support::open_sim_proxy_stream(sim.device(0).at("device_id").get<std::uint32_t>());
        // Handshake with a 5 s limit; a failure throws and ends the program.
        auto info = rt::block_on(exchange_tunnel_parameters(*stream, std::chrono::milliseconds(5000)));
        if (!info) throw std::runtime_error(info.error().to_string());
        // The tunnel's stream moves into the userspace device; started->port is the local proxy
        // that dial_through_proxy connects to.
        auto started = rt::block_on(UserspaceTunDevice::start_validated(std::move(stream), info->client_address,
                                                                        *ValidatedMtu::create(info->mtu)));
        if (!started) throw std::runtime_error(started.error().to_string());
        tunnel::userspace::Ipv6Bytes device{};
        // The device's address in binary form, for the proxy preamble.
        inet_pton(AF_INET6, info->server_address.c_str(), device.data());
        std::printf("userspace tunnel: MTU %u\n", info->mtu);
        // half_close is false, so the sink upload is skipped on this path.
        run_sim_suite("userspace <-> simulated device", dial_through_proxy(started->port, device), services_of(0), total,
                      false);
    }
    // "sim-userspace" stops before the kernel tunnel.
    if (only == "sim-userspace") return 0;
    {
        auto stream = test_support::open_sim_proxy_stream(sim.device(1).at("device_id").get<std::uint32_t>());
        auto info = rt::block_on(exchange_tunnel_parameters(*stream, std::chrono::milliseconds(5000)));
        if (!info) throw std::runtime_error(info.error().to_string());
        auto mtu = *ValidatedMtu::create(info->mtu);
        // Handshake, tunnel handle and TUN interface in that order; the forwarding loop then takes
        // the stream, the interface and `shutdown`.
        auto [handle, shutdown] = TunnelHandle::create(sim.device(1).at("udid").get<std::string>(), *info, std::nullopt);
        auto tun = tun::KernelTunDevice::create(rt::executor(), info->client_address, mtu);
        // If the interface cannot be created, the kernel suite is skipped and the program exits
        // with status 0.
        if (!tun) {
            std::printf("kernel tunnel: cannot create the interface: %s\n", tun.error().to_string().c_str());
            return 0;
        }
        // Detached, so nothing here waits for the forwarding loop to end.
        asio::co_spawn(rt::executor(), forward_packets_inner(std::move(stream), std::move(*tun), std::move(shutdown), mtu),
                       asio::detached);
        std::printf("kernel tunnel: MTU %u\n", info->mtu);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the interface's address settles
        // half_close is true here, so this path also runs the sink upload.
        run_sim_suite("kernel    <-> simulated device", dial_direct(info->server_address), services_of(1), total, true);
    }
    return 0;
}
