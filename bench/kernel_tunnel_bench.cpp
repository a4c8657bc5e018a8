// Throughput of a kernel-mode tunnel to the simulated device (host TCP stack, TUN interface,
// forwarding loop, usbmuxd stream, the simulator's packet pump, the device namespace's kernel),
// side by side with the simulator's packet pump alone (raw UDP packets written to and read from
// the CoreDeviceProxy stream by this program, no TUN and no forwarding loop on the host side),
// so that the figures show which of the two limits the link. Every TCP transfer checks its bytes.
// Needs root (network namespaces, TUN). Figures only; never fails on a number.
// Usage: kernel_tunnel_bench [megabytes per transfer, default 256]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mux/client.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "sim_streams.h"
#include "tunnel/forward.h"
#include "tunnel/handshake.h"
#include "tunnel/manager.h"
#include "tunnel/tun/kernel.h"

using namespace quorvex;
using namespace quorvex::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

// UDP source port this program claims as the host end of the raw packets; replies are picked out
// of the stream by this destination port in is_udp_to.
constexpr std::uint16_t kBenchUdpPort = 40000;
// Reassembly buffer for read_packets, 1 MiB, far above one MTU-sized packet, so a single read can
// bring many whole packets.
constexpr std::size_t kStreamReadBuffer = 1 << 20;
// How long the flood reader waits for the next packet before it treats the flood as over; the
// flood's rate is taken only between its first and last packet, so this wait does not lower the
// figure.
constexpr auto kFloodIdleLimit = std::chrono::seconds(3);
// Payload bytes received between credit messages to the flood's sender; with 1232-byte payloads
// the first ACK is queued after 852 packets (852 × 1232 = 1,049,664 ≥ 1,048,576).
constexpr std::size_t kFloodAckEvery = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Decimal megabytes per second, and 0 for a zero-length interval rather than a division by zero.
// Example: 256,000,000 bytes in 2 s gives 128.
double mb_per_s(std::size_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// CPU seconds (user + system) used so far by a process, from /proc.
double cpu_seconds(pid_t pid) {
    // A stat file that cannot be read yields empty text, which the rfind check below turns into 0
    // seconds.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold spaces or ')', so fields are split
    // only after the last ')'; close + 2 skips ") " and lands on field 3.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Counts fields from 3 upward and stops after field 15; fields 14 and 15 are utime and stime
    // in clock ticks. Example: 180 + 70 ticks at 100 ticks per second give 2.5 s.
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Direct children of the process's main thread as the kernel lists them; grandchildren are not
// included, and a missing file gives an empty list.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; list >> c;) out.push_back(c);
    return out;
}

// Where the CPU went during one transfer: this process (host stack calls and the forwarding
// loop), the simulator process (its packet pump) and the device's service processes.
class CpuShare {
public:
    // The service list is fixed here, so processes the simulator starts later are not counted; the
    // start sample is taken after the list is read.
    explicit CpuShare(pid_t sim) : sim_(sim), services_(children_of(sim)) { start_ = sample(); }
    // Each share is CPU seconds over wall seconds since construction, so a multi-threaded process
    // can show more than 100%. Example: 3 s of CPU over 2 s of wall time prints 150%.
    std::string report() const {
        auto end = sample();
        double wall = std::chrono::duration<double>(end.at - start_.at).count();
        char text[160];
        std::snprintf(text, sizeof text, "CPU: this process %3.0f%%, simulator pump %3.0f%%, device services %3.0f%%",
                      100 * (end.self - start_.self) / wall, 100 * (end.sim - start_.sim) / wall,
                      100 * (end.services - start_.services) / wall);
        return text;
    }

private:
    // One reading of the clock and of the three CPU totals, taken together so the difference of
    // two readings covers one interval.
    struct Sample {
        Clock::time_point at;
        double self, sim, services;
    };
    Sample sample() const {
        double services = 0;
        for (pid_t c : services_) services += cpu_seconds(c);
        return {Clock::now(), cpu_seconds(getpid()), cpu_seconds(sim_), services};
    }
    pid_t sim_;
    std::vector<pid_t> services_;
    Sample start_;
};

// The simulated device as main reads it from the simulator's JSON: server and client are the
// tunnel's IPv6 addresses, and sink, source and udp are ports of its data services.
struct DeviceFacts {
    std::uint32_t device_id;
    std::string udid, server, client;
    std::uint16_t sink, source, udp;
};

// Runs the tunnel parameter exchange to completion on this thread with a 5 s limit and turns a
// failure into an exception, which stops the benchmark.
TunnelInfo exchange(ServiceStreamTrait& stream) {
    auto info = rt::block_on(exchange_tunnel_parameters(stream, std::chrono::seconds(5)));
    if (!info) throw std::runtime_error(info.error().to_string());
    return *info;
}

// ---- the pump alone: raw IPv6/UDP packets on the stream -------------------------------------

in6_addr parse_address(const std::string& text) {
    // Zero-initialized; text that is not an IPv6 address throws instead of returning it.
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) throw std::runtime_error("bad address " + text);
    return a;
}

// Running sum of big-endian 16-bit words; an odd last byte counts as the high half of a word
// padded with zero. Example: bytes 01 02 03 add 0x0102 + 0x0300 = 0x0402. Carries stay in the
// upper bits for the caller to fold.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
    if (n & 1) acc += p[n - 1] << 8;
    return acc;
}

// Builds one IPv6 packet carrying a UDP datagram as the stream frames it: a 40-byte IPv6 header,
// then 8 bytes of UDP header and the payload. Example: a 1232-byte payload gives udp_len 1240 and
// a 1280-byte packet.
std::vector<std::uint8_t> udp_packet(const in6_addr& src, const in6_addr& dst, std::uint16_t sport,
                                     std::uint16_t dport, const std::vector<std::uint8_t>& payload) {
    const std::size_t udp_len = 8 + payload.size();
    std::vector<std::uint8_t> p(40 + udp_len);
    // Version 6 in the high nibble; traffic class and flow label stay zero from the vector's
    // initialization.
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(udp_len >> 8);
    p[5] = static_cast<std::uint8_t>(udp_len);
    // Next header 17 is UDP; hop limit 64.
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], &src, 16);
    std::memcpy(&p[24], &dst, 16);
    std::uint8_t* u = &p[40];
    u[0] = sport >> 8, u[1] = sport & 0xFF, u[2] = dport >> 8, u[3] = dport & 0xFF;
    u[4] = static_cast<std::uint8_t>(udp_len >> 8), u[5] = static_cast<std::uint8_t>(udp_len);
    std::memcpy(u + 8, payload.data(), payload.size());
    std::uint32_t acc = sum16(&p[8], 32);  // pseudo-header: addresses, length, next header
    acc += static_cast<std::uint32_t>(udp_len >> 16) + static_cast<std::uint32_t>(udp_len & 0xFFFF) + 17;
    // Adds the UDP header and payload while u[6] and u[7], the checksum field, are still zero, as
    // the checksum requires.
    acc = sum16(u, udp_len, acc);
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    // Complement of the folded sum; a computed zero is sent as 0xFFFF, since zero in a UDP
    // checksum over IPv6 is not allowed.
    std::uint16_t check = static_cast<std::uint16_t>(~acc);
    if (check == 0) check = 0xFFFF;
    u[6] = check >> 8, u[7] = check & 0xFF;
    return p;
}

// Reads framed packets off the stream; `on_packet` returns false to stop. Gives up after `idle`
// without any packet (used only at the end of a measurement: a read cut off by the time limit
// may lose bytes).
asio::awaitable<void> read_packets(ServiceStreamTrait& stream, std::function<bool(const std::uint8_t*, std::size_t)> on_packet,
                                   std::chrono::steady_clock::duration idle,
                                   std::function<asio::awaitable<void>()> after_read = {}) {
    // Bytes from `have` onward are free; a packet split across reads stays at the front until its
    // rest arrives.
    std::vector<std::uint8_t> buf(kStreamReadBuffer);
    std::size_t have = 0;
    for (;;) {
        auto n = co_await rt::with_timeout(idle, stream.read(MutableBytes(buf).subspan(have)));
        // A timeout, a read error or a zero-byte read ends the coroutine, which is how both
        // readers in bench_pump_alone finish.
        if (!n || !*n || **n == 0) co_return;
        have += **n;
        std::size_t off = 0;
        while (have - off >= 40) {
            // Packet length from the IPv6 payload length in bytes 4-5 plus the 40-byte header.
            // Example: bytes 04 D8 give 1240 + 40 = 1280.
            std::size_t len = 40 + ((buf[off + 4] << 8) | buf[off + 5]);
            if (have - off < len) break;
            // on_packet runs synchronously and cannot await, so anything it needs written is left
            // to after_read.
            if (!on_packet(&buf[off], len)) co_return;
            off += len;
        }
        // Moves the unfinished tail to the start of the buffer so the next read appends to it.
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
        // Runs once per read, after every whole packet of that read has been handled; the flood
        // reader sends its queued ACKs here.
        if (after_read) co_await after_read();
    }
}

// True for a packet holding at least the IPv6 and UDP headers, with next header 17 and UDP
// destination port `port` (bytes 42-43, two bytes into the UDP header).
bool is_udp_to(const std::uint8_t* p, std::size_t len, std::uint16_t port) {
    return len >= 48 && p[6] == 17 && ((p[42] << 8) | p[43]) == port;
}

// to_device and to_host are MB/s; written counts whole packets put on the stream, payload_written
// only their payloads, delivered the count the udp service reports, flooded the payload bytes
// received back.
struct PumpFigures {
    double to_device = 0, to_host = 0;
    std::string to_device_cpu, to_host_cpu;
    std::size_t delivered = 0, written = 0, payload_written = 0, flooded = 0;
};

// Opens its own proxy stream and talks to the device's udp service with hand-built packets in
// three steps, in this order: the host → device burst, the COUNT query about that burst, then the
// device → host flood.
PumpFigures bench_pump_alone(const DeviceFacts& d, std::size_t bytes, pid_t sim) {
    auto stream = test_support::open_sim_proxy_stream(d.device_id);
    auto info = exchange(*stream);
    const auto src = parse_address(info.client_address), dst = parse_address(info.server_address);
    // Payload sized so each packet is exactly one MTU: with MTU 1280, 1280 - 40 - 8 = 1232 bytes.
    const std::size_t payload = info.mtu - 40 - 8;
    PumpFigures f;

    // Host → device: back-to-back MTU-sized datagrams to the udp service. The stream's socket
    // buffer holds well under a megabyte, so the writes finish as the pump takes the last ones.
    auto one = udp_packet(src, dst, kBenchUdpPort, d.udp, std::vector<std::uint8_t>(payload, 0x5A));
    std::vector<std::uint8_t> batch;
    // 64 identical packets per write_all, to cut the number of awaited writes; with MTU 1280 a
    // batch is 81,920 bytes and 256 MB takes 3125 batches.
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), one.begin(), one.end());
    auto start = Clock::now();
    CpuShare to_device_cpu(sim);
    rt::block_on([&]() -> asio::awaitable<void> {
        // Stops at the first batch that reaches `bytes`, so up to one batch more than asked can go
        // out; a failed write ends the burst early with the counts so far.
        while (f.written < bytes) {
            if (!co_await write_all(*stream, batch)) co_return;
            f.written += batch.size();
            f.payload_written += 64 * payload;
        }
    }());
    // The rate counts header bytes too, since `written` holds whole packets.
    f.to_device = mb_per_s(f.written, seconds_since(start));
    f.to_device_cpu = to_device_cpu.report();

    // How much reached the service's socket (a slower reader drops datagrams; that is not the
    // pump's doing). Asked once the service has caught up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The service's answer carries its count as decimal text in the payload, parsed from byte 48,
    // just past the UDP header.
    auto count_query = udp_packet(src, dst, kBenchUdpPort, d.udp, {'C', 'O', 'U', 'N', 'T'});
    rt::block_on([&]() -> asio::awaitable<void> {
        if (!co_await write_all(*stream, count_query)) co_return;
        co_await read_packets(*stream, [&](const std::uint8_t* p, std::size_t len) {
            // Packets to other ports are skipped; returning false after the answer stops the
            // reader.
            if (!is_udp_to(p, len, kBenchUdpPort)) return true;
            f.delivered = std::stoull(std::string(reinterpret_cast<const char*>(p + 48), len - 48));
            return false;
        }, std::chrono::seconds(10));
    }());

    // Device → host: the namespace's kernel floods MTU-sized datagrams back through the pump.
    const std::string flood = "FLOOD " + std::to_string(bytes) + " " + std::to_string(payload);
    // The request names the total and the payload size, so the flood's packets are MTU-sized like
    // the burst's.
    auto flood_request = udp_packet(src, dst, kBenchUdpPort, d.udp, std::vector<std::uint8_t>(flood.begin(), flood.end()));
    // The flood's rate runs from its first to its last packet, so the request's round trip and the
    // idle wait at the end are left out.
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    std::size_t acked = 0;
    std::vector<std::vector<std::uint8_t>> acks;  // credit for the flood, sent between reads
    CpuShare to_host_cpu(sim);
    rt::block_on([&]() -> asio::awaitable<void> {
        if (!co_await write_all(*stream, flood_request)) co_return;
        co_await read_packets(*stream, [&](const std::uint8_t* p, std::size_t len) {
            if (!is_udp_to(p, len, kBenchUdpPort)) return true;
            if (!first) first = Clock::now();
            last = Clock::now();
            f.flooded += len - 48;
            // Every kFloodAckEvery payload bytes an ACK with the cumulative count is queued; the
            // after_read hook writes it once the current read is handled.
            if (f.flooded >= acked + kFloodAckEvery) {
                acked = f.flooded;
                const std::string ack = "ACK " + std::to_string(acked);
                acks.push_back(udp_packet(src, dst, kBenchUdpPort, d.udp, std::vector<std::uint8_t>(ack.begin(), ack.end())));
            }
            // Stops once `bytes` payload bytes have come back; if fewer arrive, the reader ends
            // after kFloodIdleLimit without a packet.
            return f.flooded < bytes;
        }, kFloodIdleLimit, [&]() -> asio::awaitable<void> {
            for (auto& a : acks) co_await write_all(*stream, a);
            acks.clear();
        });
    }());
    // With no flood packet at all, to_host stays 0, and main then prints no ratio.
    if (first) f.to_host = mb_per_s(f.flooded, std::chrono::duration<double>(last - *first).count());
    f.to_host_cpu = to_host_cpu.report();
    return f;
}

// ---- the kernel tunnel: TCP through the host's stack --------------------------------------

int connect_tcp(const std::string& address, std::uint16_t port) {
    // Connects over the host's own stack; throws with errno's text when the connection fails.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 60 s limits on send and recv, so a stalled tunnel ends the transfer loops with an error
    // instead of blocking them.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to [" + address + "]:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

// The ok flags record whether the sink's count and CRC-32 matched and whether every downloaded
// byte and the full count arrived.
struct TunnelFigures {
    double to_device = 0, to_host = 0;
    std::string to_device_cpu, to_host_cpu;
    bool to_device_ok = false, to_host_ok = false;
};

// Brings up a kernel-mode tunnel over its own proxy stream, runs one upload to the sink and one
// download from the source through the host's TCP stack, then releases the tunnel.
TunnelFigures bench_kernel_tunnel(const DeviceFacts& d, std::size_t bytes, pid_t sim) {
    auto stream = test_support::open_sim_proxy_stream(d.device_id);
    auto info = exchange(*stream);
    auto mtu = *ValidatedMtu::create(info.mtu);
    auto [handle, shutdown] = TunnelHandle::create(d.udid, info, std::nullopt);
    // Creates the TUN interface with the client address from the exchange and the validated MTU.
    auto device = tun::KernelTunDevice::create(rt::executor(), info.client_address, mtu);
    if (!device) throw std::runtime_error(device.error().to_string());
    std::promise<void> ended;
    // The completion handler prints a forwarding error and sets `ended` whatever the outcome;
    // `ended` is a local captured by reference, so this function waits on it before returning.
    asio::co_spawn(rt::executor(), forward_packets_inner(std::move(stream), std::move(*device), std::move(shutdown), mtu),
                   [&ended](std::exception_ptr, Result<void, TunnelError> r) {
                       if (!r) std::fprintf(stderr, "forwarding ended: %s\n", r.error().to_string().c_str());
                       ended.set_value();
                   });
    TunnelFigures f;

    // Host → device: into the sink, which answers with the count and CRC-32 of what it got.
    std::vector<std::uint8_t> chunk(1 << 20);
    // A fixed pattern that also shifts every 4096 bytes. Example: byte 4097 is (4097 × 131 + 1)
    // mod 256 = 132.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    std::uint32_t crc = 0;
    // The expected CRC-32 is computed before the clock starts, over exactly `bytes` bytes: full
    // chunks, then a shorter last one. Example: 256 MB is 244 chunks of 1,048,576 and a last one
    // of 147,456 bytes.
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        crc = bench::crc32_update(crc, chunk.data(), std::min(chunk.size(), bytes - sent));
    }
    int fd = connect_tcp(info.server_address, d.sink);
    auto start = Clock::now();
    CpuShare to_device_cpu(sim);
    for (std::size_t sent = 0; sent < bytes;) {
        ssize_t w = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        // A send error or the 60 s timeout ends the upload early.
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    // Zeroed, and reads keep one byte free, so the reply stays a terminated string for the
    // comparison below.
    char reply[64] = {};
    std::size_t got = 0;
    for (ssize_t r; got < sizeof reply - 1 && (r = ::recv(fd, reply + got, sizeof reply - 1 - got, 0)) > 0;) got += r;
    // The time includes waiting for the sink's reply, so the rate covers delivery to the sink, not
    // just handing bytes to the host's socket.
    f.to_device = mb_per_s(bytes, seconds_since(start));
    f.to_device_cpu = to_device_cpu.report();
    ::close(fd);
    char expected[64];
    // The sink's reply is expected as "<count> <8 hex digits>\n".
    std::snprintf(expected, sizeof expected, "%zu %08x\n", bytes, crc);
    f.to_device_ok = std::string(reply) == expected;

    // Device → host: from the source, every block checked.
    const auto base = bench::source_base(1);
    fd = connect_tcp(info.server_address, d.source);
    start = Clock::now();
    CpuShare to_host_cpu(sim);
    std::string request = std::to_string(bytes) + " 1\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t received = 0;
    bool ok = true;
    // Reads until the source closes or the 60 s timeout hits, comparing each byte with its offset
    // in the source stream.
    for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        for (ssize_t i = 0; i < r; ++i) {
            ok &= buf[i] == bench::source_byte(base, received + static_cast<std::size_t>(i));
        }
        received += static_cast<std::size_t>(r);
    }
    f.to_host = mb_per_s(received, seconds_since(start));
    f.to_host_cpu = to_host_cpu.report();
    // Needs every byte right and the full count; a short stream fails even if what came was right.
    f.to_host_ok = ok && received == bytes;
    ::close(fd);

    { auto released = std::move(handle); }
    ended.get_future().wait();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Without the capability there is nothing to measure, and the exit status is 1.
    if (!test_support::have_net_admin()) {
        std::fprintf(stderr, "kernel_tunnel_bench needs CAP_NET_ADMIN and /dev/net/tun\n");
        return 1;
    }
    // The argument is in decimal megabytes: 256 gives 256,000,000 bytes per transfer.
    const std::size_t bytes = (argc > 1 ? std::stoull(argv[1]) : 256) * 1'000'000;
    // A simulator process with one device whose cdtunnel settings are given inline; the device's
    // facts are then read back from its JSON description.
    test_support::SimProcess sim(nlohmann::json::parse(R"({"devices":[{"cdtunnel":{"direct_port":49999}}]})"));
    sim.use_as_usbmuxd();
    const auto& dev = sim.device();
    const auto& facts = dev.at("cdtunnel");
    const auto& services = facts.at("services");
    DeviceFacts d{dev.at("device_id").get<std::uint32_t>(), dev.at("udid").get<std::string>(),
                  facts.at("server_address").get<std::string>(), facts.at("client_address").get<std::string>(),
                  services.at("sink").get<std::uint16_t>(), services.at("source").get<std::uint16_t>(),
                  services.at("udp").get<std::uint16_t>()};

    // The simulator's pid, for CpuShare's per-process CPU figures.
    const pid_t sim_pid = sim.info().at("pid").get<pid_t>();
    std::printf("kernel tunnel benchmark: %zu MB per transfer, MTU %u, %zu runtime threads\n", bytes / 1'000'000,
                facts.at("mtu").get<unsigned>(), rt::worker_count());
    // The pump-alone run goes first; each run opens its own proxy stream to the same device.
    auto pump = bench_pump_alone(d, bytes, sim_pid);
    auto tunnel = bench_kernel_tunnel(d, bytes, sim_pid);
    // Prints the rate and its note on one line and the CPU shares on the next, under the 40-column
    // label.
    auto line = [](const char* what, double rate, const std::string& note, const std::string& cpu) {
        std::printf("%-40s %7.1f MB/s  %s\n%-40s %s\n", what, rate, note.c_str(), "", cpu.c_str());
    };
    line("kernel tunnel, host -> device (TCP)", tunnel.to_device,
         tunnel.to_device_ok ? "(sink's count and CRC-32 match)" : "(MISMATCH)", tunnel.to_device_cpu);
    line("kernel tunnel, device -> host (TCP)", tunnel.to_host,
         tunnel.to_host_ok ? "(every byte checked)" : "(MISMATCH)", tunnel.to_host_cpu);
    char note[96];
    // The share of written payload bytes the service counted, or 0 when nothing was written.
    std::snprintf(note, sizeof note, "(%.0f%% of it reached the service's socket)",
                  pump.payload_written ? 100.0 * pump.delivered / pump.payload_written : 0.0);
    line("simulator's pump alone, host -> device", pump.to_device, note, pump.to_device_cpu);
    std::snprintf(note, sizeof note, "(%zu MB received)", pump.flooded / 1'000'000);
    line("simulator's pump alone, device -> host", pump.to_host, note, pump.to_host_cpu);
    // The ratio is printed only when both pump rates are positive, since either is 0 after a step
    // that measured nothing.
    if (pump.to_device > 0 && pump.to_host > 0) {
        std::printf("tunnel / pump alone: host -> device %.2f, device -> host %.2f\n", tunnel.to_device / pump.to_device,
                    tunnel.to_host / pump.to_host);
    }
    return 0;
}
