/*
 * Recognizes the opening of a RemoteXPC file stream from its stream id and its first 24 bytes: the
 * wrapper magic, the file-stream flags, then a zero 64-bit field.
 */
#include "xpc/file_stream.h"

#include "proto/byte_order.h"
#include "xpc/message.h"

namespace quorvex::xpc {

bool is_file_stream_preamble_prefix(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    // Stream 0 and odd ids are rejected before any bytes are examined.
    if (stream == 0 || stream % 2 != 0 || bytes.size() < kFileStreamPreambleLen) return false;
    return load_le<std::uint32_t>(bytes.data()) == kWrapperMagic &&
           load_le<std::uint32_t>(bytes.data() + 4) == kFileStreamPreambleFlags &&
           load_le<std::uint64_t>(bytes.data() + 8) == 0;
}

bool is_file_stream_preamble(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    return bytes.size() == kFileStreamPreambleLen && is_file_stream_preamble_prefix(stream, bytes);
}

}  // namespace quorvex::xpc
