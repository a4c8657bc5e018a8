// The RSD handshake against the simulated device's endpoint: a real HTTP/2 server (the h2
// package) with an XPC encoder of its own, over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "rt/tcp_stream.h"
#include "rt/timeout.h"
#include "support/scripted_stream.h"
#include "support/xpc_sim_peer.h"
#include "xpc/rsd.h"

using namespace quorvex;
using namespace quorvex::xpc;
using namespace quorvex::test_support;
using namespace std::chrono_literals;

namespace {

// Services the simulated peer announces when started without --services-json. Tests compare whole
// maps against this, so an extra or missing entry fails.
const std::unordered_map<std::string, ServiceDescriptor> kDefaultServices = {
    {"com.apple.mobile.heartbeat.shim.remote", {58790, {}}},
    {"com.apple.instruments.dtservicehub", {58791, {"com.apple.dt.profile"}}},
    {"com.apple.coredevice.appservice",
     {58792, {"com.apple.coredevice.feature.launchapplication", "com.apple.coredevice.feature.listprocesses"}}},
};
// UDID announced when no --udid is given.
constexpr const char* kDefaultUdid = "00008030-001A2B3C4D5E6F70";

// The fixture holds at most one simulated peer at a time in peer_. The table test resets it
// between behaviours.
class RsdPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp ends every test here before its body runs, so no test needs its own
        // availability check.
        if (!SimRsdPeer::available()) GTEST_SKIP() << "python3 with h2 is not available";
    }

    // Starts the peer; the test fails (and the peer is still reaped) when it does not come up.
    SimRsdPeer& start(const std::string& behaviour, std::vector<std::string> extra = {}) {
        // emplace destroys any peer still held before starting the new one. A peer that reports no
        // port fails the test but is still held, and is reaped with the fixture.
        peer_.emplace(behaviour, std::move(extra));
        EXPECT_TRUE(peer_->port()) << "simulated RSD endpoint did not start";
        return *peer_;
    }

    asio::ip::tcp::endpoint endpoint() const {
        // Falls back to port 1 when no peer or port exists, so endpoint() never dereferences an
        // empty optional.
        unsigned short port = peer_ && peer_->port() ? *peer_->port() : 1;
        return {asio::ip::make_address("127.0.0.1"), port};
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        // Runs op to completion on the fixture's own io_context.
        return run_on(io, std::move(op));
    }

    // A framer over a fresh connection, after HTTP/2 setup.
    H2Framer connect_framer() {
        // Failures in the TCP connect or in HTTP/2 setup (15-second deadline) are recorded as test
        // failures, not returned.
        auto stream = run(TcpStream::connect(endpoint()));
        EXPECT_TRUE(stream);
        auto framer = run(H2Framer::connect_with_deadline(BoxedStream(std::move(*stream)), H2Framer::Clock::now() + 15s));
        EXPECT_TRUE(framer) << framer.error().to_string();
        return std::move(*framer);
    }

    asio::io_context io;
    std::optional<SimRsdPeer> peer_;
};

}  // namespace

TEST_F(RsdPeerTest, PassiveHandshake) {
    start("passive");
    // The passive path: xpc::handshake is given only the endpoint, opens its own connection and
    // sends no bootstrap.
    auto handshake = run(xpc::handshake(endpoint()));
    ASSERT_TRUE(handshake) << handshake.error().to_string();
    EXPECT_EQ(handshake->udid, kDefaultUdid);
    EXPECT_EQ(handshake->services, kDefaultServices);
}

TEST_F(RsdPeerTest, QueuedBootstrapThenHandshake) {
    // port_as asks the peer to send Port as an unsigned 64-bit integer, which exercises the
    // numeric Port path end to end.
    start("queued", {"--services-json", R"({"com.example.numeric": {"port": 62078, "features": ["x", "y"], "port_as": "uint64"}})",
                     "--udid", "SIM-UDID"});
    auto framer = connect_framer();
    auto queued = run(rt::with_timeout(3s, queue_rsd_handshake_bootstrap_on_framer(framer)));
    // with_timeout wraps the result in an optional, so both the outer optional and the inner
    // result must be checked.
    ASSERT_TRUE(queued && *queued);
    auto handshake = run(rt::with_timeout(4s, handshake_on_framer(framer)));
    ASSERT_TRUE(handshake);
    ASSERT_TRUE(*handshake) << (*handshake).error().to_string();
    EXPECT_EQ((*handshake)->udid, "SIM-UDID");
    std::unordered_map<std::string, ServiceDescriptor> expected = {{"com.example.numeric", {62078, {"x", "y"}}}};
    EXPECT_EQ((*handshake)->services, expected);
}

// A legacy device answers the legacy bootstrap. The second connection shows the queued bootstrap
// also works there, because the handshake reader skips the replies it never waited for.
TEST_F(RsdPeerTest, LegacyBootstrapThenHandshake) {
    start("legacy");
    auto framer = connect_framer();
    auto init = run(rt::with_timeout(3s, initialize_xpc_connection_on_framer(framer)));
    ASSERT_TRUE(init);
    ASSERT_TRUE(*init) << (*init).error().to_string();
    auto handshake = run(rt::with_timeout(3s, handshake_on_framer(framer)));
    ASSERT_TRUE(handshake && *handshake);
    EXPECT_EQ((*handshake)->services, kDefaultServices);

    // A queued bootstrap also works with such a device: its answers are skipped.
    auto second = connect_framer();
    ASSERT_TRUE(run(queue_rsd_handshake_bootstrap_on_framer(second)));
    auto again = run(rt::with_timeout(4s, handshake_on_framer(second)));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->udid, kDefaultUdid);
}

// The legacy bootstrap waits for a reply a queued device never sends, so the 500 ms limit ends it.
TEST_F(RsdPeerTest, LegacyBootstrapWaitsInVainOnAQueuedDevice) {
    start("queued");
    auto framer = connect_framer();
    EXPECT_FALSE(run(rt::with_timeout(500ms, initialize_xpc_connection_on_framer(framer))));
    // It was waiting for a message header that never came: nothing was consumed, so the
    // connection is still aligned and usable.
    EXPECT_FALSE(framer.state().xpc_read_in_progress);
    EXPECT_FALSE(framer.state().connection_error);
    // The handshake read that follows also fails within its 200 ms limit.
    EXPECT_FALSE(run(rt::with_timeout(200ms, handshake_on_framer(framer))));
}

// The noisy peer surrounds the handshake with other traffic. Afterwards, file streams 2 and 4 are
// tracked, GOAWAY is recorded with code 0, and the send window is 1000 above the initial 65535,
// all without a connection error.
TEST_F(RsdPeerTest, NoisyPeerWithFileStreamsPingsGoawayAndLargeHandshake) {
    start("noisy");
    auto framer = connect_framer();
    auto handshake = run(rt::with_timeout(5s, handshake_on_framer(framer)));
    ASSERT_TRUE(handshake);
    ASSERT_TRUE(*handshake) << (*handshake).error().to_string();
    EXPECT_EQ((*handshake)->services, kDefaultServices);
    const auto& st = framer.state();
    EXPECT_TRUE(st.streams.is(2, StreamState::PeerEnded));  // file stream 2 ended after its contents
    EXPECT_TRUE(st.streams.is(4, StreamState::File));
    ASSERT_TRUE(st.goaway);
    EXPECT_EQ(st.goaway->error_code, 0u);
    EXPECT_EQ(st.conn_send_window, 65535 + 1000);
    EXPECT_FALSE(st.connection_error);
    EXPECT_FALSE(st.xpc_read_in_progress);
}

// Against a peer that never speaks, a 300 ms limit on the framer read fails first. The passive
// path is then timed: its Io TimedOut error, which names the endpoint, must come between 14 and 25
// seconds.
TEST_F(RsdPeerTest, SilentPeerTimesOut) {
    start("silent");
    auto framer = connect_framer();
    EXPECT_FALSE(run(rt::with_timeout(300ms, handshake_on_framer(framer))));
    // The passive path gives up after its own 15 seconds.
    auto started = std::chrono::steady_clock::now();
    auto handshake = run(xpc::handshake(endpoint()));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().kind(), XpcError::Kind::Io);
    EXPECT_EQ(handshake.error().io_error().kind, IoKind::TimedOut);
    EXPECT_EQ(handshake.error().to_string(), "IO error: RSD handshake with " + endpoint_text(endpoint()) + " timed out");
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 25s);
}

// A peer that closes the connection fails in the H2 layer with a protocol error that wraps the IO
// error. The endpoint is captured before peer_ is reset, because endpoint() would otherwise fall
// back to port 1.
TEST_F(RsdPeerTest, ClosedAndRefusedPeers) {
    start("closed");
    auto closed = run(xpc::handshake(endpoint()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), XpcError::Kind::Protocol);
    EXPECT_TRUE(closed.error().to_string().starts_with("TLS / protocol error: H2: IO error: "))
        << closed.error().to_string();

    // Nobody listens on the port once the peer is gone.
    const auto gone = endpoint();
    peer_.reset();
    auto refused = run(xpc::handshake(gone));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XpcError::Kind::Io);
    EXPECT_EQ(refused.error().io_error().kind, IoKind::ConnectionRefused);
}

// Each hostile behaviour must end in its own limit error rather than a hang. For example,
// "endless" fails at 16793600 = 16777216 + 16384 bytes, one maximum-size frame past the per-stream
// limit.
TEST_F(RsdPeerTest, HostilePeersEndInTheirLimitError) {
    struct Case {
        const char* behaviour;
        const char* error;
    } cases[] = {
        {"oversized_frame", "read header: H2 protocol error: frame payload 16385 exceeds max frame size 16384"},
        {"endless", "read header: H2 protocol error: H2 stream 5 buffer 16793600 exceeds per-stream limit 16777216"},
        {"endless_messages", "RSD: unexpected MessageType; expected Handshake"},
        {"too_deep", "XPC: nesting exceeds 64 levels"},
        {"too_many", "XPC collection too large: 65537"},
        {"huge_body", "XPC body length 9000000 exceeds limit 8388608"},
        {"bad_settings", "H2: H2 protocol error: SETTINGS_INITIAL_WINDOW_SIZE 2147483648 exceeds 2147483647"},
        {"goaway_error", "read header: H2 protocol error: peer sent GOAWAY with error code 2"},
    };
    for (const auto& c : cases) {
        start(c.behaviour);
        auto handshake = run(xpc::handshake(endpoint()));
        ASSERT_FALSE(handshake) << c.behaviour;
        EXPECT_EQ(handshake.error().to_string(), std::string("TLS / protocol error: ") + c.error) << c.behaviour;
        // Stops this peer before start() brings up the next behaviour.
        peer_.reset();
    }
}
