/*
 * Assembles frames in two phases. First the 9 header bytes go into a fixed array. Once
 * decode_frame_header accepts the length, exactly that many payload bytes go into a vector sized
 * for them. space() and commit() share the fill counters, so each commit must cover no more than
 * the span that space() last returned. finish() hands over the frame and resets every field for
 * the next header.
 */
#include "xpc/h2/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace quorvex::xpc {

std::span<std::uint8_t> H2FrameReader::space() {
    // Until the header is decoded, only the missing header bytes are offered, never payload space.
    if (!header_) return std::span<std::uint8_t>(header_bytes_).subspan(header_filled_);
    return std::span<std::uint8_t>(payload_).subspan(payload_filled_);
}

Result<std::optional<RawFrame>, std::string> H2FrameReader::commit(std::size_t n) {
    if (!header_) {
        header_filled_ += n;
        // A partial header, say 5 of 9 bytes, yields no frame and keeps its bytes.
        if (header_filled_ < kFrameHeaderLen) return std::optional<RawFrame>{};
        auto header = decode_frame_header(header_bytes_);
        if (!header) return fail(std::move(header.error()));
        header_ = *header;
        // Allocated only once the length has passed its bound.
        payload_.assign(header_->length, 0);
        payload_filled_ = 0;
    } else {
        payload_filled_ += n;
    }
    // A zero-length frame completes in the same commit that finishes its header, since 0 < 0 is
    // false.
    if (payload_filled_ < header_->length) return std::optional<RawFrame>{};
    return std::optional<RawFrame>(finish());
}

Result<std::vector<RawFrame>, std::string> H2FrameReader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<RawFrame> frames;
    while (!bytes.empty()) {
        auto into = space();
        // The copy is capped at what the current frame still needs. For example, with 20 bytes and
        // a header announcing 4 payload bytes, the passes take 9, then 4, then start the next
        // header with 7.
        const std::size_t n = std::min(into.size(), bytes.size());
        std::memcpy(into.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        auto frame = commit(n);
        if (!frame) return fail(std::move(frame.error()));
        if (*frame) frames.push_back(std::move(**frame));
    }
    return frames;
}

RawFrame H2FrameReader::finish() {
    RawFrame frame{header_->type, header_->flags, header_->stream_id, {}};
    // An empty payload leaves the default SharedBytes; otherwise the vector moves into it.
    if (!payload_.empty()) frame.payload = SharedBytes(std::move(payload_));
    // The moved-from vector is reset to a known empty state.
    payload_ = {};
    header_.reset();
    header_filled_ = 0;
    payload_filled_ = 0;
    return frame;
}

}  // namespace quorvex::xpc
