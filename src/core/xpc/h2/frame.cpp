/*
 * Builds the HTTP/2 frames this client sends, as byte vectors, and names frame types for log
 * lines. Each builder starts from frame_with_header, either directly or through
 * build_settings_frame. That helper writes the 9-byte header into a vector with room reserved for
 * the payload, and the builder then appends its payload in big-endian order. Nothing here keeps
 * state between calls.
 */
#include "xpc/h2/frame.h"

#include "proto/byte_order.h"

namespace quorvex::xpc {

namespace {

// One allocation holding the header and room for the payload.
std::vector<std::uint8_t> frame_with_header(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                            std::size_t payload_len) {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderLen + payload_len);
    // The length goes out as three big-endian bytes, the HTTP/2 length field, ahead of type and
    // flags.
    append_be(out, static_cast<std::uint32_t>(payload_len), 3);
    out.push_back(type);
    out.push_back(flags);
    // The reserved top bit is cleared before the id is written as four bytes, so 0x80000005 goes
    // out as stream 5.
    append_be(out, stream & kStreamIdMask);
    return out;
}

}  // namespace

std::vector<std::uint8_t> build_data_frame(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    // Flags stay 0, so a DATA frame never carries END_STREAM.
    auto out = frame_with_header(kFrameData, 0, stream, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> build_headers_frame(std::uint32_t stream) {
    // The HEADERS frame has END_HEADERS and an empty payload: no header block is encoded, and the
    // frame only opens the stream.
    return frame_with_header(kFrameHeaders, kFlagEndHeaders, stream, 0);
}

std::vector<std::uint8_t> build_settings_frame(std::span<const std::pair<std::uint16_t, std::uint32_t>> entries) {
    // Each setting takes 6 bytes, a 2-byte id and a 4-byte value, so two entries make a 12-byte
    // payload on stream 0.
    auto out = frame_with_header(kFrameSettings, 0, 0, entries.size() * 6);
    for (auto [id, value] : entries) {
        append_be(out, id);
        append_be(out, value);
    }
    return out;
}

// A SETTINGS ACK has an empty payload on stream 0.
std::vector<std::uint8_t> build_settings_ack() { return frame_with_header(kFrameSettings, kFlagAck, 0, 0); }

std::vector<std::uint8_t> build_window_update_frame(std::uint32_t stream, std::uint32_t increment) {
    auto out = frame_with_header(kFrameWindowUpdate, 0, stream, 4);
    // The increment is cut to 31 bits like a stream id. The connection's 0xFF0001 (16711681) plus
    // the default 65535 gives a window of 16777216.
    append_be(out, increment & kStreamIdMask);
    return out;
}

std::vector<std::uint8_t> build_client_settings_frame() {
    const std::pair<std::uint16_t, std::uint32_t> entries[] = {
        {kSettingsMaxConcurrentStreams, kClientMaxConcurrentStreams},
        {kSettingsInitialWindowSize, kClientInitialWindow},
    };
    return build_settings_frame(entries);
}

std::string_view frame_type_name(std::uint8_t type) {
    switch (type) {
        case kFrameData: return "DATA";
        case kFrameHeaders: return "HEADERS";
        case kFrameRstStream: return "RST_STREAM";
        case kFrameSettings: return "SETTINGS";
        case kFrameGoaway: return "GOAWAY";
        case kFrameWindowUpdate: return "WINDOW_UPDATE";
        // Any type not listed, PING (6) included, is logged as OTHER.
        default: return "OTHER";
    }
}

}  // namespace quorvex::xpc
