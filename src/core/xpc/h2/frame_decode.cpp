/*
 * Checks and unpacks a received frame header and the payloads of SETTINGS, GOAWAY, RST_STREAM and
 * WINDOW_UPDATE. Each returns either the fields or an error text built with cat. Each payload
 * decoder checks the payload size before reading big-endian fields from it, so no load runs past
 * the payload. Nothing here keeps state. The bound on the header length is what limits how much
 * the frame reader later allocates.
 */
#include "xpc/h2/frame_decode.h"

#include "proto/byte_order.h"
#include "rt/text.h"

namespace quorvex::xpc {

namespace {

// A SETTINGS entry is a 2-byte id followed by a 4-byte value.
constexpr std::size_t kSettingsEntryLen = 6;
// A GOAWAY payload holds the last stream id and then the error code; any bytes after those 8 are
// ignored.
constexpr std::size_t kGoawayFixedLen = 8;
constexpr std::size_t kRstStreamLen = 4;
constexpr std::size_t kWindowUpdateLen = 4;

}  // namespace

Result<FrameHeaderFields, std::string> decode_frame_header(const std::array<std::uint8_t, kFrameHeaderLen>& bytes) {
    FrameHeaderFields header;
    // The first three bytes form the length. For example, 00 40 00 gives 16384 and passes, while
    // 00 40 01 gives 16385 and is refused below.
    header.length = load_be<std::uint32_t>(bytes.data(), 3);
    header.type = bytes[3];
    header.flags = bytes[4];
    // The reserved top bit of the stream id is dropped.
    header.stream_id = load_be<std::uint32_t>(bytes.data() + 5) & kStreamIdMask;
    // The header is checked once all its fields are read, and before anything is sized from the
    // length.
    if (header.length > kMaxInboundFrameSize) {
        return fail(cat("frame payload ", header.length, " exceeds max frame size ", kMaxInboundFrameSize));
    }
    return header;
}

Result<SettingsFields, std::string> decode_settings(const RawFrame& frame) {
    if (frame.stream_id != 0) return fail(std::string("SETTINGS frame must use stream 0"));
    const auto& payload = frame.payload;
    SettingsFields out;
    // When ACK is set the frame is an acknowledgement whatever else it holds; only a non-empty
    // payload makes it fail.
    if (frame.flags & kFlagAck) {
        if (!payload.empty()) return fail(std::string("SETTINGS ACK frame must have an empty payload"));
        out.ack = true;
        return out;
    }
    // A 13-byte payload fails here; an empty one passes and yields no settings.
    if (payload.size() % kSettingsEntryLen != 0) {
        return fail(cat("SETTINGS payload length must be a multiple of 6, got ", payload.size()));
    }
    // Unknown ids are skipped. If an id repeats, its last value wins.
    for (std::size_t at = 0; at < payload.size(); at += kSettingsEntryLen) {
        const auto id = load_be<std::uint16_t>(payload.data() + at);
        const auto value = load_be<std::uint32_t>(payload.data() + at + 2);
        if (id == kSettingsInitialWindowSize) {
            // The value is compared as a 64-bit window, so 2147483648 is refused and 2147483647 is
            // accepted.
            if (value > kMaxWindow) return fail(cat("SETTINGS_INITIAL_WINDOW_SIZE ", value, " exceeds ", kMaxWindow));
            out.initial_window = value;
        } else if (id == kSettingsMaxFrameSize) {
            // Outside 16384..16777215 the value is refused: 16383 fails, 16384 passes.
            if (value < kDefaultMaxFrameSize || value > kMaxFrameSizeLimit) {
                return fail(cat("SETTINGS_MAX_FRAME_SIZE ", value, " is outside ", kDefaultMaxFrameSize, "..=",
                                kMaxFrameSizeLimit));
            }
            out.max_frame_size = value;
        }
    }
    return out;
}

Result<GoawayInfo, std::string> decode_goaway(const RawFrame& frame) {
    if (frame.stream_id != 0) return fail(std::string("GOAWAY frame must use stream 0"));
    if (frame.payload.size() < kGoawayFixedLen) {
        return fail(cat("GOAWAY payload must be at least 8 bytes, got ", frame.payload.size()));
    }
    // Only the last stream id is masked to 31 bits; the error code is returned as read.
    return GoawayInfo{load_be<std::uint32_t>(frame.payload.data()) & kStreamIdMask,
                      load_be<std::uint32_t>(frame.payload.data() + 4)};
}

Result<std::uint32_t, std::string> decode_rst_stream(const RawFrame& frame) {
    // RST_STREAM always names a stream, so stream 0 is refused.
    if (frame.stream_id == 0) return fail(std::string("RST_STREAM frame is not valid on stream 0"));
    if (frame.payload.size() != kRstStreamLen) {
        return fail(cat("RST_STREAM payload must be 4 bytes, got ", frame.payload.size()));
    }
    return load_be<std::uint32_t>(frame.payload.data());
}

// No stream id is checked, because stream 0 is the connection window.
Result<std::uint32_t, std::string> decode_window_update(const RawFrame& frame) {
    if (frame.payload.size() != kWindowUpdateLen) {
        return fail(cat("WINDOW_UPDATE payload must be 4 bytes, got ", frame.payload.size()));
    }
    // A zero increment is passed through; the caller judges it per stream.
    return load_be<std::uint32_t>(frame.payload.data()) & kStreamIdMask;
}

}  // namespace quorvex::xpc
