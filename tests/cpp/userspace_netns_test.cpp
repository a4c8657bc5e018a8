// The userspace tunnel end to end against the Linux TCP/IP stack of a network namespace
// playing the device (no usbmuxd): the proxy, the stack loop, the packet path and release.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "rt/block_on.h"
#include "support/sim_process.h"
#include "tunnel/tun/userspace.h"
#include "tunnel/tun/userspace/local_listener.h"
#include "tunnel/tun/userspace/lwip_device.h"
#include "tunnel/tun/userspace/lwip_socket.h"
#include "tunnel/tun/userspace/stack_loop.h"
#include "userspace_log_capture.h"
#include "userspace_netns_device.h"
#include "userspace_test_client.h"

extern "C" {
#include "tcp_msl.h"
}

using namespace std::chrono_literals;
using namespace quorvex;
using namespace quorvex::tunnel;
using test_support::LocalClient;
using test_support::NetnsDevice;
using test_support::UserspaceLogs;

namespace {

userspace::LwipCensus census() {
    return rt::block_on(asio::co_spawn(
        userspace::lwip_strand(), []() -> asio::awaitable<userspace::LwipCensus> { co_return userspace::lwip_census(); },
        asio::use_awaitable));
}

// Waits until the stack holds nothing more than `expected`.
bool census_back_to(const userspace::LwipCensus& expected, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = census();
        if (now.interfaces == expected.interfaces && now.tcp_connections == expected.tcp_connections) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool refuses_connections(std::uint16_t port, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        LocalClient c(port, 1s);
        if (!c.connected()) return c.connect_errno() == ECONNREFUSED;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::array<std::uint8_t, 8> le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// Sends `total` pattern bytes to the sink; the number of bytes that arrived wrong, or nothing.
std::optional<std::uint64_t> send_to_sink(LocalClient& c, std::uint64_t total) {
    auto header = le64(total);
    if (!c.send_all(header.data(), header.size())) return std::nullopt;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t off = 0; off < total;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
        for (std::size_t i = 0; i < n; ++i) buf[i] = test_support::pattern_byte(off + i);
        if (!c.send_all(buf.data(), n)) return std::nullopt;
        off += n;
    }
    auto answer = c.read_exact(8);
    if (!answer) return std::nullopt;
    std::uint64_t wrong = 0;
    for (int i = 7; i >= 0; --i) wrong = (wrong << 8) | (*answer)[i];
    return wrong;
}

// Reads `total` pattern bytes; the number that arrived wrong, or nothing if cut short.
std::optional<std::uint64_t> read_pattern(LocalClient& c, std::uint64_t total) {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t off = 0, wrong = 0;
    while (off < total) {
        ssize_t r = ::recv(c.fd(), buf.data(), std::min<std::uint64_t>(buf.size(), total - off), 0);
        if (r <= 0) return std::nullopt;
        for (ssize_t i = 0; i < r; ++i) wrong += buf[static_cast<std::size_t>(i)] != test_support::pattern_byte(off + i);
        off += static_cast<std::uint64_t>(r);
    }
    return wrong;
}

// Asks the source for `total` bytes; the number that arrived wrong, or nothing if cut short.
std::optional<std::uint64_t> read_from_source(LocalClient& c, std::uint64_t total) {
    auto header = le64(total);
    if (!c.send_all(header.data(), header.size())) return std::nullopt;
    return read_pattern(c, total);
}

asio::awaitable<unsigned long> exchange_segment_lifetime(unsigned long ms) {
    co_return std::exchange(quorvex_tcp_msl_ms, ms);
}

// Shortens how long the stack keeps a connection in TimeWait (twice this) for one test.
class SegmentLifetime {
public:
    explicit SegmentLifetime(std::chrono::milliseconds msl) : saved_(exchange(static_cast<unsigned long>(msl.count()))) {}
    SegmentLifetime(const SegmentLifetime&) = delete;
    ~SegmentLifetime() { exchange(saved_); }

private:
    static unsigned long exchange(unsigned long ms) {
        return rt::block_on(asio::co_spawn(userspace::lwip_strand(), exchange_segment_lifetime(ms), asio::use_awaitable));
    }
    unsigned long saved_;
};

// Asks the answer service for `total` bytes after `delay`.
bool ask_for_answer(LocalClient& c, std::uint64_t total, std::chrono::milliseconds delay) {
    auto count = le64(total);
    auto wait = le64(static_cast<std::uint64_t>(delay.count()));
    return c.send_all(count.data(), count.size()) && c.send_all(wait.data(), wait.size());
}

class UserspaceNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN";
        // Tunnels of earlier tests stop asynchronously: start from a stack that holds nothing.
        for (int i = 0; i < 500 && (census().interfaces != 0 || census().tcp_connections != 0); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        baseline_ = census();
        device_ = std::make_unique<NetnsDevice>(kMtu);
        auto started = rt::block_on(UserspaceTunDevice::start_validated(device_->take_stream(), kClient, *ValidatedMtu::create(kMtu)));
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        tunnel_ = std::move(started->device);
        port_ = started->port;
    }

    LocalClient open(std::uint16_t device_port) {
        LocalClient c(port_);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send_preamble(device_->device_address(), device_port));
        return c;
    }
    LocalClient echoing(std::string_view probe = "ping") {
        LocalClient c = open(NetnsDevice::kEchoPort);
        EXPECT_TRUE(c.send_all(probe));
        EXPECT_EQ(c.read_text(probe.size()), std::optional<std::string>(probe));
        return c;
    }

    static constexpr std::uint16_t kMtu = 1500;
    static constexpr const char* kClient = NetnsDevice::kClientAddress;
    userspace::LwipCensus baseline_;
    std::unique_ptr<NetnsDevice> device_;
    std::unique_ptr<UserspaceTunDevice> tunnel_;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(UserspaceNetns, EchoesThroughTheProxy) {
    LocalClient c = open(NetnsDevice::kEchoPort);
    ASSERT_TRUE(c.send_all("hello"));
    EXPECT_EQ(c.read_text(5), std::optional<std::string>("hello"));
    std::string many(300000, '\0');
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<char>(test_support::pattern_byte(i));
    ASSERT_TRUE(c.send_all(many));
    EXPECT_EQ(c.read_text(many.size()), std::optional<std::string>(many));
}

TEST_F(UserspaceNetns, ConnectionsTakeConsecutiveLocalPortsFromARandomStart) {
    LocalClient a = echoing("a");
    LocalClient b = echoing("b");
    auto ports = device_->peer_ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_GE(ports[0], userspace::kFirstLocalPort);
    EXPECT_EQ(ports[1], ports[0] == userspace::kLastLocalPort ? userspace::kFirstLocalPort : ports[0] + 1);

    // Tunnels reopened to the same device start elsewhere in the range (three equal starts
    // would be a one in 25536^2 chance).
    std::set<std::uint16_t> first_ports{ports[0]};
    for (int reopened = 0; reopened < 2; ++reopened) {
        NetnsDevice other(kMtu);
        auto started = rt::block_on(UserspaceTunDevice::start_validated(other.take_stream(), kClient, *ValidatedMtu::create(kMtu)));
        ASSERT_TRUE(started.has_value());
        LocalClient c(started->port);
        ASSERT_TRUE(c.send_preamble(other.device_address(), NetnsDevice::kEchoPort));
        ASSERT_TRUE(c.send_all("x"));
        ASSERT_EQ(c.read_text(1), std::optional<std::string>("x"));
        first_ports.insert(other.peer_ports().at(0));
    }
    EXPECT_GT(first_ports.size(), 1u);
}

TEST_F(UserspaceNetns, ClosingTheTunnelResetsItsConnectionsOnTheDevice) {
    // Without the resets the device would keep these connections open, and a tunnel reopened
    // within their lifetime could collide with them.
    LocalClient a = echoing("a");
    LocalClient b = echoing("b");
    tunnel_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (device_->echo_ends().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(device_->echo_ends(), (std::vector<NetnsDevice::EchoEnd>{NetnsDevice::EchoEnd::Reset, NetnsDevice::EchoEnd::Reset}));
    EXPECT_TRUE(census_back_to(baseline_));
}

TEST_F(UserspaceNetns, AnswersInTwoPiecesComeThroughWithoutAcknowledgementStalls) {
    // Requests go in two bytes a moment apart, answers come in two pieces a moment apart. Under
    // Nagle, each second piece waits until the first is acknowledged: the device's (it is the
    // device's own choice), and the stack's or the proxy's if they used it too, against the
    // device's or the client's delayed acknowledgement (40 ms). An acknowledgement the stack
    // holds back for a second segment that does not come leaves at its next fast timer (0 to
    // 250 ms later). Any of these shows in every exchange; the median leaves room for a loaded
    // machine's hiccups.
    constexpr int kExchanges = 15;
    LocalClient c = open(NetnsDevice::kTwoPiecePort);
    std::vector<std::chrono::steady_clock::duration> times;
    for (int i = 0; i < kExchanges; ++i) {
        const char value = static_cast<char>('a' + i);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.send_all("?"));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(c.send_all(std::string(1, value)));
        ASSERT_EQ(c.read_text(2 * NetnsDevice::kPieceSize),
                  std::optional<std::string>(std::string(2 * NetnsDevice::kPieceSize, value)));
        times.push_back(std::chrono::steady_clock::now() - start);
    }
    std::nth_element(times.begin(), times.begin() + kExchanges / 2, times.end());
    EXPECT_LT(times[kExchanges / 2], 30ms);  // 2 × 5 ms apart, and the way there and back
}

TEST_F(UserspaceNetns, ClientEndOfStreamReachesTheDeviceAfterEveryQueuedByte) {
    constexpr std::uint64_t kSent = 5'000'000;
    {
        LocalClient up = open(NetnsDevice::kSinkPort);
        auto header = le64(kSent + 1);  // one byte more than will come: the sink sees our FIN early
        ASSERT_TRUE(up.send_all(header.data(), header.size()));
        std::vector<std::uint8_t> buf(kSent);
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = test_support::pattern_byte(i);
        ASSERT_TRUE(up.send_all(buf.data(), buf.size()));
        up.shutdown_write();
        EXPECT_NE(up.next_event(), LocalClient::End::Data);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (device_->sink_outcomes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    auto outcomes = device_->sink_outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].received, kSent);
    EXPECT_EQ(outcomes[0].wrong, 0u);
}

TEST_F(UserspaceNetns, MovesTwentyMegabytesEachWayIntact) {
    constexpr std::uint64_t kTotal = 20ull * 1000 * 1000;
    LocalClient up = open(NetnsDevice::kSinkPort);
    up.set_recv_timeout(60s);
    EXPECT_EQ(send_to_sink(up, kTotal), std::optional<std::uint64_t>(0));
    LocalClient down = open(NetnsDevice::kSourcePort);
    down.set_recv_timeout(60s);
    EXPECT_EQ(read_from_source(down, kTotal), std::optional<std::uint64_t>(0));
}

TEST_F(UserspaceNetns, SixtyFourConnectionsAtOnceAndTheNextIsRefused) {
    UserspaceLogs logs;
    std::vector<LocalClient> clients;
    for (std::size_t i = 0; i < userspace::kMaxProxyConnections; ++i) clients.push_back(echoing("c" + std::to_string(i)));
    LocalClient extra(port_, 3s);
    ASSERT_TRUE(extra.connected());
    EXPECT_EQ(extra.next_event(), LocalClient::End::Eof);
    EXPECT_TRUE(logs.wait_for(": proxy limit reached"));
    // All 64 still work, at the same time.
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].send_all("again" + std::to_string(i)));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::string expected = "again" + std::to_string(i);
        EXPECT_EQ(clients[i].read_text(expected.size()), std::optional<std::string>(expected));
    }
    clients.clear();
    EXPECT_TRUE(census_back_to({baseline_.interfaces + 1, baseline_.tcp_connections}));
}

TEST_F(UserspaceNetns, UnreachableDestinationsResetTheLocalConnectionWithoutAByte) {
    // A reset, not an end of stream: that would read as a service that answered nothing.
    UserspaceLogs logs;
    LocalClient closed_port = open(NetnsDevice::kClosedPort);
    EXPECT_EQ(closed_port.next_event(), LocalClient::End::Reset);
    EXPECT_TRUE(logs.wait_for("userspace: connection aborted before established"));

    LocalClient port_zero = open(0);
    EXPECT_EQ(port_zero.next_event(), LocalClient::End::Reset);
    LocalClient unspecified(port_);
    ASSERT_TRUE(unspecified.send_preamble(userspace::Ipv6Bytes{}, NetnsDevice::kEchoPort));
    EXPECT_EQ(unspecified.next_event(), LocalClient::End::Reset);
    EXPECT_EQ(logs.count("userspace: stack connect to [::]:7 failed: "), 1u);
    EXPECT_TRUE(logs.wait_for("failed: destination is unaddressable"));
    // The tunnel is unharmed.
    echoing();
}

TEST_F(UserspaceNetns, ConnectionsWithoutAnswerAreGivenUpAfterThirtySeconds) {
    // Both wait at once, so the limit is paid once: an open connection whose device stops
    // answering, and a connection to an address nobody answers for (the device's stack does not
    // forward), which must never count as opened.
    UserspaceLogs logs;
    LocalClient open_conn = echoing();
    open_conn.set_recv_timeout(60s);
    auto nobody = device_->device_address();
    nobody[15] ^= 0x01;
    LocalClient unanswered(port_, 60s);
    ASSERT_TRUE(unanswered.connected());
    ASSERT_TRUE(unanswered.send_preamble(nobody, NetnsDevice::kEchoPort));
    auto started = std::chrono::steady_clock::now();
    auto waited = [started] { return std::chrono::steady_clock::now() - started; };
    auto unanswered_end = std::async(std::launch::async, [&] {
        auto end = unanswered.next_event();
        return std::pair(end, waited());
    });
    device_->go_silent();
    EXPECT_EQ(open_conn.next_event(), LocalClient::End::Reset);  // cut short, not complete
    EXPECT_GE(waited(), 28s);  // silence began with the echo, a little before `started`
    EXPECT_LT(waited(), 45s);

    auto [end, after] = unanswered_end.get();
    EXPECT_EQ(end, LocalClient::End::Reset);
    EXPECT_GE(after, 29s);
    EXPECT_LT(after, 45s);
    EXPECT_EQ(logs.count("userspace: socket aborted after 30000 ms without an answer from the device"), 2u);
    EXPECT_TRUE(logs.wait_for("userspace: connection aborted before established"));
}

TEST_F(UserspaceNetns, LocalClientLeavingMidTransferLeavesTheRestAlone) {
    LocalClient other = echoing();
    {
        LocalClient down = open(NetnsDevice::kSourcePort);
        auto header = le64(500ull * 1000 * 1000);
        ASSERT_TRUE(down.send_all(header.data(), header.size()));
        ASSERT_TRUE(down.read_exact(1000000).has_value());
    }  // gone with most of the data still coming
    {
        LocalClient up = open(NetnsDevice::kSinkPort);
        auto header = le64(500ull * 1000 * 1000);
        ASSERT_TRUE(up.send_all(header.data(), header.size()));
        std::vector<std::uint8_t> some(1000000, 1);
        ASSERT_TRUE(up.send_all(some.data(), some.size()));
    }
    ASSERT_TRUE(other.send_all("still here"));
    EXPECT_EQ(other.read_text(10), std::optional<std::string>("still here"));
    other.close();
    // Both device-side connections are closed and removed.
    EXPECT_TRUE(census_back_to({baseline_.interfaces + 1, baseline_.tcp_connections}, 10s));
}

TEST_F(UserspaceNetns, DeviceClosingTheStreamEndsTheTunnel) {
    UserspaceLogs logs;
    LocalClient c = echoing();
    auto closed = std::chrono::steady_clock::now();
    device_->close_stream();
    EXPECT_TRUE(logs.wait_for("userspace: iOS packet reader exited"));
    // Everything winds down at once, and open connections are reset: their transfers were cut short.
    c.set_recv_timeout(10s);
    EXPECT_EQ(c.next_event(), LocalClient::End::Reset);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
    // Reading finds the end of stream, or a write (an acknowledgement) finds the stream gone first.
    EXPECT_TRUE(logs.wait_for("userspace: packet path ended: IO error: "));
    EXPECT_TRUE(tunnel_->path_end()->ended());
    EXPECT_TRUE(logs.wait_for("userspace: iOS packet writer exited"));
    EXPECT_TRUE(logs.wait_for("userspace: stack loop exited"));
    EXPECT_TRUE(logs.wait_for("userspace: local listener exited"));
    EXPECT_TRUE(refuses_connections(port_));
    EXPECT_TRUE(census_back_to(baseline_));
    tunnel_.reset();  // harmless after the path has ended
}

TEST_F(UserspaceNetns, ReleasingTheDeviceFreesEverything) {
    LocalClient a = echoing();
    LocalClient b = open(NetnsDevice::kSourcePort);
    auto header = le64(1ull << 40);
    ASSERT_TRUE(b.send_all(header.data(), header.size()));
    ASSERT_TRUE(b.read_exact(100000).has_value());
    EXPECT_EQ(census().interfaces, baseline_.interfaces + 1);

    auto start = std::chrono::steady_clock::now();
    tunnel_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);  // no waiting

    EXPECT_NE(a.next_event(), LocalClient::End::Data);
    std::vector<std::uint8_t> drain(1 << 20);
    while (::recv(b.fd(), drain.data(), drain.size(), 0) > 0) {
    }
    EXPECT_TRUE(refuses_connections(port_));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!device_->host_closed_stream() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(device_->host_closed_stream());
    EXPECT_TRUE(census_back_to(baseline_));
}

TEST(UserspaceNetnsPair, TwoTunnelsSideBySide) {
    if (!test_support::have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN";
    const auto baseline = census();
    // Different addresses, and two tunnels with the very same addresses (distinct devices).
    struct Spec {
        const char* device;
        const char* client;
    };
    const Spec specs[] = {{"fd00:5155::1", "fd00:5155::2"}, {"fd00:7777::1", "fd00:7777::2"}, {"fd00:5155::1", "fd00:5155::2"}};
    std::vector<std::unique_ptr<NetnsDevice>> devices;
    std::vector<StartedUserspaceTun> tunnels;
    for (const Spec& s : specs) {
        devices.push_back(std::make_unique<NetnsDevice>(1500, s.device));
        auto started = rt::block_on(UserspaceTunDevice::start_validated(devices.back()->take_stream(), s.client, *ValidatedMtu::create(1500)));
        ASSERT_TRUE(started.has_value());
        tunnels.push_back(std::move(*started));
    }
    EXPECT_EQ(census().interfaces, baseline.interfaces + 3);
    std::vector<LocalClient> clients;
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            LocalClient c(tunnels[i].port);
            ASSERT_TRUE(c.send_preamble(devices[i]->device_address(), NetnsDevice::kEchoPort));
            clients.push_back(std::move(c));
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].send_all("tunnel" + std::to_string(i)));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::string expected = "tunnel" + std::to_string(i);
        EXPECT_EQ(clients[i].read_text(expected.size()), std::optional<std::string>(expected));
    }
    // Dropping one tunnel leaves the others running, the twin with the same addresses included.
    tunnels[0].device.reset();
    EXPECT_NE(clients[0].next_event(), LocalClient::End::Data);
    for (std::size_t i : {1u, 2u, 4u, 5u}) {
        ASSERT_TRUE(clients[i].send_all("more"));
        EXPECT_EQ(clients[i].read_text(4), std::optional<std::string>("more"));
    }
    clients.clear();
    tunnels.clear();
    EXPECT_TRUE(census_back_to(baseline));
}

TEST_F(UserspaceNetns, AConnectionTheStackFreesInTimeWaitIsNeverTouchedAgain) {
    // Our FIN goes first (the client finishes), then the device answers and closes while the
    // client does not read: the connection reaches TimeWait with part of the answer still in the
    // stack on its way to the client, and the stack frees it on its own timer meanwhile.
    // Whatever still held it would touch freed memory from then on (lwIP's own checks or the
    // sanitizer build report that).
    SegmentLifetime short_lifetime(250ms);
    // How much the path holds for a client that does not read: the proxy's local socket, the
    // connection's queue and the stack's window (the socket's buffers are sized by the kernel).
    std::uint64_t path_holds = 0;
    {
        LocalClient probe(port_, 10s, 4096);
        ASSERT_TRUE(probe.send_preamble(device_->device_address(), NetnsDevice::kAnswerPort));
        ASSERT_TRUE(ask_for_answer(probe, 1ull << 30, 0ms));
        for (std::uint64_t last = ~0ull; last != device_->answer_written();) {
            last = device_->answer_written();
            std::this_thread::sleep_for(500ms);
        }
        path_holds = device_->answer_written();
    }
    std::this_thread::sleep_for(300ms);  // the probe's connection is reset and gone meanwhile
    ASSERT_GT(path_holds, 2 * userspace::kSocketSendBuffer);
    // Most of a window short of all of it (the kernel sizes the local socket a little
    // differently each time): the device's FIN gets in, and the rest of the answer waits in
    // the stack behind the local socket and the queue.
    const std::uint64_t answer = path_holds - userspace::kSocketSendBuffer * 3 / 4;
    LocalClient c(port_, 10s, 4096);
    ASSERT_TRUE(c.send_preamble(device_->device_address(), NetnsDevice::kAnswerPort));
    ASSERT_TRUE(ask_for_answer(c, answer, 0ms));
    c.shutdown_write();
    for (int i = 0; i < 100 && device_->answers_started() < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(device_->answers_started(), 2u);
    auto device_finished = [&] {
        for (int i = 0; i < 40 && device_->answer_written() < answer; ++i) std::this_thread::sleep_for(50ms);
        return device_->answer_written() == answer;
    };
    std::vector<std::uint8_t> got;
    if (!device_finished()) {
        // The local socket took less than it did before: read what the device could not send.
        auto some = c.read_exact(answer - device_->answer_written());
        ASSERT_TRUE(some.has_value());
        got = std::move(*some);
        ASSERT_TRUE(device_finished());
    }
    // TimeWait ends after twice the segment lifetime, on the stack's half-second timer.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(census_back_to({baseline_.interfaces + 1, baseline_.tcp_connections}));
    auto rest = c.read_exact(answer - got.size());
    ASSERT_TRUE(rest.has_value());
    got.insert(got.end(), rest->begin(), rest->end());
    std::uint64_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != test_support::pattern_byte(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(c.next_event(), LocalClient::End::Eof);
    c.close();
    for (int i = 0; i < 3; ++i) echoing("again" + std::to_string(i));
    EXPECT_TRUE(census_back_to({baseline_.interfaces + 1, baseline_.tcp_connections}));
}

TEST_F(UserspaceNetns, ADeviceThatAnswersLongAfterTheClientFinishedIsWaitedFor) {
    // After the client's end of stream the device owes nothing until it answers; a device that
    // takes longer than the silence limit is still there (it answers probes) and is waited for.
    constexpr auto kLate = userspace::kSocketTimeout + 6s;
    LocalClient c = open(NetnsDevice::kAnswerPort);
    c.set_recv_timeout(kLate + 30s);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask_for_answer(c, 1000, kLate));
    c.shutdown_write();
    EXPECT_EQ(read_pattern(c, 1000), std::optional<std::uint64_t>(0));
    EXPECT_EQ(c.next_event(), LocalClient::End::Eof);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLate);
}

TEST_F(UserspaceNetns, ClientsGoneWhileTheirBytesWaitForADeviceThatDoesNotReadGiveTheirPlacesBack) {
    // Every place is taken by a client that wrote to a service that stopped reading until its
    // writes blocked, then closed its socket: the kernel keeps that socket (an orphan) with the
    // bytes, and its end of stream, stuck behind them. Such a client has finished; once its
    // bytes have made no progress for the time limit, the device side is reset and the place
    // comes back.
    std::vector<LocalClient> clients;
    for (std::size_t i = 0; i < userspace::kMaxProxyConnections; ++i) {
        LocalClient c(port_, 10s, 16384);
        ASSERT_TRUE(c.send_preamble(device_->device_address(), NetnsDevice::kStallPort));
        clients.push_back(std::move(c));
    }
    // Until no client's write finds room any more: the proxy, the stack and the device hold no more.
    std::vector<std::uint8_t> block(65536, 0x5a);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        bool moved = false;
        for (LocalClient& c : clients) {
            while (::send(c.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) moved = true;
        }
        if (!moved) break;
        std::this_thread::sleep_for(300ms);
    }
    const auto closed = std::chrono::steady_clock::now();
    clients.clear();
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - closed < userspace::kSocketTimeout + 15s) {
        std::this_thread::sleep_for(500ms);
        LocalClient c(port_, 2s);
        served = c.send_preamble(device_->device_address(), NetnsDevice::kEchoPort) && c.send_all("x") &&
                 c.read_text(1) == std::optional<std::string>("x");
    }
    EXPECT_TRUE(served);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, userspace::kSocketTimeout + 5s);
}
