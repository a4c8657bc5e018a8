// HTTP/2 framer streams: opening, writing within windows, reading, credit batching, peer
// stream tracking with its limits, file streams and tombstones.
#include "support/xpc_framer_fixture.h"
#include "xpc/file_stream.h"

using namespace quorvex;
using namespace quorvex::xpc;
using namespace quorvex::test_support;

namespace {

// Every framer protocol error carries this prefix; expected texts below append to it.
constexpr const char* kPrefix = "H2 protocol error: ";

// Copies SharedBytes into a ByteVec so results compare with EXPECT_EQ.
ByteVec bytes_of(const SharedBytes& b) { return ByteVec(b.data(), b.data() + b.size()); }

// The default flags make a preamble the framer accepts; the tests pass other flags to get one it
// refuses.
ByteVec preamble(std::uint32_t flags = 0x00100001) { return xpc_wrapper(flags, 0, 0x1234); }

// Frames written by the framer, as (type, flags, stream, payload length).
struct Written {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::size_t length;
    bool operator==(const Written&) const = default;
};

// Walks the written bytes as 9-byte headers. It reads a 24-bit length from bytes 0 to 2, type and
// flags from bytes 3 and 4, and the stream from bytes 5 to 8, then skips the payload.
std::vector<Written> split_frames(const ByteVec& wire) {
    std::vector<Written> out;
    std::size_t at = 0;
    while (at + 9 <= wire.size()) {
        std::size_t len = (std::size_t{wire[at]} << 16) | (std::size_t{wire[at + 1]} << 8) | wire[at + 2];
        std::uint32_t stream = (std::uint32_t{wire[at + 5]} << 24) | (std::uint32_t{wire[at + 6]} << 16) |
                               (std::uint32_t{wire[at + 7]} << 8) | wire[at + 8];
        out.push_back({wire[at + 3], wire[at + 4], stream, len});
        at += 9 + len;
    }
    // Fails the test if the last frame is truncated or extra bytes follow it.
    EXPECT_EQ(at, wire.size());
    return out;
}

}  // namespace

// HEADERS is sent only on the first write to a stream. The data written so far is 100 + 3 = 103
// bytes, so both windows drop to 65535 - 103.
TEST_F(FramerTest, WriteStreamOpensOnceThenSendsData) {
    ASSERT_TRUE(run(framer->write_stream(1, ByteVec(100, 0xAB))));
    ByteVec expected = cat_bytes({build_headers_frame(1), build_data_frame(1, ByteVec(100, 0xAB))});
    EXPECT_EQ(take_written(), expected);
    ASSERT_TRUE(run(framer->write_stream(1, ByteVec(3, 1))));
    EXPECT_EQ(take_written(), build_data_frame(1, ByteVec(3, 1)));
    // Empty data still sends one empty DATA frame and uses no window.
    ASSERT_TRUE(run(framer->write_stream(1, {})));
    EXPECT_EQ(take_written(), build_data_frame(1, {}));
    EXPECT_EQ(framer->state().streams.at(1).send_window.value(), 65535 - 103);
    EXPECT_EQ(framer->state().conn_send_window, 65535 - 103);
}

// A 70000-byte write stops after the 65535-byte send window is used up, sent as 3 × 16384 + 16383.
// DATA that arrives during the wait is queued rather than buffered.
TEST_F(FramerTest, WriteWaitsForWindowAndQueuesDataArrivingMeanwhile) {
    ByteVec payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Held when the windows run out; DATA for stream 1 arrives while it waits.
    feed(h2_frame(0, 0, 1, hex("0A 0B 0C")));
    EXPECT_FALSE(run_abandoning(framer->write_stream(1, payload)));
    auto frames = split_frames(take_written());
    std::vector<Written> expected = {{1, 4, 1, 0}, {0, 0, 1, 16384}, {0, 0, 1, 16384}, {0, 0, 1, 16384}, {0, 0, 1, 16383}};
    EXPECT_EQ(frames, expected);
    // The incoming DATA sits in pending_data_frames; the stream buffer for 1 stays empty until a
    // read drains the queue.
    EXPECT_EQ(framer->state().pending_data_frames.size(), 1u);
    EXPECT_EQ(framer->state().streams.buffered(1), 0u);

    // A fresh write of the rest, let through by connection and stream WINDOW_UPDATEs.
    feed(h2_frame(8, 0, 0, be32(10000)));
    feed(h2_frame(0, 0, 1, hex("0D")));
    feed(h2_frame(8, 0, 1, be32(10000)));
    // The remaining 70000 - 65535 = 4465 bytes fit in one frame once both WINDOW_UPDATEs of 10000
    // are processed.
    ByteVec rest(payload.end() - 4465, payload.end());
    ASSERT_TRUE(run(framer->write_stream(1, rest)));
    EXPECT_EQ(take_written(), build_data_frame(1, rest));
    // The "0D" DATA frame read while waiting for those updates is queued too, making two.
    EXPECT_EQ(framer->state().pending_data_frames.size(), 2u);

    // The queued frames come out of the next read, in order.
    auto read = run(framer->read_stream(1, 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(bytes_of(*read), hex("0A 0B 0C 0D"));
    EXPECT_TRUE(framer->state().pending_data_frames.empty());
    EXPECT_EQ(framer->state().buffered_total, 0u);
}

// The peer raises the max frame size to 20000 and the initial window to 1000000, and the
// connection window gets 1000000 more. A 45000-byte write then splits 20000 + 20000 + 5000.
TEST_F(FramerTest, WriteRespectsPeerMaxFrameSizeAndNegativeWindows) {
    feed(h2_frame(4, 0, 0, settings_payload({{5, 20000}, {4, 1000000}})));
    feed(h2_frame(8, 0, 0, be32(1000000)));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    take_written();
    ASSERT_TRUE(run(framer->write_stream(3, ByteVec(45000, 0))));
    std::vector<Written> expected = {{1, 4, 3, 0}, {0, 0, 3, 20000}, {0, 0, 3, 20000}, {0, 0, 3, 5000}};
    EXPECT_EQ(split_frames(take_written()), expected);
}

// A read returns exactly the requested count, even across frames. It takes 10 bytes plus 14 of the
// next 20, leaving 6 in the buffer.
TEST_F(FramerTest, ReadStreamTakesExactCountsAndKeepsTheSurplus) {
    feed(h2_frame(0, 0, 1, ByteVec(10, 1)));
    feed(h2_frame(0, 0, 1, ByteVec(20, 2)));
    auto first = run(framer->read_stream(1, 24));
    ASSERT_TRUE(first);
    EXPECT_EQ(bytes_of(*first), cat_bytes({ByteVec(10, 1), ByteVec(14, 2)}));
    EXPECT_EQ(framer->state().streams.buffered(1), 6u);
    EXPECT_EQ(framer->state().buffered_total, 6u);
    auto rest = run(framer->read_stream(1, 6));
    ASSERT_TRUE(rest);
    EXPECT_EQ(bytes_of(*rest), ByteVec(6, 2));
    auto none = run(framer->read_stream(1, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A stream nobody opened and nothing arrived on has no buffer at all.
    EXPECT_EQ(error_text(run(framer->read_stream(7, 0))), std::string(kPrefix) + "stream 7 not open");
}

// 63 × 16384 + 16383 = 1048575 bytes are consumed without any WINDOW_UPDATE. One more byte reaches
// 1048576, and the credit goes back as one connection update and one stream update.
TEST_F(FramerTest, ReceiveCreditIsReturnedInBatchesAboveOneMebibyte) {
    for (int i = 0; i < 63; ++i) feed(h2_frame(0, 0, 1, ByteVec(16384, 0)));
    feed(h2_frame(0, 0, 1, ByteVec(16383, 0)));
    ASSERT_TRUE(run(framer->read_stream(1, 1048575)));
    EXPECT_TRUE(peer->written().empty());
    EXPECT_EQ(framer->state().conn_pending_credit, 1048575u);
    feed(h2_frame(0, 0, 1, ByteVec(1, 0)));
    ASSERT_TRUE(run(framer->read_stream(1, 1)));
    EXPECT_EQ(take_written(), cat_bytes({build_window_update_frame(0, 1048576), build_window_update_frame(1, 1048576)}));
    EXPECT_EQ(framer->state().conn_pending_credit, 0u);
    EXPECT_EQ(framer->state().streams.at(1).pending_credit, 0u);
}

// DATA with flag 1 ends stream 1. Its 5 buffered bytes can still be read, but asking for more,
// reopening the stream or receiving another frame on it each fail without poisoning.
TEST_F(FramerTest, EndStreamKeepsBufferedDataReadable) {
    feed(h2_frame(0, 1, 1, ByteVec(5, 9)));
    ASSERT_TRUE(run(framer->read_stream(1, 5)));
    EXPECT_EQ(error_text(run(framer->read_stream(1, 1))), std::string(kPrefix) + "stream 1 ended before 1 bytes were available");
    EXPECT_EQ(error_text(run(framer->open_stream(1))), std::string(kPrefix) + "cannot open stream 1 after peer END_STREAM");
    feed(h2_frame(0, 0, 1, ByteVec(1, 0)));
    EXPECT_EQ(error_text(run(framer->dispatch_frame(*run(framer->read_raw_frame())))),
              std::string(kPrefix) + "frame received after stream 1 ended");
    EXPECT_FALSE(framer->state().connection_error);
}

// RST_STREAM code 8 discards the 4 buffered bytes. Reads and writes on stream 3 then report the
// reset code.
TEST_F(FramerTest, ResetStreamFailsLaterUse) {
    feed(h2_frame(0, 0, 3, ByteVec(4, 1)));
    feed(h2_frame(3, 0, 3, be32(8)));
    auto r = run(framer->read_stream(3, 5));
    EXPECT_EQ(error_text(r), std::string(kPrefix) + "stream 3 was reset by peer (error code 8)");
    EXPECT_EQ(framer->state().streams.buffered(3), 0u);
    EXPECT_EQ(framer->state().buffered_total, 0u);
    EXPECT_EQ(error_text(run(framer->write_stream(3, hex("00")))),
              std::string(kPrefix) + "stream 3 was reset by peer (error code 8)");
    // A second reset replaces the code.
    feed(h2_frame(3, 0, 3, be32(2)));
    EXPECT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    ASSERT_TRUE(framer->state().streams.is(3, StreamState::Reset));
    EXPECT_EQ(framer->state().streams.at(3).reset_code, 2u);
}

// The preamble is 24 bytes, split after 10 bytes across two DATA frames. Reading 25 bytes returns
// the preamble plus EE, so detection does not strip it.
TEST_F(FramerTest, FileStreamPreambles) {
    // HEADERS, then the preamble split over two DATA frames with more bytes after it.
    const ByteVec head = preamble();
    feed(h2_frame(1, 4, 2));
    feed(h2_frame(0, 0, 2, ByteVec(head.begin(), head.begin() + 10)));
    feed(h2_frame(0, 0, 2, cat_bytes({ByteVec(head.begin() + 10, head.end()), hex("EE")})));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_TRUE(framer->state().streams.is(2, StreamState::File));
    EXPECT_FALSE(framer->state().streams.is(2, StreamState::FilePreamble));
    auto data = run(framer->read_stream(2, 25));
    ASSERT_TRUE(data);
    EXPECT_EQ(bytes_of(*data), cat_bytes({preamble(), hex("EE")}));  // the preamble stays in the data

    // A preamble alone, without HEADERS, on a new even stream.
    feed(h2_frame(0, 0, 4, preamble()));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_TRUE(framer->state().streams.is(4, StreamState::File));
    EXPECT_EQ(framer->state().streams.highest_peer_stream(), 4u);

    // Wrong flags after HEADERS: refused, and the stream is cleared.
    feed(h2_frame(1, 4, 6));
    // A preamble with flags 0x00000001 is refused. Stream 6 is removed together with its buffered
    // bytes, and the connection is not poisoned.
    feed(h2_frame(0, 0, 6, preamble(0x00000001)));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_EQ(error_text(run(framer->dispatch_frame(*run(framer->read_raw_frame())))),
              std::string(kPrefix) + "invalid RemoteXPC file-stream preamble on stream 6");
    EXPECT_FALSE(framer->state().streams.is(6, StreamState::FilePreamble));
    EXPECT_EQ(framer->state().streams.find(6), nullptr);  // its preamble bytes went with it
    EXPECT_FALSE(framer->state().connection_error);

    // The helpers themselves.
    EXPECT_TRUE(is_file_stream_preamble(8, preamble()));
    EXPECT_FALSE(is_file_stream_preamble(7, preamble()));
    EXPECT_FALSE(is_file_stream_preamble(0, preamble()));
    EXPECT_FALSE(is_file_stream_preamble(8, cat_bytes({preamble(), hex("00")})));
    EXPECT_TRUE(is_file_stream_preamble_prefix(8, cat_bytes({preamble(), hex("00")})));
    EXPECT_FALSE(is_file_stream_preamble_prefix(8, xpc_wrapper(0x00100001, 1)));
}

// 32 HEADERS on odd streams 5 to 67 are accepted; a 33rd odd stream hits the unknown-stream limit.
// An even stream 102 hits the separate limit for pending file streams. Neither poisons.
TEST_F(FramerTest, PeerStreamLimitsAndReuse) {
    for (std::uint32_t s = 5; s < 5 + 2 * 32; s += 2) feed(h2_frame(1, 4, s));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    feed(h2_frame(1, 4, 101));
    EXPECT_EQ(error_text(run(framer->dispatch_frame(*run(framer->read_raw_frame())))),
              std::string(kPrefix) + "too many unknown H2 streams: limit 32");
    feed(h2_frame(1, 4, 102));
    EXPECT_EQ(error_text(run(framer->dispatch_frame(*run(framer->read_raw_frame())))),
              std::string(kPrefix) + "too many pending RemoteXPC file streams: limit 32");
    EXPECT_FALSE(framer->state().connection_error);

    // With stream 7 already seen, HEADERS for streams 5 and 4 are refused as reuse. DATA on stream
    // 8, higher than any seen, opens it as PeerOpen.
    H2Framer fresh(std::make_unique<GatedStream>(io.get_executor()));
    auto* s = static_cast<GatedStream*>(&fresh.stream());
    s->push(h2_frame(1, 4, 7));
    s->push(h2_frame(1, 4, 5));
    s->push(h2_frame(1, 4, 4));
    s->push(h2_frame(0, 0, 8, hex("00")));
    ASSERT_TRUE(run(fresh.dispatch_frame(*run(fresh.read_raw_frame()))));
    EXPECT_EQ(error_text(run(fresh.dispatch_frame(*run(fresh.read_raw_frame())))),
              std::string(kPrefix) + "peer stream 5 was already opened and cannot be reused");
    EXPECT_EQ(error_text(run(fresh.dispatch_frame(*run(fresh.read_raw_frame())))),
              std::string(kPrefix) + "peer stream 4 was already opened and cannot be reused");
    ASSERT_TRUE(run(fresh.dispatch_frame(*run(fresh.read_raw_frame()))));  // DATA opens unknown stream 8
    EXPECT_TRUE(fresh.state().streams.is(8, StreamState::PeerOpen));
}

// 33 streams, 5 to 69, each end after one byte. Only 32 PeerEnded tombstones are kept, so stream 5
// is evicted with its byte and buffered_total is 32.
TEST_F(FramerTest, EndedTombstonesAreBoundedAndReleaseWhatTheyHeld) {
    // 33 peer streams send one byte and end; the oldest tombstone is evicted with its byte.
    for (std::uint32_t i = 0; i < 33; ++i) feed(h2_frame(0, 1, 5 + 2 * i, hex("01")));
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_EQ(framer->state().streams.closed().count(StreamState::PeerEnded), 32u);
    EXPECT_EQ(framer->state().streams.closed().oldest(StreamState::PeerEnded), 7u);
    EXPECT_FALSE(framer->state().streams.is(5, StreamState::PeerEnded));
    EXPECT_FALSE(framer->state().streams.buffer(5));
    EXPECT_EQ(framer->state().buffered_total, 32u);
    EXPECT_EQ(error_text(run(framer->read_stream(5, 1))),
              std::string(kPrefix) + "peer stream 5 was already opened and cannot be reused");
    // Reading stream 7's one byte releases its buffer, and buffered_total falls to 31.
    auto kept = run(framer->read_stream(7, 1));
    ASSERT_TRUE(kept);
    EXPECT_EQ(bytes_of(*kept), hex("01"));
    EXPECT_FALSE(framer->state().streams.buffer(7));
    EXPECT_EQ(framer->state().buffered_total, 31u);

    // Reset tombstones are bounded the same way.
    H2Framer fresh(std::make_unique<GatedStream>(io.get_executor()));
    auto* s = static_cast<GatedStream*>(&fresh.stream());
    for (std::uint32_t i = 0; i < 33; ++i) {
        s->push(h2_frame(1, 4, 5 + 2 * i));
        s->push(h2_frame(3, 0, 5 + 2 * i, be32(i)));
    }
    for (int i = 0; i < 66; ++i) ASSERT_TRUE(run(fresh.dispatch_frame(*run(fresh.read_raw_frame()))));
    EXPECT_EQ(fresh.state().streams.closed().count(StreamState::Reset), 32u);
    EXPECT_FALSE(fresh.state().streams.is(5, StreamState::Reset));
    EXPECT_TRUE(fresh.state().streams.is(7, StreamState::Reset));
}

// 1024 × 16384 = 16777216 bytes fill stream 3 to its limit, and one more byte makes 16777217. A
// read on stream 1 triggers the check, and stream 3's buffer is then emptied.
TEST_F(FramerTest, PerStreamBufferLimit) {
    for (int i = 0; i < 1024; ++i) feed(h2_frame(0, 0, 3, ByteVec(16384, 0)));
    feed(h2_frame(0, 0, 3, ByteVec(1, 0)));
    auto r = run(framer->read_stream(1, 1));
    EXPECT_EQ(error_text(r), std::string(kPrefix) + "H2 stream 3 buffer 16777217 exceeds per-stream limit 16777216");
    EXPECT_EQ(framer->state().streams.buffered(3), 0u);
    EXPECT_EQ(framer->state().buffered_total, 0u);
}

// Each file stream holds 24 + (16384 - 24) + 1023 × 16384 = 16777216 bytes, so four streams make
// 67108864. One more byte on stream 1 is refused, and the total stays 67108864.
TEST_F(FramerTest, PerConnectionBufferLimit) {
    // Four accepted file streams fill 64 MiB; one more byte anywhere is refused.
    for (std::uint32_t s : {2u, 4u, 6u, 8u}) {
        feed(h2_frame(0, 0, s, preamble()));
        feed(h2_frame(0, 0, s, ByteVec(16384 - 24, 0)));
        for (int i = 1; i < 1024; ++i) feed(h2_frame(0, 0, s, ByteVec(16384, 0)));
    }
    feed(h2_frame(0, 0, 1, ByteVec(1, 0)));
    auto r = run(framer->read_stream(1, 1));
    EXPECT_EQ(error_text(r), std::string(kPrefix) + "H2 buffered bytes 67108865 exceed connection limit 67108864");
    EXPECT_EQ(framer->state().buffered_total, 67108864u);
}

// The first write uses the whole 65535 window. The next write must wait, while 1025 one-byte DATA
// frames arrive; the 1025th exceeds the 1024-frame queue limit and poisons the connection.
TEST_F(FramerTest, PendingDataFramesWhileWaitingAreBounded) {
    ASSERT_TRUE(run(framer->write_stream(1, ByteVec(65535, 0))));
    for (int i = 0; i < 1025; ++i) feed(h2_frame(0, 0, 1, hex("01")));
    auto r = run(framer->write_stream(1, hex("02")));
    EXPECT_EQ(error_text(r),
              std::string(kPrefix) + "too many pending DATA frames while waiting for outbound capacity: limit 1024");
    EXPECT_TRUE(framer->state().connection_error);
}

// Setup per case: HEADERS opens peer stream 9, HEADERS with flags 5 opens and ends stream 11, and
// a 65500-byte write leaves 35 in both the connection and stream-1 windows. Then one WINDOW_UPDATE
// is dispatched.
TEST_F(FramerTest, WindowUpdateProcessing) {
    struct Case {
        const char* name;
        std::uint32_t stream;
        ByteVec payload;
        const char* error;  // nullptr: accepted
        // Whether the case must leave connection_error set. A zero increment on open stream 1 and
        // an update for ended stream 11 fail without poisoning.
        bool poisons;
    } cases[] = {
        {"connection", 0, be32(100), nullptr, false},
        {"open stream", 1, be32(100), nullptr, false},
        {"unknown peer stream", 9, be32(100), nullptr, false},
        {"short payload", 0, hex("00 00 01"), "WINDOW_UPDATE payload must be 4 bytes, got 3", true},
        {"zero on connection", 0, be32(0), "WINDOW_UPDATE for stream 0 has a zero increment", true},
        {"zero on unseen stream", 21, be32(0), "WINDOW_UPDATE for stream 21 has a zero increment", true},
        {"zero on open stream", 1, be32(0), "WINDOW_UPDATE for stream 1 has a zero increment", false},
        {"connection past 2^31-1", 0, be32(2147483613u),
         "connection outbound window 2147483648 exceeds 2147483647", true},
        {"stream past 2^31-1", 1, be32(2147483647u), "stream 1 outbound window 2147483682 exceeds 2147483647", true},
        {"ended stream", 11, be32(5), "WINDOW_UPDATE received for closed stream 11", false},
        {"unopened stream", 3, be32(5), "WINDOW_UPDATE received for unopened stream 3", true},
    };
    for (auto& c : cases) {
        H2Framer f(std::make_unique<GatedStream>(io.get_executor()));
        auto* s = static_cast<GatedStream*>(&f.stream());
        s->push(h2_frame(1, 4, 9));
        s->push(h2_frame(1, 5, 11));
        ASSERT_TRUE(run(f.write_stream(1, ByteVec(65500, 0))));
        ASSERT_TRUE(run(f.dispatch_frame(*run(f.read_raw_frame()))));
        ASSERT_TRUE(run(f.dispatch_frame(*run(f.read_raw_frame()))));
        auto r = run(f.dispatch_frame(RawFrame{8, 0, c.stream, SharedBytes(c.payload)}));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << error_text(r);
        } else {
            EXPECT_EQ(error_text(r), std::string(kPrefix) + c.error) << c.name;
        }
        // has_value() is compared in every case, so accepted updates must also leave the
        // connection unpoisoned.
        EXPECT_EQ(f.state().connection_error.has_value(), c.poisons) << c.name;
    }
}

// Stream 0 and ids with the top bit set are invalid local stream ids; 0x80000000 also poisons the
// connection.
TEST_F(FramerTest, OpenStreamRejectsInvalidIds) {
    EXPECT_EQ(error_text(run(framer->open_stream(0))), std::string(kPrefix) + "invalid local stream ID 0");
    H2Framer f(std::make_unique<GatedStream>(io.get_executor()));
    EXPECT_EQ(error_text(run(f.open_stream(0x80000000))), std::string(kPrefix) + "invalid local stream ID 2147483648");
    EXPECT_TRUE(f.state().connection_error);
    // Opening another client stream takes it out of the peer-stream sets.
    H2Framer g(std::make_unique<GatedStream>(io.get_executor()));
    // Opening odd stream 5 locally puts it in Open state with a receive buffer and the default
    // 65535 send window.
    ASSERT_TRUE(run(g.open_stream(5)));
    EXPECT_TRUE(g.state().streams.is(5, StreamState::Open));
    EXPECT_TRUE(g.state().streams.buffer(5));
    EXPECT_EQ(g.state().streams.at(5).send_window.value(), 65535);
}
