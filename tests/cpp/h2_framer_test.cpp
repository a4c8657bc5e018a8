// HTTP/2 framer: frames on the wire, setup, the resumable reader and writer, SETTINGS, GOAWAY,
// RST_STREAM and the poisoning rules.
#include "support/xpc_framer_fixture.h"
#include "support/xpc_log_capture.h"

using namespace quorvex;
using namespace quorvex::xpc;
using namespace quorvex::test_support;

namespace {

// Every framer protocol error carries this prefix; the error strings in the case tables below omit
// it.
constexpr const char* kPrefix = "H2 protocol error: ";

// Builds what the client sends at connection setup. Tests 304 and 305 show the two hex blocks are
// build_client_settings_frame() and build_window_update_frame(0, 0xFF0001), appended after the
// preface.
ByteVec preface_settings_window_update() {
    ByteVec out(kClientPreface.begin(), kClientPreface.end());
    auto settings = hex("00 00 0C 04 00 00 00 00 00 00 03 00 00 00 64 00 04 01 00 00 00");
    auto wu = hex("00 00 04 08 00 00 00 00 00 00 FF 00 01");
    out.insert(out.end(), settings.begin(), settings.end());
    out.insert(out.end(), wu.begin(), wu.end());
    return out;
}

// Same bytes as build_settings_ack(), as checked in BuildersAreByteExact.
const ByteVec kSettingsAck = hex("00 00 00 04 01 00 00 00 00");

}  // namespace

// Builders mask the reserved top bit of stream ids and increments. Stream 0x80000003 goes out as
// 3, and increment 0xFFFFFFFF goes out as 7F FF FF FF. HEADERS frames are empty with flags 0x04.
TEST(H2Frames, BuildersAreByteExact) {
    EXPECT_EQ(build_headers_frame(1), hex("00 00 00 01 04 00 00 00 01"));
    EXPECT_EQ(build_settings_ack(), kSettingsAck);
    EXPECT_EQ(build_window_update_frame(0, 0xFF0001), hex("00 00 04 08 00 00 00 00 00 00 FF 00 01"));
    EXPECT_EQ(build_client_settings_frame(), hex("00 00 0C 04 00 00 00 00 00 00 03 00 00 00 64 00 04 01 00 00 00"));
    EXPECT_EQ(build_data_frame(0x80000003, hex("AA BB")), hex("00 00 02 00 00 00 00 00 03 AA BB"));
    EXPECT_EQ(build_window_update_frame(5, 0xFFFFFFFF), hex("00 00 04 08 00 00 00 00 05 7F FF FF FF"));
    EXPECT_EQ(build_data_frame(1, {}), hex("00 00 00 00 00 00 00 00 01"));
}

// The server side is scripted before connect runs. The last pushed frame must stay unread, which
// proves connect returns right after acknowledging the server's SETTINGS.
TEST_F(FramerTest, ConnectWritesSetupAndStopsAfterAcknowledgingServerSettings) {
    auto stream = std::make_unique<GatedStream>(io.get_executor());
    auto* server = stream.get();
    // An early connection WINDOW_UPDATE of 1000 is applied: conn_send_window becomes 65535 + 1000.
    server->push(h2_frame(8, 0, 0, be32(1000)));  // WINDOW_UPDATE before SETTINGS
    server->push(h2_frame(4, 1, 0));              // an ACK of our SETTINGS
    server->push(h2_frame(4, 0, 0, settings_payload({{4, 1000000}, {5, 32768}})));
    // A type-6 frame left in the script; pending_chunks() == 1 below confirms connect did not
    // consume it.
    server->push(h2_frame(6, 0, 0, ByteVec(8, 0)));  // stays unread
    LogCapture logs;
    // LogCapture is created before connect so the trace lines for both handshake and dispatched
    // frames are recorded.
    auto connected = run(H2Framer::connect(std::move(stream)));
    constexpr std::string_view kTarget = "quorvex_core::xpc::h2_raw";
    EXPECT_TRUE(logs.contains(log::Level::Trace, kTarget, "h2: handshake frame type=8 flags=0x00 stream=0 len=4"));
    EXPECT_TRUE(logs.contains(log::Level::Trace, kTarget, "h2: handshake frame type=4 flags=0x01 stream=0 len=0"));
    EXPECT_TRUE(logs.contains(log::Level::Trace, kTarget, "h2: dispatch frame type=SETTINGS flags=0x00 stream=0 len=12"));
    EXPECT_TRUE(logs.contains(log::Level::Trace, kTarget, "h2: dispatch frame type=WINDOW_UPDATE flags=0x00 stream=0 len=4"));
    ASSERT_TRUE(connected) << connected.error().to_string();
    // Expected wire output is the preface, SETTINGS and WINDOW_UPDATE, followed by exactly one
    // SETTINGS ACK.
    auto expected = preface_settings_window_update();
    expected.insert(expected.end(), kSettingsAck.begin(), kSettingsAck.end());
    EXPECT_EQ(server->written(), expected);
    EXPECT_EQ(server->pending_chunks(), 1u);
    // The peer's SETTINGS values for identifiers 4 and 5 are stored as peer_initial_window and
    // peer_max_frame_size.
    EXPECT_EQ(connected->state().conn_send_window, 65535 + 1000);
    EXPECT_EQ(connected->state().peer_initial_window, 1000000);
    EXPECT_EQ(connected->state().peer_max_frame_size, 32768u);
}

// Three setups hit the deadline in different phases: a silent peer, a peer that accepts only 10
// bytes of the setup write, and a deadline already in the past. Each ends as an I/O TimedOut.
TEST_F(FramerTest, ConnectWithDeadlineTimesOutInEachPhase) {
    using namespace std::chrono_literals;
    auto silent = std::make_unique<GatedStream>(io.get_executor());
    auto waiting = run(H2Framer::connect_with_deadline(std::move(silent), H2Framer::Clock::now() + 60ms));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().io_error().kind, IoKind::TimedOut);
    EXPECT_EQ(waiting.error().to_string(), "IO error: H2 handshake timed out waiting for server SETTINGS");

    auto stuck = std::make_unique<GatedStream>(io.get_executor());
    // A 10-byte write budget leaves the setup bytes half written, so the timeout falls in the
    // writing phase and its message names that phase.
    stuck->set_write_budget(10);
    auto writing = run(H2Framer::connect_with_deadline(std::move(stuck), H2Framer::Clock::now() + 60ms));
    ASSERT_FALSE(writing);
    EXPECT_EQ(writing.error().io_error().kind, IoKind::TimedOut);
    EXPECT_EQ(writing.error().to_string(),
              "IO error: H2 handshake timed out writing client preface/SETTINGS/WINDOW_UPDATE");

    // A deadline already past still lets nothing through, and says so.
    auto late = std::make_unique<GatedStream>(io.get_executor());
    // A deadline one second in the past must fail with TimedOut.
    auto expired = run(H2Framer::connect_with_deadline(std::move(late), H2Framer::Clock::now() - 1s));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().io_error().kind, IoKind::TimedOut);
}

// A payload of exactly 16384 bytes is accepted. 16385 is refused from the header alone and poisons
// the framer.
TEST_F(FramerTest, FramePayloadLimit) {
    feed(h2_frame(6, 0, 0, ByteVec(16384, 7)));
    auto ok = run(framer->read_raw_frame());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload.size(), 16384u);

    feed(hex("00 40 01 00 00 00 00 00 01"));
    auto over = run(framer->read_raw_frame());
    // error_text shows the poisoned message carries the shared prefix.
    EXPECT_EQ(error_text(over), std::string(kPrefix) + "frame payload 16385 exceeds max frame size 16384");
    // Poisoned: every later operation fails with the same text, without touching the stream.
    EXPECT_EQ(error_text(run(framer->open_stream(1))), std::string(kPrefix) + "frame payload 16385 exceeds max frame size 16384");
    // The later open_stream failed without writing its HEADERS frame.
    EXPECT_TRUE(peer->written().empty());
}

// run_abandoning stops an operation mid-way. The reader keeps its partial header or payload, so a
// later call continues from the same byte.
TEST_F(FramerTest, AbandonedReadResumesWhereItStopped) {
    auto frame = h2_frame(0x0A, 0x5, 7, hex("01 02 03 04 05 06"));
    // Cut inside the header, then inside the payload.
    feed(ByteVec(frame.begin(), frame.begin() + 5));
    // Only 5 of the 9 header bytes are available, so the read is abandoned with header_filled() at
    // 5.
    EXPECT_FALSE(run_abandoning(framer->read_raw_frame()));
    EXPECT_EQ(framer->state().reader.header_filled(), 5u);
    // Bytes 5 to 12 finish the 9-byte header and add 12 - 9 = 3 payload bytes, so payload_filled()
    // is 3.
    feed(ByteVec(frame.begin() + 5, frame.begin() + 12));
    EXPECT_FALSE(run_abandoning(framer->read_raw_frame()));
    EXPECT_EQ(framer->state().reader.payload_filled(), 3u);
    feed(ByteVec(frame.begin() + 12, frame.end()));
    // A second frame queued behind the first checks that resuming does not consume bytes belonging
    // to the next frame.
    feed(h2_frame(0x0B, 0, 9));

    auto first = run(framer->read_raw_frame());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 0x0A);
    EXPECT_EQ(first->flags, 0x5);
    EXPECT_EQ(first->stream_id, 7u);
    EXPECT_EQ(ByteVec(first->payload.data(), first->payload.data() + first->payload.size()), hex("01 02 03 04 05 06"));
    auto second = run(framer->read_raw_frame());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, 0x0B);
    EXPECT_EQ(second->stream_id, 9u);
}

// The top bit of the 32-bit stream field is reserved; the reader masks it, so 0x80000005 reads as
// stream 5.
TEST_F(FramerTest, ReservedBitOfStreamIdIsIgnored) {
    feed(h2_frame(6, 0, 0x80000005));
    auto frame = run(framer->read_raw_frame());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stream_id, 5u);
}

// A header announcing 4 payload bytes followed by only 1 byte before end of stream.
TEST_F(FramerTest, EndOfStreamInsideAFrameIsUnexpectedEof) {
    feed(hex("00 00 04 06 00 00 00 00 00 01"));
    peer->end_after_script();
    auto r = run(framer->read_raw_frame());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), H2Error::Kind::Io);
    EXPECT_EQ(r.error().io_error().kind, IoKind::UnexpectedEof);
    // A truncated stream is reported as an I/O error and does not set connection_error, unlike
    // protocol violations.
    EXPECT_FALSE(framer->state().connection_error);
}

// With a budget of 4, the 13-byte WINDOW_UPDATE frame (9-byte header plus 4-byte increment) is cut
// after 4 bytes. Its remaining 9 bytes are kept as pending_write, ending in 0x4D, which is 77.
TEST_F(FramerTest, AbandonedWriteLeavesItsTailForTheNextOperation) {
    peer->set_write_budget(4);
    EXPECT_FALSE(run_abandoning(framer->write_all_tracked(build_window_update_frame(0, 77))));
    ASSERT_TRUE(framer->state().pending_write);
    EXPECT_EQ(*framer->state().pending_write, hex("00 00 00 00 00 00 00 00 4D"));
    EXPECT_FALSE(framer->state().connection_error);

    peer->set_write_budget(std::nullopt);
    // The next operation first flushes the held tail. The peer then holds the whole WINDOW_UPDATE
    // followed by the new HEADERS frame.
    ASSERT_TRUE(run(framer->open_stream(1)));
    EXPECT_EQ(take_written(), cat_bytes({build_window_update_frame(0, 77), build_headers_frame(1)}));
    EXPECT_FALSE(framer->state().pending_write);

    // A write held before its first byte keeps the whole frame.
    peer->set_write_budget(0);
    // Budget 0 lets no byte through, so all 10 bytes of the 1-byte DATA frame stay pending.
    EXPECT_FALSE(run_abandoning(framer->write_stream(1, hex("AA"))));
    EXPECT_EQ(*framer->state().pending_write, hex("00 00 01 00 00 00 00 00 01 AA"));
    // Reads complete the pending write first too.
    peer->set_write_budget(std::nullopt);
    feed(h2_frame(6, 0, 0, ByteVec(8, 0)));
    // A read also completes the pending write before reading, as the written bytes show.
    ASSERT_TRUE(run(framer->read_raw_frame()));
    EXPECT_EQ(take_written(), hex("00 00 01 00 00 00 00 00 01 AA"));
}

// Cutting a HEADERS write after 3 bytes leaves the peer with a partial frame. The framer records
// opening_stream and fails every later call with a re-establish message.
TEST_F(FramerTest, AbandonedStreamOpeningPoisonsTheConnection) {
    peer->set_write_budget(3);
    EXPECT_FALSE(run_abandoning(framer->open_stream(5)));
    EXPECT_EQ(framer->state().opening_stream, 5u);
    peer->set_write_budget(std::nullopt);
    EXPECT_EQ(error_text(run(framer->read_stream(1, 1))),
              std::string(kPrefix) + "opening stream 5 was cancelled; the connection must be re-established");
}

// Reading 64 × 16384 = 1048576 bytes reaches the credit threshold, so read_stream must send
// WINDOW_UPDATE frames. A 5-byte budget cuts that write mid-frame, which poisons the connection.
TEST_F(FramerTest, AbandonedWindowUpdatePoisonsTheConnection) {
    ASSERT_TRUE(run(framer->open_stream(1)));
    take_written();
    for (int i = 0; i < 64; ++i) feed(h2_frame(0, 0, 1, ByteVec(16384, 1)));
    peer->set_write_budget(5);
    EXPECT_FALSE(run_abandoning(framer->read_stream(1, 64 * 16384)));
    EXPECT_TRUE(framer->state().window_update_in_progress);
    peer->set_write_budget(std::nullopt);
    EXPECT_EQ(error_text(run(framer->read_stream(1, 1))),
              std::string(kPrefix) + "WINDOW_UPDATE was cancelled mid-write; the connection must be re-established");
}

// A stream whose write always reports 0 bytes accepted; write_all_tracked reports this as
// IoKind::WriteZero.
TEST_F(FramerTest, WriteThatAcceptsNothingIsWriteZero) {
    struct ZeroStream final : ServiceStreamTrait {
        asio::any_io_executor ex;
        explicit ZeroStream(asio::any_io_executor e) : ex(std::move(e)) {}
        asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes) override { co_return std::size_t{0}; }
        asio::awaitable<Result<std::size_t, IoError>> write(Bytes) override { co_return std::size_t{0}; }
        asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }
        asio::awaitable<Result<void, IoError>> shutdown() override { co_return Result<void, IoError>{}; }
        asio::any_io_executor get_executor() override { return ex; }
    };
    H2Framer zero(std::make_unique<ZeroStream>(io.get_executor()));
    auto r = run(zero.write_all_tracked(build_settings_ack()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error().kind, IoKind::WriteZero);
}

// Each case uses its own framer. An accepted SETTINGS frame must produce exactly one ACK. A
// rejected one writes nothing, records its message as connection_error and leaves
// peer_initial_window unchanged.
TEST_F(FramerTest, SettingsProcessing) {
    struct Case {
        const char* name;
        ByteVec frame;
        const char* error;  // nullptr: accepted and acknowledged
    } cases[] = {
        {"largest window and frame size", h2_frame(4, 0, 0, settings_payload({{4, 2147483647}, {5, 16777215}})), nullptr},
        {"unknown identifier", h2_frame(4, 0, 0, settings_payload({{9, 5}})), nullptr},
        {"empty", h2_frame(4, 0, 0), nullptr},
        {"window too large", h2_frame(4, 0, 0, settings_payload({{4, 2147483648u}})),
         "SETTINGS_INITIAL_WINDOW_SIZE 2147483648 exceeds 2147483647"},
        {"frame size too small", h2_frame(4, 0, 0, settings_payload({{5, 16383}})),
         "SETTINGS_MAX_FRAME_SIZE 16383 is outside 16384..=16777215"},
        {"frame size too large", h2_frame(4, 0, 0, settings_payload({{5, 16777216}})),
         "SETTINGS_MAX_FRAME_SIZE 16777216 is outside 16384..=16777215"},
        {"not stream 0", h2_frame(4, 0, 1), "SETTINGS frame must use stream 0"},
        {"ack with payload", h2_frame(4, 1, 0, settings_payload({{4, 1}})), "SETTINGS ACK frame must have an empty payload"},
        {"ragged payload", h2_frame(4, 0, 0, ByteVec(7, 0)), "SETTINGS payload length must be a multiple of 6, got 7"},
    };
    for (auto& c : cases) {
        H2Framer f(std::make_unique<GatedStream>(io.get_executor()));
        auto* s = static_cast<GatedStream*>(&f.stream());
        auto before_window = f.state().peer_initial_window;
        // Rebuilds a RawFrame from the encoded bytes: type at offset 3, flags at 4, payload from
        // 9. Only the low stream byte at offset 8 is used, which is enough for stream ids 0 and 1
        // here.
        auto r = run(f.dispatch_frame(RawFrame{c.frame[3], c.frame[4], static_cast<std::uint32_t>(c.frame[8]),
                                               SharedBytes(ByteVec(c.frame.begin() + 9, c.frame.end()))}));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name;
            EXPECT_EQ(s->written(), kSettingsAck) << c.name;
        } else {
            EXPECT_EQ(error_text(r), std::string(kPrefix) + c.error) << c.name;
            EXPECT_TRUE(s->written().empty()) << c.name;
            EXPECT_EQ(f.state().connection_error, std::string(c.error)) << c.name;
            EXPECT_EQ(f.state().peer_initial_window, before_window) << c.name;
        }
    }
}

// Stream 1 has already sent 1000 bytes, so a new initial window of 100000 leaves 100000 - 1000 =
// 99000 on the stream.
TEST_F(FramerTest, InitialWindowChangeAppliesToOpenStreams) {
    ASSERT_TRUE(run(framer->write_stream(1, ByteVec(1000, 0))));
    feed(h2_frame(4, 0, 0, settings_payload({{4, 100000}})));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_EQ(framer->state().streams.at(1).send_window.value(), 100000 - 1000);
    // Shrinking below what was already sent leaves a negative window, which is legal.
    feed(h2_frame(4, 0, 0, settings_payload({{4, 0}})));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_EQ(framer->state().streams.at(1).send_window.value(), -1000);
    // The first invalid entry stops the frame: nothing of it applies.
    feed(h2_frame(4, 0, 0, settings_payload({{4, 5000}, {5, 1}})));
    EXPECT_FALSE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    EXPECT_EQ(framer->state().streams.at(1).send_window.value(), -1000);
    EXPECT_EQ(framer->state().peer_initial_window, 0);
}

// A type-6 frame, three other types and an unknown type 0x42 are each dispatched successfully. The
// framer never writes any reply for them.
TEST_F(FramerTest, PingIsIgnoredAndNeverAnswered) {
    feed(h2_frame(6, 0, 0, hex("01 02 03 04 05 06 07 08")));
    ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    for (std::uint8_t type : {2, 5, 9, 0x42}) {
        feed(h2_frame(type, 0, 1, hex("00 00 00 00 00")));
        ASSERT_TRUE(run(framer->dispatch_frame(*run(framer->read_raw_frame()))));
    }
    EXPECT_TRUE(peer->written().empty());
}

// GOAWAY last-stream may repeat or go down (9, then 5, then 5 again). Opening stream 7 above it or
// stream 3 below it fails without poisoning, but raising it to 6 poisons the connection.
TEST_F(FramerTest, GoawayRules) {
    auto goaway = [](std::uint32_t last, std::uint32_t code) { return cat_bytes({be32(last), be32(code)}); };
    auto dispatch = [&](std::uint32_t stream, ByteVec payload) {
        return run(framer->dispatch_frame(RawFrame{7, 0, stream, SharedBytes(std::move(payload))}));
    };
    ASSERT_TRUE(dispatch(0, goaway(9, 0)));
    EXPECT_EQ(framer->state().goaway->last_stream, 9u);
    // Bytes after the first 8 are accepted, and last_stream still updates to 5.
    ASSERT_TRUE(dispatch(0, cat_bytes({goaway(5, 0), hex("DE AD")})));  // debug data after the 8 bytes
    EXPECT_EQ(framer->state().goaway->last_stream, 5u);
    ASSERT_TRUE(dispatch(0, goaway(5, 0)));
    EXPECT_EQ(error_text(run(framer->open_stream(7))),
              std::string(kPrefix) + "stream 7 was refused by peer GOAWAY (last stream 5, error code 0)");
    EXPECT_EQ(error_text(run(framer->open_stream(3))),
              std::string(kPrefix) + "cannot open stream 3 after peer GOAWAY (last stream 5, error code 0)");
    EXPECT_FALSE(framer->state().connection_error);
    EXPECT_EQ(error_text(dispatch(0, goaway(6, 0))), std::string(kPrefix) + "GOAWAY last stream 6 exceeds previous 5");
    EXPECT_TRUE(framer->state().connection_error);

    // Each rejected GOAWAY uses a fresh framer. A non-zero error code, a non-zero stream and a
    // 7-byte payload each set connection_error to the same message.
    struct Case {
        std::uint32_t stream;
        ByteVec payload;
        const char* error;
    } cases[] = {
        {0, goaway(3, 2), "peer sent GOAWAY with error code 2"},
        {1, goaway(3, 0), "GOAWAY frame must use stream 0"},
        {0, hex("00 00 00 01 00 00 00"), "GOAWAY payload must be at least 8 bytes, got 7"},
    };
    for (auto& c : cases) {
        H2Framer f(std::make_unique<GatedStream>(io.get_executor()));
        auto r = run(f.dispatch_frame(RawFrame{7, 0, c.stream, SharedBytes(c.payload)}));
        EXPECT_EQ(error_text(r), std::string(kPrefix) + c.error);
        EXPECT_EQ(f.state().connection_error, std::string(c.error));
    }
}

// Each case is a connection error on a fresh framer. Stream 9 has never been seen, so an
// RST_STREAM for it counts as a frame on an idle stream.
TEST_F(FramerTest, FramesThatAreInvalidOnStreamZeroOrIdle) {
    struct Case {
        std::uint8_t type;
        std::uint32_t stream;
        ByteVec payload;
        const char* error;
    } cases[] = {
        {0, 0, hex("01"), "DATA frame is not valid on stream 0"},
        {1, 0, {}, "HEADERS frame is not valid on stream 0"},
        {3, 0, be32(8), "RST_STREAM frame is not valid on stream 0"},
        {3, 1, hex("00 00 08"), "RST_STREAM payload must be 4 bytes, got 3"},
        {3, 9, be32(8), "RST_STREAM received for idle stream 9"},
    };
    for (auto& c : cases) {
        H2Framer f(std::make_unique<GatedStream>(io.get_executor()));
        auto r = run(f.dispatch_frame(RawFrame{c.type, 0, c.stream, SharedBytes(c.payload)}));
        EXPECT_EQ(error_text(r), std::string(kPrefix) + c.error);
        EXPECT_EQ(f.state().connection_error, std::string(c.error));
    }
}

// After the first connection_protocol_error, later calls return the first message rather than
// their own.
TEST_F(FramerTest, FirstConnectionErrorWins) {
    EXPECT_EQ(framer->connection_protocol_error("first").to_string(), "H2 protocol error: first");
    EXPECT_EQ(framer->connection_protocol_error("second").to_string(), "H2 protocol error: first");
    EXPECT_EQ(H2Error::io(IoError::with(IoKind::Other, "boom")).to_string(), "IO error: boom");
}
