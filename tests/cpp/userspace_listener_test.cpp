// The local proxy listener against a stand-in for the stack loop that echoes every connection.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "rt/runtime.h"
#include "rt/task.h"
#include "tunnel/tun/userspace/local_listener.h"
#include "tunnel/tun/userspace/peer_owner.h"
#include "userspace_log_capture.h"
#include "userspace_test_client.h"

using namespace std::chrono_literals;
using namespace quorvex;
using namespace quorvex::tunnel::userspace;
using test_support::LocalClient;
using test_support::UserspaceLogs;

namespace {

// The fake_stack branches on these remote ports. Any other port is echoed.
constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kRefusedPort = 9;  // the stand-in drops these requests unanswered
constexpr std::uint16_t kResetPort = 17;   // the stand-in sends kResetReply, then ends abnormally
constexpr std::string_view kResetReply = "partial";
// The listener's log shows this destination as [fd00::1].
const Ipv6Bytes kDevice = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Echoes every chunk; the client's end of stream becomes the device's FIN.
asio::awaitable<void> echo(rt::Receiver<Chunk> in, rt::Sender<Chunk> out, std::shared_ptr<ConnSignals> signals) {
    // An empty receive means the client's side closed cleanly. A failed send means the device side
    // is gone, and in that case the function returns without recording a FIN.
    for (;;) {
        auto chunk = co_await in.receive();
        if (!chunk) break;
        if (!co_await out.send(std::move(*chunk))) co_return;
    }
    signals->device_end.store(DeviceEnd::Fin);
}

// Unlike echo, this gets no ConnSignals, so device_end is never set for these connections.
asio::awaitable<void> reset_after_reply(rt::Receiver<Chunk> in, rt::Sender<Chunk> out) {
    co_await out.send(Chunk(kResetReply.begin(), kResetReply.end()));
    // Leaving drops both ends without a FIN: an abnormal end.
}

// The test body reads this while fake_stack appends to it, so every access takes the mutex.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<Ipv6Bytes, std::uint16_t>> requests;
};

// Every request is recorded first, including refused ones. For the refused port, connected is
// never fired, and the request is dropped at the end of the iteration. When the request queue
// closes, the loop ends and every connection it spawned loses its peer.
asio::awaitable<void> fake_stack(rt::Receiver<ConnRequest> requests, std::shared_ptr<Seen> seen) {
    for (;;) {
        auto request = co_await requests.receive();
        if (!request) co_return;
        {
            std::lock_guard lock(seen->mutex);
            seen->requests.emplace_back(request->remote_addr, request->remote_port);
        }
        if (request->remote_port == kRefusedPort) continue;
        request->connected->fire();
        if (request->remote_port == kResetPort) {
            asio::co_spawn(rt::executor(),
                           reset_after_reply(std::move(request->to_device_rx), std::move(request->from_device_tx)),
                           asio::detached);
            continue;
        }
        asio::co_spawn(rt::executor(),
                       echo(std::move(request->to_device_rx), std::move(request->from_device_tx), request->signals),
                       asio::detached);
    }
}

// Binds port 0 on loopback so the kernel picks a free port, and reads that port before the
// acceptor is moved into the listener. The members seen and stats are initialised before the
// constructor body runs, so the listener and fake_stack receive live pointers.
struct Harness {
    explicit Harness(std::size_t limit, std::chrono::milliseconds preamble_timeout = kPreambleTimeout,
                     ProxyUsers users = ProxyUsers::OwnerAndRoot) {
        asio::ip::tcp::acceptor acceptor(rt::executor(),
                                         asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acceptor.local_endpoint().port();
        auto [tx, rx] = rt::make_queue<ConnRequest>(kConnRequestQueueCapacity);
        listener = rt::Task::spawn(rt::executor(),
                                   run_local_listener_with_limit(std::move(acceptor), std::move(tx), limit, preamble_timeout, users, stats));
        stack = rt::Task::spawn(rt::executor(), fake_stack(std::move(rx), seen));
    }
    // A connection whose echo already works.
    LocalClient echoing_client() {
        // The round trip confirms the connection got past the preamble and was established before
        // the test uses it.
        LocalClient c(port);
        EXPECT_TRUE(c.send_preamble(kDevice, kEchoPort));
        EXPECT_TRUE(c.send_all("ping"));
        EXPECT_EQ(c.read_text(4), std::optional<std::string>("ping"));
        return c;
    }

    std::uint16_t port = 0;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<tunnel::TunnelStats> stats = std::make_shared<tunnel::TunnelStats>();
    rt::Task listener;
    rt::Task stack;
};

}  // namespace

TEST(UserspaceListener, RelaysToTheDestinationNamedInThePreamble) {
    UserspaceLogs logs;
    Harness h(kMaxProxyConnections);
    LocalClient c(h.port);
    ASSERT_TRUE(c.connected());
    // The preamble in pieces, payload in the same write as its last piece.
    auto preamble = encode_proxy_preamble(kDevice, kEchoPort);
    // Sends the first seven bytes and pauses, so the listener must wait for the rest of the
    // preamble. The remaining bytes then arrive in the same write as the payload, and none of that
    // payload may be lost.
    ASSERT_TRUE(c.send_all(preamble.data(), 7));
    std::this_thread::sleep_for(20ms);
    std::string rest(preamble.begin() + 7, preamble.end());
    ASSERT_TRUE(c.send_all(rest + "hello"));
    EXPECT_EQ(c.read_text(5), std::optional<std::string>("hello"));
    std::string big(100000, 'x');
    // The repeating alphabet makes any reordering or loss in the 100000-byte relay change the
    // text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c.send_all(big));
    EXPECT_EQ(c.read_text(big.size()), std::optional<std::string>(big));
    {
        std::lock_guard lock(h.seen->mutex);
        ASSERT_EQ(h.seen->requests.size(), 1u);
        EXPECT_EQ(h.seen->requests[0].first, kDevice);
        EXPECT_EQ(h.seen->requests[0].second, kEchoPort);
    }
    EXPECT_EQ(logs.count("userspace: local connection from 127.0.0.1:"), 1u);
    EXPECT_EQ(logs.count("userspace: tunneling to [fd00::1]:7"), 1u);
}

TEST(UserspaceListener, BadOrLatePreambleClosesTheConnection) {
    UserspaceLogs logs;
    Harness h(kMaxProxyConnections, 300ms);

    LocalClient bad_port(h.port);
    ProxyPreamble p = encode_proxy_preamble(kDevice, 0);
    // The port field starts at byte 16, least significant byte first. The three bytes 0x70, 0x11
    // and 0x01 give 0x011170, which is 70000.
    p[16] = 0x70, p[17] = 0x11, p[18] = 0x01;  // 70000
    ASSERT_TRUE(bad_port.send_all(p.data(), p.size()));
    EXPECT_NE(bad_port.next_event(), LocalClient::End::Data);
    EXPECT_TRUE(logs.wait_for("userspace: local proxy preamble read failed: userspace proxy port is outside u16 range: 70000"));

    LocalClient short_preamble(h.port);
    // Nineteen bytes leave the preamble incomplete, so only the 300 ms preamble timeout ends this
    // connection. The 250 ms lower bound allows for timer slack.
    ASSERT_TRUE(short_preamble.send_all(p.data(), 19));
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(short_preamble.next_event(), LocalClient::End::Data);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(logs.wait_for("userspace: local proxy preamble timed out after 300 ms"));

    LocalClient early_end(h.port);
    ASSERT_TRUE(early_end.send_all(p.data(), 5));
    early_end.shutdown_write();
    EXPECT_NE(early_end.next_event(), LocalClient::End::Data);
    EXPECT_TRUE(logs.wait_for("userspace: local proxy preamble read failed: unexpected end of file"));

    std::lock_guard lock(h.seen->mutex);
    // None of the three faulty connections reached the stack.
    EXPECT_TRUE(h.seen->requests.empty());
}

TEST(UserspaceListener, ExcessConnectionsAreRefusedAtOnceAndPermitsComeBack) {
    UserspaceLogs logs;
    Harness h(2);
    LocalClient first = h.echoing_client();
    LocalClient second = h.echoing_client();

    // The 3 s timeout on the client is well above the 2 s check below, so a listener that held the
    // third connection instead of refusing it would fail the check.
    LocalClient third(h.port, 3s);
    ASSERT_TRUE(third.connected());
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(third.next_event(), LocalClient::End::Data);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(logs.wait_for(": proxy limit reached"));
    // The refused connection counts only as refused. It is not included in the open or total
    // counts.
    EXPECT_EQ(h.stats->connections_open.load(), 2u);
    EXPECT_EQ(h.stats->connections_total.load(), 2u);
    EXPECT_EQ(h.stats->connections_refused.load(), 1u);

    // One ends; its permit returns and a new connection is served.
    first.close();
    bool served = false;
    // A permit is returned asynchronously after the close, so new connections are retried up to
    // 100 times, 20 ms apart.
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        LocalClient again(h.port, 3s);
        again.send_preamble(kDevice, kEchoPort);
        again.send_all("pong");
        served = again.read_text(4) == std::optional<std::string>("pong");
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    // The survivor was never disturbed.
    ASSERT_TRUE(second.send_all("still"));
    EXPECT_EQ(second.read_text(5), std::optional<std::string>("still"));
}

TEST(UserspaceListener, UnopenedConnectionIsResetWithoutAByte) {
    UserspaceLogs logs;
    Harness h(kMaxProxyConnections);
    LocalClient c(h.port);
    // The stack drops this request without firing connected.
    ASSERT_TRUE(c.send_preamble(kDevice, kRefusedPort));
    ASSERT_TRUE(c.send_all("ignored"));
    // A reset rather than end of stream, and nothing of "ignored" is echoed.
    EXPECT_EQ(c.next_event(), LocalClient::End::Reset);
    EXPECT_TRUE(logs.wait_for("userspace: connection aborted before established"));
}

TEST(UserspaceListener, EndOfTheStackLoopClosesEveryConnectionAndTheListener) {
    UserspaceLogs logs;
    Harness h(kMaxProxyConnections);
    LocalClient a = h.echoing_client();
    LocalClient b = h.echoing_client();
    // Replacing the task ends fake_stack, which drops the receiving end of the request queue.
    h.stack = rt::Task();  // the request queue closes
    // Not a clean end of stream: the transfers were cut short.
    EXPECT_EQ(a.next_event(), LocalClient::End::Reset);
    EXPECT_EQ(b.next_event(), LocalClient::End::Reset);
    EXPECT_TRUE(logs.wait_for("userspace: local listener exited"));
    LocalClient late(h.port);
    EXPECT_FALSE(late.connected());
    // After the listener exits, its port no longer accepts connections.
    EXPECT_EQ(late.connect_errno(), ECONNREFUSED);
}

TEST(UserspaceListener, HalfClosedClientGetsEveryReplyThenEndOfStream) {
    Harness h(kMaxProxyConnections);
    LocalClient c = h.echoing_client();
    // 300000 bytes are sent before the half-close, so the echo is still in progress when the
    // client's FIN arrives. Every byte must still be returned before end of stream.
    std::string tail(300000, 'q');
    ASSERT_TRUE(c.send_all(tail));
    c.shutdown_write();
    EXPECT_EQ(c.read_text(tail.size()), std::optional<std::string>(tail));
    // A clean end: echo records Fin only after the client's stream ends.
    EXPECT_EQ(c.next_event(), LocalClient::End::Eof);
}

TEST(UserspaceListener, AbnormalDeviceEndResetsTheClientAfterWhatArrived) {
    Harness h(kMaxProxyConnections);
    LocalClient c(h.port);
    ASSERT_TRUE(c.send_preamble(kDevice, kResetPort));
    EXPECT_EQ(c.read_text(kResetReply.size()), std::optional<std::string>(kResetReply));
    // The reply that did arrive is delivered first, and the connection is reset only after that.
    EXPECT_EQ(c.next_event(), LocalClient::End::Reset);
}

namespace {

// Connects from a child process running as `uid` and reports whether the echo came back.
bool echoed_for_uid(std::uint16_t port, uid_t uid) {
    // The group is set before the user, because after dropping to a non-root uid the process could
    // no longer change its group. Exit code 3 marks a setgid or setuid failure. _exit keeps the
    // child from running the parent's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        LocalClient c(port);
        const bool echoed = c.send_preamble(kDevice, kEchoPort) && c.send_all("ping") &&
                            c.read_text(4) == std::optional<std::string>("ping");
        ::_exit(echoed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The uid value is used as the gid too.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "setuid failed";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(UserspaceListener, ServesOnlyItsOwnUserUnlessOpenedToAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t kNobody = 65534;
    UserspaceLogs logs;
    Harness h(kMaxProxyConnections);

    // The default OwnerAndRoot harness refuses another user, and its log names the uid found for
    // the connecting socket.
    EXPECT_FALSE(echoed_for_uid(h.port, kNobody));
    EXPECT_TRUE(logs.wait_for("userspace: refusing local connection from 127.0.0.1:"));
    EXPECT_EQ(logs.count(": connecting socket belongs to uid 65534"), 1u);
    EXPECT_TRUE(echoed_for_uid(h.port, ::geteuid()));

    Harness open_to_all(kMaxProxyConnections, kPreambleTimeout, ProxyUsers::Everyone);
    EXPECT_TRUE(echoed_for_uid(open_to_all.port, kNobody));
    // The open-to-all listener logs no refusal, so the count stays at the one refusal from the
    // first harness.
    EXPECT_EQ(logs.count("userspace: refusing local connection"), 1u);
}

TEST(UserspaceListener, ASocketThatNoLongerHasAnOwnerIsRefused) {
    // A client that closes right after sending: by the time its owner is looked up its socket
    // belongs to no process, and the kernel reports uid 0 for it, which is not root's.
    asio::ip::tcp::acceptor acceptor(rt::executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto accept = [&] {
        asio::ip::tcp::socket s(rt::executor());
        acceptor.accept(s);
        return s;
    };
    LocalClient live(port);
    asio::ip::tcp::socket live_accepted = accept();
    // No value means the peer is accepted. A string holds the reason for refusing it.
    EXPECT_EQ(refuse_proxy_peer(live_accepted, ProxyUsers::OwnerAndRoot), std::nullopt);

    LocalClient gone(port);
    asio::ip::tcp::socket gone_accepted = accept();
    ASSERT_TRUE(gone.send_preamble(kDevice, kEchoPort));
    gone.close();
    // The pause gives the client's close time to complete, so its socket no longer belongs to a
    // process when the owner is looked up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(refuse_proxy_peer(gone_accepted, ProxyUsers::OwnerAndRoot),
              std::optional<std::string>("connecting socket has no owner any more (closed or in TimeWait)"));
    EXPECT_TRUE(peer_orphaned(gone_accepted));
    EXPECT_FALSE(peer_orphaned(live_accepted));
    // Opened to every user, nobody is looked up.
    EXPECT_EQ(refuse_proxy_peer(gone_accepted, ProxyUsers::Everyone), std::nullopt);
}
