// Userspace tunnels to the simulated device: usbmuxd Connect, the CDTunnel exchange, the
// in-process stack and the local proxy, with no kernel interface on the host side.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <thread>

#include "mux/client.h"
#include "rt/block_on.h"
#include "support/pattern_transfer.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "tunnel/handshake.h"
#include "tunnel/manager.h"
#include "tunnel/tun/userspace.h"
#include "tunnel/tun/userspace/local_listener.h"
#include "tunnel/tun/userspace/lwip_device.h"
#include "tunnel_test_support.h"
#include "userspace_log_capture.h"
#include "userspace_test_client.h"

using namespace std::chrono_literals;
using namespace quorvex;
using namespace quorvex::tunnel;
using test_support::LocalClient;
using test_support::SimProcess;
using test_support::UserspaceLogs;

namespace {

// The device port that the tests treat as closed on the simulated device.
constexpr std::uint16_t kNothingListens = 1;

// Spawns the census read onto the lwIP strand and blocks the test thread until the value comes
// back.
userspace::LwipCensus census() {
    return rt::block_on(asio::co_spawn(
        userspace::lwip_strand(), []() -> asio::awaitable<userspace::LwipCensus> { co_return userspace::lwip_census(); },
        asio::use_awaitable));
}

// Polls every 10 ms. The condition is always evaluated at least once, and a false result after the
// deadline returns false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Compares only the interface and TCP connection counts, which the tests use to show that a tunnel
// left nothing behind in the stack.
bool same(const userspace::LwipCensus& a, const userspace::LwipCensus& b) {
    return a.interfaces == b.interfaces && a.tcp_connections == b.tcp_connections;
}

class UserspaceTunnel : public ::testing::Test {
protected:
    // One simulator process serves every test in the suite and is registered as the usbmuxd
    // endpoint. Without CAP_NET_ADMIN it is never created, and each SetUp skips before it touches
    // sim_.
    static void SetUpTestSuite() {
        if (!test_support::have_net_admin()) return;
        sim_ = new SimProcess(nlohmann::json::parse(R"({"devices":[{"cdtunnel":{"direct_port":49999}}]})"));
        sim_->use_as_usbmuxd();
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        if (!test_support::have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
        // Tunnels of earlier tests stop asynchronously: start from a stack that holds nothing.
        for (int i = 0; i < 500 && (census().interfaces != 0 || census().tcp_connections != 0); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        baseline_ = census();
        facts_ = sim_->device().at("cdtunnel");
        // The stream is shared so that StreamRef can report through stream_dropped_, which the
        // tests later read to learn whether the tunnel has let go of its stream.
        auto inner = std::shared_ptr<ServiceStreamTrait>(open_proxy_stream());
        // The CDTunnel parameter exchange runs before the stack starts, with a 5 s limit. Its MTU
        // is validated, and its client address becomes the stack interface's address.
        auto info = rt::block_on(exchange_tunnel_parameters(*inner, 5000ms));
        ASSERT_TRUE(info) << info.error().to_string();
        auto mtu = ValidatedMtu::create(info->mtu);
        ASSERT_TRUE(mtu);
        auto started = rt::block_on(UserspaceTunDevice::start_validated(
            std::make_unique<test_support::StreamRef>(inner, stream_dropped_), info->client_address, *mtu));
        ASSERT_TRUE(started) << started.error().to_string();
        // handle_ owns the running userspace device, and resetting it is how a test stops the
        // tunnel. Its userspace_port is the local proxy's port that port() returns.
        handle_.emplace(sim_->device().at("udid").get<std::string>(), *info,
                        TunnelRuntime(TunnelRuntime::Userspace{std::move(started->device)}), started->port);
        // Keeps the device's server address in binary form, because every preamble names it as the
        // destination.
        ASSERT_TRUE(inet_pton(AF_INET6, info->server_address.c_str(), device_address_.data()) == 1);
    }

    static BoxedStream open_proxy_stream() {
        return test_support::open_sim_proxy_stream(sim_->device().at("device_id").get<std::uint32_t>());
    }

    std::uint16_t port() const { return *handle_->userspace_port; }
    std::uint16_t service(const char* name) const { return facts_.at("services").at(name).get<std::uint16_t>(); }

    // Each connection starts with the preamble naming the device address and port. Failures are
    // recorded with EXPECT, so the caller still gets the client back.
    LocalClient open(std::uint16_t device_port) {
        LocalClient c(port());
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send_preamble(device_address_, device_port));
        return c;
    }
    // Confirms one echo round trip, so the returned client is known to reach the device's echo
    // service.
    LocalClient echoing(const std::string& probe) {
        LocalClient c = open(service("echo"));
        EXPECT_TRUE(c.send_all(probe));
        EXPECT_EQ(c.read_text(probe.size()), std::optional<std::string>(probe));
        return c;
    }

    static SimProcess* sim_;
    nlohmann::json facts_;
    userspace::LwipCensus baseline_;
    std::shared_ptr<std::atomic<bool>> stream_dropped_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<TunnelHandle> handle_;
    userspace::Ipv6Bytes device_address_{};
};

SimProcess* UserspaceTunnel::sim_ = nullptr;

}  // namespace

TEST_F(UserspaceTunnel, EchoesOneHundredMegabytesEachWayIntact) {
    LocalClient c = echoing("hello through lwIP");

    static constexpr std::size_t kTotal = 100'000'000;
    // 60 s covers the whole transfer. A separate sender thread writes while this thread reads,
    // because one thread doing both could block once the echo fills the buffers in both
    // directions.
    c.set_recv_timeout(60s);
    auto started = std::chrono::steady_clock::now();
    std::thread sender([fd = c.fd()] { test_support::send_pattern(fd, kTotal); });
    const auto received = test_support::receive_pattern(c.fd(), kTotal);
    sender.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(received.bytes, kTotal);
    EXPECT_EQ(received.mismatched_reads, 0u);
    std::printf("echo of 100 MB each way through the userspace tunnel: %.1f s\n", seconds);
}

TEST_F(UserspaceTunnel, SixtyFourConnectionsAtOnceAndTheNextIsRefused) {
    UserspaceLogs logs;
    std::vector<LocalClient> clients;
    // Fills the proxy up to kMaxProxyConnections, each one confirmed by an echo, so the next
    // connection is over the limit.
    for (std::size_t i = 0; i < userspace::kMaxProxyConnections; ++i) clients.push_back(echoing("c" + std::to_string(i)));
    LocalClient extra(port(), 3s);
    ASSERT_TRUE(extra.connected());
    // The over-limit connection is accepted and then closed, which the client sees as end of
    // stream within its 3 s time-out.
    EXPECT_EQ(extra.next_event(), LocalClient::End::Eof);
    EXPECT_TRUE(logs.wait_for(": proxy limit reached"));
    // Every earlier connection still echoes, showing that turning away the extra one did not
    // disturb them.
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].send_all("again" + std::to_string(i)));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::string expected = "again" + std::to_string(i);
        EXPECT_EQ(clients[i].read_text(expected.size()), std::optional<std::string>(expected));
    }
}

TEST_F(UserspaceTunnel, ClosedDevicePortClosesTheLocalConnectionWithoutAByte) {
    UserspaceLogs logs;
    LocalClient c = open(kNothingListens);
    ASSERT_TRUE(c.send_all("anyone?"));
    // Closed with the unread bytes still queued, so a reset is as good as end of stream.
    auto end = c.next_event();
    EXPECT_TRUE(end == LocalClient::End::Eof || end == LocalClient::End::Reset);
    EXPECT_TRUE(logs.wait_for("userspace: connection aborted before established"));
    // The proxy still serves new connections after a device port refused one.
    echoing("still fine");
}

TEST_F(UserspaceTunnel, ReleasingTheHandleStopsEverything) {
    LocalClient a = echoing("one");
    LocalClient b = echoing("two");
    // The tunnel adds exactly one interface to the stack.
    EXPECT_EQ(census().interfaces, baseline_.interfaces + 1);
    const std::uint16_t proxy_port = port();

    // Dropping the handle stops the tunnel. The checks below wait for both clients to lose their
    // data path, the listener to refuse connections, the stream to be dropped and the census to
    // return to baseline.
    handle_.reset();

    EXPECT_NE(a.next_event(), LocalClient::End::Data);
    EXPECT_NE(b.next_event(), LocalClient::End::Data);
    EXPECT_TRUE(eventually([&] {
        LocalClient c(proxy_port, 1s);
        // Only ECONNREFUSED counts, which means nothing listens on the port any more.
        return !c.connected() && c.connect_errno() == ECONNREFUSED;
    }));
    EXPECT_TRUE(eventually([&] { return stream_dropped_->load(); }));
    EXPECT_TRUE(eventually([&] { return same(census(), baseline_); }));
}

TEST_F(UserspaceTunnel, DeviceClosingTheStreamWindsThePathDown) {
    UserspaceLogs logs;
    LocalClient c = echoing("before");
    // A new CoreDeviceProxy connection takes the device over: the simulator closes ours.
    BoxedStream takeover = open_proxy_stream();
    // The reader's exit is awaited before the client's next read is checked.
    EXPECT_TRUE(logs.wait_for("userspace: iOS packet reader exited"));
    c.set_recv_timeout(10s);
    EXPECT_NE(c.next_event(), LocalClient::End::Data);
    EXPECT_TRUE(logs.wait_for("userspace: stack loop exited"));
    EXPECT_TRUE(logs.wait_for("userspace: local listener exited"));
    EXPECT_TRUE(eventually([&] { return stream_dropped_->load(); }));
    EXPECT_TRUE(eventually([&] { return same(census(), baseline_); }));
    handle_.reset();  // harmless once the path has ended
}
