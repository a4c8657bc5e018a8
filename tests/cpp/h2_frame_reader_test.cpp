// HTTP/2 frames decoded from bytes alone: the frame reader under every split of its input, the
// payload decoders, and the stream state table.
#include <gtest/gtest.h>

#include "support/xpc_bytes.h"
#include "xpc/h2/frame_reader.h"
#include "xpc/h2/stream_state.h"

using namespace quorvex;
using namespace quorvex::xpc;
using namespace quorvex::test_support;

namespace {

// Value form of a decoded frame, so whole frame sequences can be compared with == and printed on
// mismatch.
struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    ByteVec payload;
    bool operator==(const Frame&) const = default;
};

// Copies the payload out of the reader's shared buffer so the comparison does not depend on that
// buffer's lifetime.
Frame plain(const RawFrame& f) { return {f.type, f.flags, f.stream_id, ByteVec(f.payload.data(), f.payload.data() + f.payload.size())}; }

}  // namespace

TEST(H2FrameReader, SameFramesHoweverTheBytesAreSplit) {
    // Five frames covering a SETTINGS frame, an empty frame with flags, a full 16384-byte payload,
    // a 4-byte payload and the largest stream id 0x7FFFFFFF with an unknown type.
    const std::vector<Frame> sent = {
        {4, 0, 0, settings_payload({{4, 1000}})},
        {1, 4, 1, {}},
        {0, 1, 3, ByteVec(16384, 0x5A)},
        {8, 0, 0, be32(7)},
        {0x0A, 0xFF, 0x7FFFFFFF, hex("01")},
    };
    // Concatenates the encoded frames into one byte stream to be fed in pieces.
    ByteVec wire;
    for (const auto& f : sent) {
        auto bytes = h2_frame(f.type, f.flags, f.stream, f.payload);
        wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    // The reserved top bit of the stream identifier is dropped.
    wire[wire.size() - 10 + 5] |= 0x80;
    // Steps 1, 2, 8, 9 and 10 cut inside, at, and just past the 9-byte header. 4096 cuts inside
    // the 16384-byte payload, and wire.size() feeds everything in one call.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{9}, std::size_t{10},
                             std::size_t{4096}, wire.size()}) {
        // A fresh reader for each step, so no partial state carries between split sizes.
        H2FrameReader reader;
        std::vector<Frame> got;
        for (std::size_t at = 0; at < wire.size(); at += step) {
            // The last chunk is clipped with min so the subspan never runs past the end of the
            // wire.
            auto frames = reader.feed(std::span(wire).subspan(at, std::min(step, wire.size() - at)));
            ASSERT_TRUE(frames) << frames.error();
            // A single feed may return zero, one or several complete frames; they are gathered in
            // order.
            for (const auto& f : *frames) got.push_back(plain(f));
        }
        EXPECT_EQ(got, sent) << "split every " << step;
        // After the final frame no header bytes remain buffered, so the reader finishes on a frame
        // boundary.
        EXPECT_EQ(reader.header_filled(), 0u);
    }
}

// The header alone is enough to refuse: the 24-bit length field 0x004001 is 16385, one over 16384.
// The payload is never awaited.
TEST(H2FrameReader, RefusesOversizedFrameBeforeReadingIt) {
    H2FrameReader reader;
    auto r = reader.feed(hex("00 40 01 00 00 00 00 00 01"));
    EXPECT_EQ(r.error(), "frame payload 16385 exceeds max frame size 16384");
}

TEST(H2FrameDecode, PayloadsAndTheirFaults) {
    // Wraps a payload in a RawFrame so the decoders can be called without going through the
    // reader.
    auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, ByteVec payload) {
        return RawFrame{type, flags, stream, SharedBytes(std::move(payload))};
    };
    // Identifiers 4 and 5 are the initial window and max frame size, as the error cases below name
    // them. Identifier 9 is unknown and is skipped without error.
    auto settings = decode_settings(frame(4, 0, 0, settings_payload({{4, 70000}, {5, 20000}, {9, 1}})));
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->ack);
    EXPECT_EQ(settings->initial_window, 70000u);
    EXPECT_EQ(settings->max_frame_size, 20000u);
    // Flag 1 on an empty SETTINGS frame is decoded as an acknowledgement.
    EXPECT_TRUE(decode_settings(frame(4, 1, 0, {}))->ack);
    // The last-stream word 0x80000009 carries the reserved top bit, which is masked off to give 9.
    // The trailing byte after the first 8 bytes is accepted as extra data.
    auto goaway = decode_goaway(frame(7, 0, 0, cat_bytes({be32(0x80000009), be32(2), hex("AA")})));
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->last_stream, 9u);
    EXPECT_EQ(goaway->error_code, 2u);
    EXPECT_EQ(decode_rst_stream(frame(3, 0, 5, be32(8))), 8u);
    // The reserved bit is masked from the increment, giving 0. This decoder accepts a zero
    // increment; the framer tests show it is rejected later, when the frame is dispatched.
    EXPECT_EQ(decode_window_update(frame(8, 0, 5, be32(0x80000000))), 0u);

    // Each malformed frame paired with the exact message its decoder must return.
    struct Case {
        RawFrame frame;
        const char* error;
    } cases[] = {
        {frame(4, 0, 1, {}), "SETTINGS frame must use stream 0"},
        {frame(4, 1, 0, hex("00")), "SETTINGS ACK frame must have an empty payload"},
        {frame(4, 0, 0, hex("00 04 00")), "SETTINGS payload length must be a multiple of 6, got 3"},
        {frame(4, 0, 0, settings_payload({{4, 0x80000000}})), "SETTINGS_INITIAL_WINDOW_SIZE 2147483648 exceeds 2147483647"},
        {frame(4, 0, 0, settings_payload({{5, 16383}})), "SETTINGS_MAX_FRAME_SIZE 16383 is outside 16384..=16777215"},
        {frame(7, 0, 1, ByteVec(8, 0)), "GOAWAY frame must use stream 0"},
        {frame(7, 0, 0, ByteVec(7, 0)), "GOAWAY payload must be at least 8 bytes, got 7"},
        {frame(3, 0, 0, be32(1)), "RST_STREAM frame is not valid on stream 0"},
        {frame(3, 0, 1, hex("00 00 00 00 00")), "RST_STREAM payload must be 4 bytes, got 5"},
        {frame(8, 0, 1, hex("00 00 01")), "WINDOW_UPDATE payload must be 4 bytes, got 3"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Picks the decoder by frame type: 4 SETTINGS, 7 GOAWAY, 3 RST_STREAM. The default branch
        // covers the type-8 WINDOW_UPDATE rows.
        switch (c.frame.type) {
            case 4: error = decode_settings(c.frame).error(); break;
            case 7: error = decode_goaway(c.frame).error(); break;
            case 3: error = decode_rst_stream(c.frame).error(); break;
            default: error = decode_window_update(c.frame).error(); break;
        }
        EXPECT_EQ(error, c.error);
    }
}

// next_state returns the new state, or nullopt when the event is not allowed in the current state.
TEST(H2StreamState, TransitionTable) {
    using S = StreamState;
    using E = StreamEvent;
    struct Case {
        S from;
        E event;
        // An empty optional marks a transition the table refuses.
        std::optional<S> to;
    } cases[] = {
        {S::Idle, E::SendHeaders, S::Open},
        {S::PeerOpen, E::SendHeaders, S::Open},
        {S::File, E::SendHeaders, S::Open},
        {S::PeerEnded, E::SendHeaders, std::nullopt},
        {S::Reset, E::SendHeaders, std::nullopt},
        {S::Idle, E::PeerOpens, S::PeerOpen},
        {S::Open, E::PeerOpens, std::nullopt},
        {S::Idle, E::PeerOpensFile, S::FilePreamble},
        {S::FilePreamble, E::PreambleSeen, S::File},
        {S::Idle, E::PreambleSeen, S::File},
        {S::PeerOpen, E::PreambleSeen, std::nullopt},
        {S::Open, E::PeerEnds, S::PeerEnded},
        {S::File, E::PeerEnds, S::PeerEnded},
        {S::PeerEnded, E::PeerEnds, std::nullopt},
        {S::Reset, E::PeerEnds, std::nullopt},
        {S::PeerEnded, E::PeerResets, S::Reset},
        {S::Reset, E::PeerResets, S::Reset},
    };
    // Failure output names both the state and the event through state_name and event_name.
    for (const auto& c : cases) {
        EXPECT_EQ(next_state(c.from, c.event), c.to) << state_name(c.from) << " + " << event_name(c.event);
    }
}
