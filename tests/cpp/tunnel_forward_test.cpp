/*
 * Tests the tunnel's packet path with scripted parts in place of a device: StreamPacketReader
 * splitting a byte stream into IPv6 packets, forward_packets_inner moving packets between that
 * stream and a fake TUN device, and the shutdown signal that stops the loop. ScriptedStream
 * replays pushed chunks and scripted failures, FakeTun logs what it was given, and Rig wires both
 * into one forwarding run on a single io_context. Each forwarding test checks the result, what
 * reached each side, and that the stream and device were let go when the loop ended. The default
 * MTU of 1280 leaves a payload capacity of 1240, which most packets here are sized against.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <thread>

#include "rt/timeout.h"
#include "support/scripted_stream.h"
#include "tunnel/forward.h"
#include "tunnel/packet_reader.h"
#include "tunnel/shutdown_signal.h"
#include "tunnel_test_support.h"

namespace quorvex::tunnel {
namespace {

using test_support::FakeTun;
using test_support::ipv6_packet;
using test_support::run_on;
using test_support::ScriptedStream;
using test_support::StreamRef;

// create's result is dereferenced without a check, so only MTUs it accepts may be passed.
ValidatedMtu mtu_of(std::uint32_t n) { return *ValidatedMtu::create(n); }

// Joins packets back to back, as they travel on the stream.
std::vector<std::uint8_t> concat(std::initializer_list<Packet> packets) {
    std::vector<std::uint8_t> out;
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads packets until the first error.
std::pair<std::vector<Packet>, TunnelError> read_all(ScriptedStream& stream, asio::io_context& io,
                                                     std::size_t capacity) {
    // Returns the packets read together with the error that stopped the reader; running out of
    // scripted bytes also shows up as that error, so every call ends with one.
    return run_on(io, [&]() -> asio::awaitable<std::pair<std::vector<Packet>, TunnelError>> {
        StreamPacketReader reader(capacity);
        std::vector<Packet> packets;
        for (;;) {
            auto p = co_await reader.next(stream);
            if (!p) co_return std::pair{std::move(packets), std::move(p.error())};
            packets.push_back(std::move(*p));
        }
    }());
}

TEST(StreamPacketReader, PacketBoundariesDoNotDependOnReadSizes) {
    // b has an empty payload, so it is exactly one header; c sits exactly at the 1240 capacity and
    // must be accepted.
    const auto a = ipv6_packet(100, 1), b = ipv6_packet(0, 2), c = ipv6_packet(1240, 3), d = ipv6_packet(7, 4);
    const auto bytes = concat({a, b, c, d});
    // Besides the single whole chunk, sizes of 1, 3 and 41 bytes never line up with the 40-byte
    // header, and 1000 splits c, so reads end inside headers and payloads.
    const std::size_t chunkings[] = {bytes.size(), 1, 3, 41, 1000};
    for (std::size_t chunk : chunkings) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        // Each push is one chunk; the last one may be shorter.
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            stream.push(std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + chunk)));
        }
        auto [packets, end] = read_all(stream, io, 1240);
        EXPECT_EQ(packets, (std::vector<Packet>{a, b, c, d}));
        EXPECT_EQ(packets[1].size(), kIpv6HeaderSize);
        // Running out of scripted bytes is reported as an unexpected end of file.
        EXPECT_EQ(end.kind, TunnelError::Kind::Io);
        EXPECT_EQ(end.io.kind, IoKind::UnexpectedEof);
    }
}

TEST(StreamPacketReader, MalformedInputEndsReading) {
    struct Case {
        const char* name;
        Packet bad;
        const char* error;
        bool followed = true;  // a good packet after it must not be read either
    } cases[] = {
        {"IPv4 header", [] { auto p = ipv6_packet(20); p[0] = 0x45; return p; }(),
         "protocol error: expected IPv6 packet, got version 4"},
        {"version 0", ipv6_packet(0, 0, 0), "protocol error: expected IPv6 packet, got version 0"},
        {"payload one over capacity", ipv6_packet(1241),
         "protocol error: IPv6 payload 1241 exceeds negotiated payload capacity 1240"},
        {"payload length 65535", ipv6_packet(65535),
         "protocol error: IPv6 payload 65535 exceeds negotiated payload capacity 1240"},
        {"truncated payload", [] { auto p = ipv6_packet(100); p.resize(60); return p; }(),
         "IO error: unexpected end of file", false},
        {"truncated header", [] { auto p = ipv6_packet(0); p.resize(39); return p; }(),
         "IO error: unexpected end of file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        // A full 1240-byte payload packet goes first, so each case also shows that one was
        // accepted before the bad one. The truncated cases are not followed, because the following
        // packet's bytes would fill in the missing part instead of ending the stream.
        stream.push(concat({ipv6_packet(1240), c.bad}));
        if (c.followed) stream.push(ipv6_packet(1));
        auto [packets, end] = read_all(stream, io, 1240);
        EXPECT_EQ(packets.size(), 1u);  // the good packet before it, nothing after it
        EXPECT_EQ(end.to_string(), c.error);
    }

    asio::io_context io;
    ScriptedStream failing(io.get_executor());
    // A read failure passes through with its own text, not as an end of file.
    failing.fail_next_read(IoError::with(IoKind::ConnectionReset, "Connection reset by peer"));
    EXPECT_EQ(read_all(failing, io, 1240).second.to_string(), "IO error: Connection reset by peer");
}

// A tunnel over scripted parts; the test keeps views of the stream and the device.
struct Rig {
    // io is declared first, so it is built before and destroyed after the stream and device that
    // use its executor.
    asio::io_context io;
    std::shared_ptr<ScriptedStream> stream;
    std::shared_ptr<std::atomic<bool>> stream_dropped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FakeTun::Log> tun = std::make_shared<FakeTun::Log>();
    // forward_with moves the device into the loop, so each Rig can forward only once.
    std::unique_ptr<FakeTun> device;

    // at_end decides what the stream does once scripted bytes run out; from_host holds the packets
    // the fake device hands to the loop.
    explicit Rig(ScriptedStream::AtEnd at_end, std::deque<Packet> from_host = {})
        : stream(std::make_shared<ScriptedStream>(io.get_executor(), at_end)),
          device(std::make_unique<FakeTun>(io.get_executor(), tun, std::move(from_host))) {}

    Result<void, TunnelError> forward(ShutdownReceiver shutdown, std::uint32_t mtu = 1280) {
        // The loop gets a StreamRef over the shared stream, so after the run the test can still
        // inspect what was written and whether the loop let go of the stream.
        return forward_with(std::make_unique<StreamRef>(stream, stream_dropped), std::move(shutdown), mtu);
    }
    Result<void, TunnelError> forward_with(BoxedStream s, ShutdownReceiver shutdown, std::uint32_t mtu = 1280) {
        return run_on(io, forward_packets_inner(std::move(s), std::move(device), std::move(shutdown), mtu_of(mtu)));
    }
};

TEST(ForwardPackets, DeviceClosingTheStreamEndsWithUnexpectedEof) {
    auto [sender, receiver] = make_shutdown_signal();
    Rig rig(ScriptedStream::AtEnd::Eof);
    const auto a = ipv6_packet(1240, 1), b = ipv6_packet(0, 2);
    rig.stream->push(concat({a, b}));
    auto result = rig.forward(receiver);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TunnelError::Kind::Io);
    EXPECT_EQ(result.error().io.kind, IoKind::UnexpectedEof);
    // Both packets reach the device before the end of file ends the loop.
    EXPECT_EQ(rig.tun->written, (std::vector<Packet>{a, b}));
    EXPECT_TRUE(rig.stream_dropped->load());
    EXPECT_TRUE(rig.tun->dropped.load());
}

TEST(ForwardPackets, HostPacketsAreWrittenWholeUpToTheMtu) {
    auto [sender, receiver] = make_shutdown_signal();
    const auto a = ipv6_packet(1240, 1), b = ipv6_packet(0, 2), too_long = ipv6_packet(1241, 3);
    Rig rig(ScriptedStream::AtEnd::Hang, {a, b, too_long, ipv6_packet(5)});
    rig.stream->limit_writes(100);  // partial writes are completed
    auto result = rig.forward(receiver);
    ASSERT_FALSE(result);
    // A payload of 1241 plus the 40-byte header makes 1281, one over the MTU; the loop stops
    // there, and the packet queued after it is never sent.
    EXPECT_EQ(result.error().to_string(), "protocol error: TUN packet length 1281 exceeds negotiated MTU 1280");
    EXPECT_EQ(rig.stream->written(), concat({a, b}));
    EXPECT_TRUE(rig.stream_dropped->load());
    EXPECT_TRUE(rig.tun->dropped.load());
}

TEST(ForwardPackets, FirstErrorOfEitherSideEndsTheLoop) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::function<BoxedStream(Rig&)> stream;  // empty: the rig's scripted stream
        std::string error;
    };
    const auto good = ipv6_packet(10, 1);
    std::vector<Case> cases = {
        {"IPv4 packet on the stream", [&](Rig& r) { auto p = ipv6_packet(20); p[0] = 0x45; r.stream->push(concat({good, p})); },
         {}, "protocol error: expected IPv6 packet, got version 4"},
        {"oversized packet on the stream", [&](Rig& r) { r.stream->push(concat({good, ipv6_packet(1241)})); },
         {}, "protocol error: IPv6 payload 1241 exceeds negotiated payload capacity 1240"},
        {"stream read error", [&](Rig& r) { r.stream->fail_next_read(IoError::with(IoKind::ConnectionReset, "reset")); },
         {}, "IO error: reset"},
        {"TUN write error",
         [&](Rig& r) {
             r.stream->push(good);
             r.device->fail_writes(TunnelError::from_io(IoError::with(IoKind::InvalidInput, "Invalid argument")));
         },
         {}, "IO error: Invalid argument"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_shutdown_signal();
        // The stream hangs once scripted data runs out, so each run ends only through the failure
        // its case sets up.
        Rig rig(ScriptedStream::AtEnd::Hang);
        c.setup(rig);
        auto result = rig.forward(receiver);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_TRUE(rig.stream_dropped->load());
    }

    using Fault = test_support::WriteFaultStream::Fault;
    // The faulty stream replaces the rig's own, and the device supplies one packet so the loop has
    // something to write. A write that accepts nothing is reported as an error and not retried.
    for (auto [fault, text] : {std::pair{Fault::AcceptNothing, "IO error: failed to write whole buffer"},
                               std::pair{Fault::Error, "IO error: Broken pipe"}}) {
        SCOPED_TRACE(text);
        auto [sender, receiver] = make_shutdown_signal();
        Rig rig(ScriptedStream::AtEnd::Hang, {good});
        auto faulty = std::make_unique<test_support::WriteFaultStream>(rig.io.get_executor(), fault,
                                                                       ScriptedStream::AtEnd::Hang);
        auto result = rig.forward_with(std::move(faulty), receiver);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), text);
    }
}

TEST(ForwardPackets, ShutdownEndsTheLoopWhileTheReaderWaitsMidPacket) {
    auto [sender, receiver] = make_shutdown_signal();
    Rig rig(ScriptedStream::AtEnd::Hang);
    // An 8-byte packet arrives whole; then only 300 of the next packet's 640 bytes arrive, leaving
    // the reader waiting mid-packet when shutdown comes.
    auto half = ipv6_packet(600);
    half.resize(300);
    rig.stream->push(concat({ipv6_packet(8), half}));

    // held keeps the sender alive until the other thread drops it; releasing the sender is what
    // signals shutdown.
    std::optional<ShutdownSender> held(std::move(sender));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.reset();  // dropped on a foreign thread, as the Python side does
    });
    auto start = std::chrono::steady_clock::now();
    auto result = rig.forward(receiver);
    auto elapsed = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_TRUE(result) << result.error().to_string();
    // A generous bound: the point is that the wait ended, not how quickly it did.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(rig.tun->written.size(), 1u);
    // 40 + 8 + 300 = 348: every scripted byte was read, and the partial packet was abandoned
    // rather than written.
    EXPECT_EQ(rig.stream->bytes_read(), kIpv6HeaderSize + 8 + 300);
    // The reader was aborted and let go of the stream; the device went with the loop.
    EXPECT_TRUE(rig.stream_dropped->load());
    EXPECT_TRUE(rig.tun->dropped.load());
}

TEST(ForwardPackets, AlreadyReleasedSignalStopsAtOnce) {
    auto [sender, receiver] = make_shutdown_signal();
    { auto gone = std::move(sender); }
    Rig rig(ScriptedStream::AtEnd::Hang);
    EXPECT_TRUE(rig.forward(receiver));
    EXPECT_TRUE(rig.stream_dropped->load());
}

TEST(ForwardPackets, CancellingTheLoopAlsoStopsTheReader) {
    auto [sender, receiver] = make_shutdown_signal();
    Rig rig(ScriptedStream::AtEnd::Hang);
    rig.stream->push(ipv6_packet(8));
    auto stream = std::make_unique<StreamRef>(rig.stream, rig.stream_dropped);
    // Only the 100 ms limit can end this run: the stream hangs after one packet and the sender
    // stays alive.
    auto outcome = run_on(rig.io, rt::with_timeout(std::chrono::milliseconds(100),
                                                   forward_packets_inner(std::move(stream), std::move(rig.device),
                                                                         receiver, mtu_of(1280))));
    // Cut off by the time limit: the loop takes the cancellation as its end, which the limit may
    // report as that clean end (an operation's success is never dropped) or as nothing.
    if (outcome) EXPECT_TRUE(*outcome);
    EXPECT_EQ(rig.tun->written.size(), 1u);
    EXPECT_TRUE(rig.stream_dropped->load());
    EXPECT_TRUE(rig.tun->dropped.load());
}

TEST(ShutdownSignal, DropWakesEveryReceiverAndLaterWaitsReturnAtOnce) {
    asio::io_context io;
    auto [sender, receiver] = make_shutdown_signal();
    std::optional<ShutdownSender> held(std::move(sender));
    // A cancelled wait leaves the signal usable.
    EXPECT_FALSE(run_on(io, rt::with_timeout(std::chrono::milliseconds(50), receiver.wait())));
    EXPECT_FALSE(receiver.fired());

    // A copied receiver shares the same signal, so releasing the sender wakes both waiters.
    ShutdownReceiver second = receiver;
    int woken = 0;
    auto waiter = [&](ShutdownReceiver r) -> asio::awaitable<void> {
        co_await r.wait();
        ++woken;
    };
    asio::co_spawn(io, waiter(receiver), [](std::exception_ptr) {});
    asio::co_spawn(io, waiter(second), [](std::exception_ptr) {});
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.reset();
    });
    io.run();  // returns only once both waiters were woken
    // An io_context whose run has returned must be restarted before run_on can use it again.
    io.restart();
    releaser.join();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(second.fired());
    // Once fired, a new wait completes at once, well inside the limit.
    EXPECT_TRUE(run_on(io, rt::with_timeout(std::chrono::seconds(5), receiver.wait())));
}

}  // namespace
}  // namespace quorvex::tunnel
