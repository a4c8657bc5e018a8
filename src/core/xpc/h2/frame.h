#pragma once
// HTTP/2 frame layout, the frames this client writes, and the limits of its frame reader.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

inline constexpr std::size_t kFrameHeaderLen = 9;
// Bounds the payload of every frame read: the client never advertises a larger
// SETTINGS_MAX_FRAME_SIZE, so a longer frame is a peer fault, and this is all one read buffers.
inline constexpr std::uint32_t kMaxInboundFrameSize = 16384;
// The largest flow-control window (2^31-1); a window pushed beyond it is a connection error.
inline constexpr std::int64_t kMaxWindow = 2147483647;
// Every window starts here until SETTINGS_INITIAL_WINDOW_SIZE or WINDOW_UPDATE moves it.
inline constexpr std::int64_t kDefaultWindow = 65535;
// The smallest SETTINGS_MAX_FRAME_SIZE a peer may announce, and the one assumed until it does.
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
// The largest SETTINGS_MAX_FRAME_SIZE a peer may announce (2^24-1, what the length field holds).
inline constexpr std::uint32_t kMaxFrameSizeLimit = 16777215;

inline constexpr std::uint8_t kFrameData = 0;
inline constexpr std::uint8_t kFrameHeaders = 1;
inline constexpr std::uint8_t kFrameRstStream = 3;
inline constexpr std::uint8_t kFrameSettings = 4;
inline constexpr std::uint8_t kFramePing = 6;
inline constexpr std::uint8_t kFrameGoaway = 7;
inline constexpr std::uint8_t kFrameWindowUpdate = 8;

inline constexpr std::uint8_t kFlagEndStream = 0x1;
inline constexpr std::uint8_t kFlagAck = 0x1;
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;

inline constexpr std::uint16_t kSettingsMaxConcurrentStreams = 3;
inline constexpr std::uint16_t kSettingsInitialWindowSize = 4;
inline constexpr std::uint16_t kSettingsMaxFrameSize = 5;

// What this client announces: up to 100 peer streams, each with a 16 MiB receive window, so
// a large XPC reply flows without waiting for a WINDOW_UPDATE per 64 KiB.
inline constexpr std::uint32_t kClientMaxConcurrentStreams = 100;
inline constexpr std::uint32_t kClientInitialWindow = 16777216;
// Raises the connection receive window from the protocol default 65535 to 16 MiB.
inline constexpr std::uint32_t kConnectionWindowIncrement = 0xFF0001;

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Stream identifiers and window increments are 31 bits; the top bit is reserved.
inline constexpr std::uint32_t kStreamIdMask = 0x7FFFFFFF;

struct RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream_id = 0;
    SharedBytes payload;
};

std::vector<std::uint8_t> build_data_frame(std::uint32_t stream, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> build_headers_frame(std::uint32_t stream);
std::vector<std::uint8_t> build_settings_frame(std::span<const std::pair<std::uint16_t, std::uint32_t>> entries);
std::vector<std::uint8_t> build_settings_ack();
std::vector<std::uint8_t> build_window_update_frame(std::uint32_t stream, std::uint32_t increment);
// The SETTINGS frame every connection starts with.
std::vector<std::uint8_t> build_client_settings_frame();

// "DATA", "HEADERS", ... and "OTHER" for the types the framer ignores.
std::string_view frame_type_name(std::uint8_t type);

}  // namespace quorvex::xpc
