// Kernel-mode tunnels against the simulated device: the parameter exchange over a usbmuxd
// Connect, a kernel TUN interface, the forwarding loop, and the host's own TCP stack reaching
// the Linux kernel in the device's namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "mux/client.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "support/pattern_transfer.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "tunnel/forward.h"
#include "tunnel/handshake.h"
#include "tunnel/manager.h"
#include "tunnel/tun/kernel.h"
#include "tunnel_test_support.h"

namespace quorvex::tunnel {
namespace {

using test_support::have_net_admin;
using test_support::SimProcess;
using test_support::StreamRef;

using test_support::kSimDirectPort;
// Limit for the parameter exchange when a whole tunnel is started; the misbehaviour test passes
// 1000 ms instead, which is why its timeout texts read "after 1000 ms".
constexpr auto kExchangeLimit = std::chrono::milliseconds(5000);

// The CoreDeviceProxy stream of simulated device `index`.
BoxedStream open_proxy_stream(const SimProcess& sim, std::size_t index) {
    // The simulator reports each device's `device_id`, and the proxy stream is opened by that
    // number; `at` throws if the simulator did not report the field.
    return test_support::open_sim_proxy_stream(sim.device(index).at("device_id").get<std::uint32_t>());
}

// Runs the exchange coroutine to completion on the calling thread, so plain test code can read a
// finished Result.
Result<TunnelInfo, TunnelError> exchange(ServiceStreamTrait& stream, std::chrono::milliseconds limit) {
    return rt::block_on(exchange_tunnel_parameters(stream, limit));
}

// A removed interface frees its index, so `if_indextoname` then returns null and this reads false.
bool interface_exists(unsigned index) {
    char name[IF_NAMESIZE];
    return if_indextoname(index, name) != nullptr;
}

// Polls every 20 ms, so the default 10 s allows about 500 checks; the condition is checked at
// least once, even when the limit is zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A running kernel tunnel to a simulated device, as activation builds it: the handle keeps it
// alive, the forwarding task runs detached and reports its end through `ended`.
struct KernelTunnel {
    // Optional so a test can reset it; the shutdown counterpart goes to the forwarding loop, and
    // the last test shows that resetting the handle ends the loop.
    std::optional<TunnelHandle> handle;
    // Read before the device is moved into the forwarding task, so tests can still look the
    // interface up after the device object is out of reach.
    unsigned interface_index = 0;
    // Shared with the StreamRef that wraps the stream inside the forwarding task; tests read it
    // after the task ends to see that the stream was released.
    std::shared_ptr<std::atomic<bool>> stream_dropped = std::make_shared<std::atomic<bool>>(false);
    // Filled exactly once, by the completion handler of the spawned forwarding task.
    std::future<Result<void, TunnelError>> ended;

    // The steps run in this order: exchange parameters, validate the MTU, make the handle with its
    // shutdown counterpart, then create the TUN device at the client address. Exchange or device
    // failures throw std::runtime_error with the error text.
    static KernelTunnel start(BoxedStream stream, const std::string& udid) {
        auto info = exchange(*stream, kExchangeLimit);
        if (!info) throw std::runtime_error(info.error().to_string());
        // Dereferenced without a check, so this relies on the exchange having already rejected
        // unusable MTUs, as the 1000-byte case in the misbehaviour test shows it does.
        auto mtu = *ValidatedMtu::create(info->mtu);
        auto [handle, shutdown] = TunnelHandle::create(udid, *info, std::nullopt);
        auto device = tun::KernelTunDevice::create(rt::executor(), info->client_address, mtu);
        if (!device) throw std::runtime_error(device.error().to_string());
        KernelTunnel t;
        // Taken now, because the next steps move the device into the coroutine.
        t.interface_index = (*device)->index();
        t.handle.emplace(std::move(handle));
        // A shared_ptr because the completion handler must be copyable and outlives this function,
        // which returns as soon as the task is spawned.
        auto done = std::make_shared<std::promise<Result<void, TunnelError>>>();
        t.ended = done->get_future();
        // Detached on the runtime's executor: forwarding runs on runtime threads while the test
        // thread only waits on `ended`.
        asio::co_spawn(rt::executor(),
                       forward_packets_inner(std::make_unique<StreamRef>(std::move(stream), t.stream_dropped),
                                             std::move(*device), std::move(shutdown), mtu),
                       [done](std::exception_ptr e, Result<void, TunnelError> r) {
                           // An escaped exception becomes a protocol error, so `ended` gets a
                           // value on every path.
                           if (e) r = fail(TunnelError::protocol("forwarding aborted"));
                           done->set_value(std::move(r));
                       });
        return t;
    }
};

// A TCP connection through the host's stack with generous time limits, so a broken tunnel fails
// the test instead of hanging it.
int connect_tcp(const std::string& address, std::uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // Accepts IPv6 text only; unparsable text returns -1 before any socket is made.
    if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) return -1;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Thirty seconds per blocked send or receive, after which the call fails with an error instead
    // of waiting forever.
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // On failure errno still holds the connect error, which callers print with strerror.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Without privilege the open fails directly. As root the check runs in a forked child that drops
// to uid and gid 65534, and the child reports through its exit code, since gtest assertions there
// would not reach the parent.
TEST(KernelTunDevice, CreationWithoutPrivilegeIsAnIoError) {
    auto attempt = [] {
        asio::io_context io;
        return tun::KernelTunDevice::create(io.get_executor(), "fd00::2", *ValidatedMtu::create(1280));
    };
    if (!have_net_admin()) {
        auto r = attempt();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TunnelError::Kind::Io);
        return;
    }
    // As root: try again as an unprivileged user in a child process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because once the user id is dropped the process may no
        // longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto r = attempt();
        if (r) _exit(1);
        bool io_kind = r.error().kind == TunnelError::Kind::Io && r.error().io.kind == IoKind::PermissionDenied;
        // The exact text is part of the contract, not only the error kind.
        bool text = r.error().to_string() == "IO error: open /dev/net/tun: Permission denied";
        _exit(io_kind && text ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created anyway, 2: wrong error, 3: could not drop privileges";
}

TEST(KernelTunDevice, BadAddressTextIsAnIoError) {
    asio::io_context io;
    // An address that is not valid IPv6 is reported as an IO error naming the rejected text.
    auto r = tun::KernelTunDevice::create(io.get_executor(), "fd00::zz", *ValidatedMtu::create(1280));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "IO error: invalid IPv6 address: fd00::zz");
}

TEST(KernelTunDevice, InterfaceHasTheSettingsAndGoesWithTheDevice) {
    if (!have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    asio::io_context io;
    // 1400 differs from the usual defaults, so the MTU checks below show the value came from the
    // request.
    auto device = tun::KernelTunDevice::create(io.get_executor(), "fd7e:57a1:b2c3:1::2", *ValidatedMtu::create(1400));
    ASSERT_TRUE(device) << device.error().to_string();
    const auto name = (*device)->name();
    const auto index = (*device)->index();
    EXPECT_EQ(if_nametoindex(name.c_str()), index);

    int control = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    // `req` is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // NUL-terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(control, SIOCGIFMTU, &req), 0);
    EXPECT_EQ(req.ifr_mtu, 1400);
    ASSERT_EQ(ioctl(control, SIOCGIFFLAGS, &req), 0);
    EXPECT_TRUE(req.ifr_flags & IFF_UP);
    // Room for bursts of many connections: 32 MiB of packets at this MTU, not the default 500.
    ASSERT_EQ(ioctl(control, SIOCGIFTXQLEN, &req), 0);
    // Integer division: 33554432 / 1400 gives a queue of 23967 packets.
    EXPECT_EQ(req.ifr_qlen, 32 * 1024 * 1024 / 1400);
    ::close(control);

    bool found = false;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists every address of every interface; only IPv6 entries on this interface
        // are considered.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || name != a->ifa_name) continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        if (std::string(text) != "fd7e:57a1:b2c3:1::2") continue;
        auto* mask = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
        int prefix = 0;
        // The prefix length is the count of set bits in the netmask: a /64 has eight 0xff bytes,
        // so 8 × 8 = 64.
        for (int i = 0; i < 16; ++i) prefix += __builtin_popcount(mask[i]);
        EXPECT_EQ(prefix, 64);
        found = true;
    }
    freeifaddrs(list);
    EXPECT_TRUE(found);

    // Destroying the device removes the interface synchronously: the check follows at once, with
    // no waiting.
    device->reset();
    EXPECT_FALSE(interface_exists(index));
}

// Packets the interface has taken from us (the kernel counts them as received).
std::uint64_t tun_received_packets(const std::string& name) {
    // The kernel's counter of packets written into the TUN; if the file cannot be read, the count
    // stays 0.
    std::ifstream counter("/sys/class/net/" + name + "/statistics/rx_packets");
    std::uint64_t n = 0;
    counter >> n;
    return n;
}

// A bare IPv6 packet ("no next header") from fd7e:57a1:b2c3:2::1 to `destination`.
std::vector<std::uint8_t> packet_to(const char* destination) {
    // Header only, with a payload length of zero. Byte 0 carries version 6, next header 59 means
    // no next header, and the hop limit is 64. Source and destination sit at offsets 8 and 24.
    std::vector<std::uint8_t> p(kIpv6HeaderSize, 0);
    p[0] = 0x60;
    p[6] = 59;
    p[7] = 64;
    inet_pton(AF_INET6, "fd7e:57a1:b2c3:2::1", p.data() + 8);
    inet_pton(AF_INET6, destination, p.data() + 24);
    return p;
}

// The device cannot reach past the tunnel into the host's other networks.
TEST(KernelTunDevice, PacketsForAnyAddressButTheTunnelsAreDropped) {
    // Each write must succeed while the counter stays put, which shows filtering happens before
    // the kernel receives anything. The foreign set covers a neighbour in the same /64, a global
    // address, link-local multicast and loopback.
    if (!have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    auto device = tun::KernelTunDevice::create(rt::executor(), "fd7e:57a1:b2c3:2::2", *ValidatedMtu::create(1280));
    ASSERT_TRUE(device) << device.error().to_string();
    const std::string name = (*device)->name();
    const std::uint64_t before = tun_received_packets(name);
    for (const char* foreign : {"fd7e:57a1:b2c3:2::3", "2001:db8::1", "ff02::1", "::1"}) {
        auto packet = packet_to(foreign);
        EXPECT_TRUE(rt::block_on((*device)->write_packet(packet))) << foreign;
    }
    EXPECT_EQ(tun_received_packets(name), before);
    auto ours = packet_to("fd7e:57a1:b2c3:2::2");
    ASSERT_TRUE(rt::block_on((*device)->write_packet(ours)));
    // Exactly one more packet counted, so the single packet to the tunnel address passes.
    EXPECT_EQ(tun_received_packets(name), before + 1);
}

// Devices that misbehave in the exchange; none needs a namespace, so no privilege either.
TEST(KernelTunnel, SimulatedDeviceMisbehavioursFailTheExchange) {
    // Each case becomes one simulated device, and its position in the array is its device index in
    // the loop below.
    struct Case {
        const char* config;
        const char* error;  // prefix of the expected text
    } cases[] = {
        {R"({"behaviour": "silent"})", "protocol error: CDTunnel handshake timed out after 1000 ms"},
        {R"({"behaviour": "partial_header"})", "protocol error: CDTunnel handshake timed out after 1000 ms"},
        {R"({"behaviour": "bad_magic"})", "protocol error: invalid CDTunnel magic: [0, 0, 0, 0, 0, 0, 0, 0]"},
        {R"({"behaviour": "not_json"})", "protocol error: invalid CDTunnel JSON: "},
        {R"({"behaviour": "empty_body"})", "protocol error: invalid CDTunnel JSON: "},
        {R"({"behaviour": "missing_server_address"})", "protocol error: missing serverAddress"},
        {R"({"behaviour": "close_before_answer"})", "IO error: unexpected end of file"},
        {R"({"mtu": 1000, "network": false})",
         "protocol error: invalid clientParameters.mtu: protocol error: invalid tunnel MTU 1000: IPv6 requires at least "
         "1280 bytes"},
        {R"({"response": {"serverRSDPort": 0}, "network": false})",
         "protocol error: invalid serverRSDPort: expected integer in 1..=65535"},
        {R"({"rsd_port": 50123, "mtu": 1500, "network": false})", ""},
    };
    nlohmann::json config = {{"devices", nlohmann::json::array()}};
    for (const auto& c : cases) {
        auto device = nlohmann::json::parse(c.config);
        // Every device gets the same direct port, so only the configured behaviour differs between
        // cases.
        device["direct_port"] = kSimDirectPort;
        config["devices"].push_back({{"cdtunnel", device}});
    }
    SimProcess sim(config);
    sim.use_as_usbmuxd();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].config);
        auto stream = open_proxy_stream(sim, i);
        // The 1000 ms limit makes the silent and partial-header cases time out quickly.
        auto info = exchange(*stream, std::chrono::milliseconds(1000));
        // An empty expected text marks the one device that should succeed; its addresses come from
        // what the simulator reports, with port 50123 and MTU 1500 taken from the config.
        if (std::string(cases[i].error).empty()) {
            ASSERT_TRUE(info) << info.error().to_string();
            const auto& facts = sim.device(i).at("cdtunnel");
            EXPECT_EQ(*info, (TunnelInfo{facts.at("server_address").get<std::string>(), 50123,
                                         facts.at("client_address").get<std::string>(), 1500}));
        } else {
            ASSERT_FALSE(info);
            // A prefix match, because the parser's detail after the fixed wording is not pinned
            // down.
            EXPECT_TRUE(info.error().to_string().starts_with(cases[i].error)) << info.error().to_string();
        }
    }
}

TEST(KernelTunnel, ForwardingEndsWhenTheDeviceMisbehaves) {
    if (!have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    SimProcess sim(nlohmann::json::parse(R"({"devices": [
        {"cdtunnel": {"direct_port": 49999, "behaviour": "close_after_handshake"}},
        {"cdtunnel": {"direct_port": 49999, "behaviour": "ipv4_after_handshake"}}]})"));
    sim.use_as_usbmuxd();
    const char* expected[] = {"IO error: unexpected end of file", "protocol error: expected IPv6 packet, got version 4"};
    // Neither tunnel's handle is released before the wait: each loop must end on its own, with the
    // device's error.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i]);
        auto tunnel = KernelTunnel::start(open_proxy_stream(sim, i), sim.device(i).at("udid"));
        ASSERT_EQ(tunnel.ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto result = tunnel.ended.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), expected[i]);
        // The path ended on its own: the interface is gone, the handle still reads and drops harmlessly.
        EXPECT_TRUE(wait_until([&] { return !interface_exists(tunnel.interface_index); }));
        EXPECT_TRUE(tunnel.stream_dropped->load());
        EXPECT_EQ(tunnel.handle->udid, sim.device(i).at("udid").get<std::string>());
        tunnel.handle.reset();
    }
}

TEST(KernelTunnel, HostStackReachesTheDeviceAndReleaseRemovesTheInterface) {
    if (!have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    SimProcess sim(nlohmann::json::parse(R"({"devices":[{"cdtunnel":{"direct_port":49999}}]})"));
    sim.use_as_usbmuxd();
    const auto& facts = sim.device().at("cdtunnel");
    auto tunnel = KernelTunnel::start(open_proxy_stream(sim, 0), sim.device().at("udid"));
    ASSERT_EQ(tunnel.handle->info.server_address, facts.at("server_address").get<std::string>());
    // 16000 is what this simulated device offers when none is configured; it is far above the 1280
    // IPv6 minimum.
    ASSERT_EQ(tunnel.handle->info.mtu, 16000u);
    ASSERT_FALSE(tunnel.handle->userspace_port);
    ASSERT_TRUE(interface_exists(tunnel.interface_index));

    // 100 MB each way through the echo service, every byte checked.
    static constexpr std::size_t kTotal = 100'000'000;
    int fd = connect_tcp(tunnel.handle->info.server_address, facts.at("services").at("echo").get<std::uint16_t>());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto started = std::chrono::steady_clock::now();
    // Sending runs on its own thread: with one thread, unread echoed data would fill the buffers
    // and both ends would block. Shutting down the write side lets the echo service close its side
    // once all bytes are back.
    std::thread sender([fd] {
        test_support::send_pattern(fd, kTotal);
        ::shutdown(fd, SHUT_WR);
    });
    // Read to the end of stream: nothing may come after the echoed bytes.
    const auto received = test_support::receive_pattern(fd, kTotal + 1);
    sender.join();
    ::close(fd);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(received.bytes, kTotal);
    EXPECT_EQ(received.mismatched_reads, 0u);
    std::printf("echo of 100 MB through the kernel tunnel: %.1f s\n", seconds);

    // Releasing the handle stops the loop, closes the stream and removes the interface.
    EXPECT_EQ(tunnel.ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Dropping the handle triggers the shutdown counterpart given to the forwarding loop.
    tunnel.handle.reset();
    ASSERT_EQ(tunnel.ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = tunnel.ended.get();
    // A shutdown asked for by the host ends the loop successfully, unlike the device-caused
    // endings above.
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(wait_until([&] { return !interface_exists(tunnel.interface_index); }));
    // The stream may be dropped slightly after the future is fulfilled, so this is polled too.
    EXPECT_TRUE(wait_until([&] { return tunnel.stream_dropped->load(); }));
}

}  // namespace
}  // namespace quorvex::tunnel
