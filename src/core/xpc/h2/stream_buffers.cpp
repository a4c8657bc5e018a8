// Received stream data: per-stream and per-connection limits, checked before bytes are kept.
#include "rt/text.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

// Checks that n more bytes for stream s fit every limit, and only then books them in
// buffered_total; callers store the bytes afterwards. Zero bytes need no check.
Result<void, H2Error> H2Framer::reserve_stream_buffer(std::uint32_t s, std::size_t n) {
    if (n == 0) return {};
    const H2Stream* entry = st_.streams.find(s);
    const bool known = entry && (entry->ours || entry->state == StreamState::File);
    // Once the PeerOpen count reaches the limit, data is refused for a stream that is neither
    // ours, a file stream, already buffering nor open by the peer.
    if (!known && !(entry && entry->buffer) && !(entry && entry->state == StreamState::PeerOpen) &&
        st_.streams.count(StreamState::PeerOpen) >= kMaxUnknownStreamsWithData) {
        // A peer-ended stream refused here is also dropped from the closed record and the map, so
        // it is unknown afterwards.
        if (entry && entry->state == StreamState::PeerEnded) {
            st_.streams.closed().remove(s);
            st_.streams.erase(s);
        }
        return fail(H2Error::protocol(
            cat("too many unknown H2 streams with buffered data: limit ", kMaxUnknownStreamsWithData)));
    }
    // Queued DATA frames for s were booked in buffered_total when queued but are not yet in its
    // buffer, so they count here. With 100 buffered, a 50-byte queued frame and n = 30,
    // stream_total is 180.
    std::uint64_t held = st_.streams.buffered(s);
    for (const auto& frame : st_.pending_data_frames) {
        if (frame.stream_id != s) continue;
        if (__builtin_add_overflow(held, frame.payload.size(), &held)) {
            clear_stream(s);
            return fail(H2Error::protocol(
                cat("H2 stream ", s, " buffered length overflow while adding ", frame.payload.size(), " pending bytes")));
        }
    }
    std::uint64_t stream_total = 0;
    if (__builtin_add_overflow(held, std::uint64_t{n}, &stream_total)) {
        clear_stream(s);
        return fail(H2Error::protocol(cat("H2 stream ", s, " buffer length overflow: current ", held, ", incoming ", n)));
    }
    // Every refusal from here on clears the stream first, and buffered_total changes only on
    // success.
    if (stream_total > kMaxStreamBuffered) {
        clear_stream(s);
        return fail(H2Error::protocol(
            cat("H2 stream ", s, " buffer ", stream_total, " exceeds per-stream limit ", kMaxStreamBuffered)));
    }
    std::uint64_t connection_total = 0;
    if (__builtin_add_overflow(st_.buffered_total, std::uint64_t{n}, &connection_total)) {
        clear_stream(s);
        return fail(H2Error::protocol(
            cat("H2 buffered byte count overflow: current ", st_.buffered_total, ", incoming ", n)));
    }
    if (connection_total > kMaxConnectionBuffered) {
        clear_stream(s);
        return fail(H2Error::protocol(
            cat("H2 buffered bytes ", connection_total, " exceed connection limit ", kMaxConnectionBuffered)));
    }
    st_.buffered_total = connection_total;
    return {};
}

Result<void, H2Error> H2Framer::append_stream_data(std::uint32_t s, SharedBytes bytes) {
    if (auto r = reserve_stream_buffer(s, bytes.size()); !r) return r;
    if (bytes.empty()) return {};
    H2Stream* entry = st_.streams.find(s);
    if (!entry) return fail(H2Error::protocol(cat("stream ", s, " not open")));
    // A peer stream loses its buffer when take_stream_bytes empties it, so one is made again on
    // its next data.
    if (!entry->buffer) entry->buffer.emplace();
    entry->buffer->append(std::move(bytes));
    return {};
}

Result<SharedBytes, H2Error> H2Framer::take_stream_bytes(std::uint32_t s, std::size_t count) {
    H2Stream* entry = st_.streams.find(s);
    if (!entry || !entry->buffer) {
        // With count 0, a missing buffer is reported as a stream not open; otherwise it is
        // reported as too few bytes.
        if (count == 0) return fail(H2Error::protocol(cat("stream ", s, " not open")));
        return fail(H2Error::protocol(cat("stream ", s, " has fewer than ", count, " buffered bytes")));
    }
    H2StreamBuffer& buffer = *entry->buffer;
    if (buffer.size() < count) {
        return fail(H2Error::protocol(cat("stream ", s, " has fewer than ", count, " buffered bytes")));
    }
    SharedBytes out = buffer.take(count);
    // Capped so the connection total cannot wrap below zero.
    st_.buffered_total -= std::min<std::uint64_t>(count, st_.buffered_total);
    // Our streams keep their empty buffer. A peer stream's buffer is dropped, so
    // reserve_stream_buffer no longer treats it as a stream holding data.
    if (!entry->ours && buffer.empty()) entry->buffer.reset();
    return out;
}

void H2Framer::drain_pending_data_frames() {
    while (!st_.pending_data_frames.empty()) {
        DataFrame frame = std::move(st_.pending_data_frames.front());
        st_.pending_data_frames.pop_front();
        // Bytes of queued frames were reserved when they were queued, so they are appended here
        // without a new check, in arrival order.
        if (frame.payload.empty()) continue;
        H2Stream* entry = st_.streams.find(frame.stream_id);
        if (!entry) {
            // The stream was forgotten while this frame waited: its bytes go too.
            st_.buffered_total -= std::min<std::uint64_t>(frame.payload.size(), st_.buffered_total);
            continue;
        }
        if (!entry->buffer) entry->buffer.emplace();
        entry->buffer->append(std::move(frame.payload));
    }
}

}  // namespace quorvex::xpc
