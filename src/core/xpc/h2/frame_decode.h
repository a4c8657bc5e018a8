#pragma once
// Pure decoders for the frames whose payload the framer interprets: no I/O and no framer
// state, so hostile bytes can be checked on their own. Every error text here is a connection
// error: the frame cannot be understood whatever state the streams are in.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/result.h"
#include "xpc/h2/frame.h"

namespace quorvex::xpc {

struct FrameHeaderFields {
    std::uint32_t stream_id = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
};

struct SettingsFields {
    bool ack = false;
    std::optional<std::uint32_t> initial_window;
    std::optional<std::uint32_t> max_frame_size;
};

struct GoawayInfo {
    std::uint32_t last_stream = 0;
    std::uint32_t error_code = 0;
};

// Refuses payloads longer than kMaxInboundFrameSize.
Result<FrameHeaderFields, std::string> decode_frame_header(const std::array<std::uint8_t, kFrameHeaderLen>& bytes);
Result<SettingsFields, std::string> decode_settings(const RawFrame& frame);
Result<GoawayInfo, std::string> decode_goaway(const RawFrame& frame);
// The error code.
Result<std::uint32_t, std::string> decode_rst_stream(const RawFrame& frame);
// The increment, which may be zero: what that means depends on the stream.
Result<std::uint32_t, std::string> decode_window_update(const RawFrame& frame);

}  // namespace quorvex::xpc
