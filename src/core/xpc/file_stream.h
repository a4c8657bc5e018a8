#pragma once
// RemoteXPC file streams: a device opens them on even stream identifiers and starts each with
// a body-less XPC wrapper header carrying the file-stream flags.
#include <cstdint>
#include <span>

namespace quorvex::xpc {

inline constexpr std::uint32_t kFileStreamPreambleFlags = 0x00100001;
// The preamble is one wrapper header: this many bytes are gathered before a stream is judged.
inline constexpr std::size_t kFileStreamPreambleLen = 24;

// Exactly one preamble, on a non-zero even stream.
bool is_file_stream_preamble(std::uint32_t stream, std::span<const std::uint8_t> bytes);
// At least 24 bytes whose first 24 are a preamble, on a non-zero even stream.
bool is_file_stream_preamble_prefix(std::uint32_t stream, std::span<const std::uint8_t> bytes);

}  // namespace quorvex::xpc
