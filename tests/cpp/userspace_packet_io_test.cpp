// The iOS packet reader and writer of the userspace path: skipping instead of failing, MTU
// checks, and how each task ends.
#include <gtest/gtest.h>

#include <chrono>

#include "rt/block_on.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/scripted_stream.h"
#include "tunnel/tun/userspace/packet_io.h"

using namespace std::chrono_literals;
using namespace quorvex;
using namespace quorvex::tunnel::userspace;
using quorvex::tunnel::TunnelStats;
using test_support::ScriptedStream;

namespace {

// Builds an IPv6-style packet: a 40-byte header plus payload, all set to fill, then the version in
// the high nibble of byte 0 and the payload length big-endian in bytes 4 and 5; payload 1241 gives
// 0x04 0xD9 and 1281 bytes in all.
Packet make_packet(std::size_t payload, std::uint8_t fill, std::uint8_t version = 6) {
    Packet p(40 + payload, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload & 0xFF);
    return p;
}

// Lays packets back to back with nothing between them, as the reader finds them on the stream and
// as the writer must leave them.
std::vector<std::uint8_t> concat(std::initializer_list<Packet> packets) {
    std::vector<std::uint8_t> out;
    for (const Packet& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Dereferences the create result unchecked, so 1280 must stay a value that create accepts.
tunnel::ValidatedMtu mtu1280() { return *tunnel::ValidatedMtu::create(1280); }

// Accepts nothing: every write fails.
class BrokenWriteStream final : public ServiceStreamTrait {
public:
    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes) override { co_return std::size_t{0}; }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes) override {
        // Counted before failing, so the test can see that the writer tried exactly once.
        ++writes;
        co_return fail(IoError::with(IoKind::BrokenPipe, "Broken pipe"));
    }
    asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }
    asio::awaitable<Result<void, IoError>> shutdown() override { co_return Result<void, IoError>{}; }
    asio::any_io_executor get_executor() override { return rt::executor(); }
    int writes = 0;
};

}  // namespace

TEST(UserspacePacketReader, SkipsNonIpv6AndOversizedPacketsAndKeepsReading) {
    const Packet good1 = make_packet(10, 0x11);
    const Packet v4 = make_packet(300, 0x22, 4);
    const Packet too_big = make_packet(1241, 0x33);  // capacity is 1240 for MTU 1280
    const Packet largest = make_packet(1240, 0x44);
    const Packet empty = make_packet(0, 0x55);
    // The stream totals 50 + 340 + 1281 + 1280 + 40 = 2991 bytes.
    auto bytes = concat({good1, v4, too_big, largest, empty});

    auto stream = std::make_shared<ScriptedStream>(rt::executor());
    // Packets split across reads and several packets in one read come out the same.
    stream->push(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7));
    // The first cut, at 7, falls inside good1's 40-byte header; the cut at 2500 falls inside
    // largest, which spans bytes 1671 to 2951.
    stream->push(std::vector<std::uint8_t>(bytes.begin() + 7, bytes.begin() + 2500));
    stream->push(std::vector<std::uint8_t>(bytes.begin() + 2500, bytes.end()));

    auto [tx, rx] = rt::make_queue<Packet>(packet_queue_capacity(mtu1280()));
    auto stats = std::make_shared<TunnelStats>();
    // The reader is given the 1240-byte payload limit directly and returns once the scripted data
    // runs out.
    rt::block_on(run_ios_packet_reader(stream, 1240, std::move(tx), stats));

    std::vector<Packet> got;
    Packet p;
    while (rx.try_receive(p) == rt::ReceiveStatus::Received) got.push_back(p);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], good1);
    EXPECT_EQ(got[1], largest);
    EXPECT_EQ(got[2], empty);
    // Only the packets that went on count.
    EXPECT_EQ(stats->bytes_from_device.load(), good1.size() + largest.size() + empty.size());
    // The reader ended at end of stream and dropped its sender.
    EXPECT_FALSE(rt::block_on(rx.receive()).has_value());
}

TEST(UserspacePacketReader, EndsWhenTheQueueIsClosedOrThePacketIsCutShort) {
    {
        // Hang keeps the stream open after its data, so only the closed queue can end the reader;
        // the result holds a value only if the reader returned within five seconds.
        auto stream = std::make_shared<ScriptedStream>(rt::executor(), ScriptedStream::AtEnd::Hang);
        stream->push(make_packet(20, 1));
        auto [tx, rx] = rt::make_queue<Packet>(4);
        rx.close();
        EXPECT_TRUE(rt::block_on(rt::with_timeout(5s, run_ios_packet_reader(stream, 1240, std::move(tx), std::make_shared<TunnelStats>()))));
    }
    {
        Packet cut = make_packet(100, 2);
        // The header claims 140 bytes but only 90 arrive before the stream ends, so the reader
        // must stop without sending the partial packet.
        cut.resize(90);
        auto stream = std::make_shared<ScriptedStream>(rt::executor());
        stream->push(cut);
        auto [tx, rx] = rt::make_queue<Packet>(4);
        rt::block_on(run_ios_packet_reader(stream, 1240, std::move(tx), std::make_shared<TunnelStats>()));
        Packet p;
        EXPECT_FALSE(rt::block_on(rx.receive()).has_value());
    }
}

TEST(UserspacePacketWriter, DropsPacketsLongerThanTheMtuAndWritesTheRestInOrder) {
    auto stream = std::make_shared<ScriptedStream>(rt::executor());
    // Each write takes at most 100 bytes, so a's 540 bytes need at least six writes.
    stream->limit_writes(100);  // partial writes are completed
    auto [tx, rx] = rt::make_queue<Packet>(packet_queue_capacity(mtu1280()));
    const Packet a = make_packet(500, 0xA1);
    const Packet too_long = make_packet(1241, 0xB2);  // 1281 bytes
    const Packet b = make_packet(1240, 0xC3);       // exactly the MTU
    for (Packet p : {a, too_long, b}) ASSERT_EQ(tx.try_send(p), rt::SendStatus::Sent);
    // Replacing the only sender ends the queue, so the writer drains the three packets and returns
    // instead of waiting for more.
    tx = rt::Sender<Packet>();
    auto stats = std::make_shared<TunnelStats>();
    rt::block_on(run_ios_packet_writer(stream, std::move(rx), mtu1280(), stats));
    // too_long is one byte over the 1280 MTU and is skipped; b, at exactly 1280, is kept and
    // follows a.
    EXPECT_EQ(stream->written(), concat({a, b}));
    EXPECT_EQ(stats->bytes_to_device.load(), a.size() + b.size());
}

TEST(UserspacePacketWriter, EndsOnAWriteErrorAndClosesItsQueue) {
    auto stream = std::make_shared<BrokenWriteStream>();
    auto [tx, rx] = rt::make_queue<Packet>(8);
    Packet p = make_packet(10, 1);
    ASSERT_EQ(tx.try_send(p), rt::SendStatus::Sent);
    EXPECT_TRUE(rt::block_on(rt::with_timeout(5s, run_ios_packet_writer(stream, std::move(rx), mtu1280(), std::make_shared<TunnelStats>()))));
    EXPECT_EQ(stream->writes, 1);
    Packet q = make_packet(10, 2);
    // The writer ending on the error released its receiver, so later sends are refused.
    EXPECT_EQ(tx.try_send(q), rt::SendStatus::Closed);
}
