// Received stream data: per-stream and per-connection limits, checked before bytes are kept.
#include "rt/text.h"
#include "xpc/h2_framer.h"

namespace quorvex::xpc {

// Streams 1 and 3 always have buffers. Other streams have one only after data was appended; null
// means no buffer yet.
H2StreamBuffer* H2Framer::buffer_of(std::uint32_t s) {
    if (s == 1) return &st_.stream1_buffer;
    if (s == 3) return &st_.stream3_buffer;
    auto it = st_.stream_buffers.find(s);
    return it == st_.stream_buffers.end() ? nullptr : &it->second;
}

// Charges `n` bytes to buffered_total without storing them, so the caller must then store or queue
// exactly those bytes.
Result<void, H2Error> H2Framer::reserve_stream_buffer(std::uint32_t s, std::size_t n) {
    if (n == 0) return {};
    const H2StreamBuffer* buffer = buffer_of(s);
    // A new unknown stream with no buffer is refused once kMaxUnknownStreamsWithData unknown
    // streams exist. Its END_STREAM record and tombstone are dropped with it.
    if (!is_known_stream(s) && buffer == nullptr && !st_.unknown_peer_streams.contains(s) &&
        st_.unknown_peer_streams.size() >= kMaxUnknownStreamsWithData) {
        if (st_.peer_ended_streams.erase(s) != 0) remove_closed_stream_tombstone(s);
        return fail(H2Error::protocol(
            cat("too many unknown H2 streams with buffered data: limit ", kMaxUnknownStreamsWithData)));
    }
    std::uint64_t held = buffer ? buffer->size() : 0;
    // The per-stream total counts this stream's queued frames as well as its buffer.
    for (const auto& frame : st_.pending_data_frames) {
        if (frame.stream_id != s) continue;
        if (__builtin_add_overflow(held, frame.payload.size(), &held)) {
            clear_stream_buffer(s);
            return fail(H2Error::protocol(
                cat("H2 stream ", s, " buffered length overflow while adding ", frame.payload.size(), " pending bytes")));
        }
    }
    std::uint64_t stream_total = 0;
    if (__builtin_add_overflow(held, std::uint64_t{n}, &stream_total)) {
        clear_stream_buffer(s);
        return fail(H2Error::protocol(cat("H2 stream ", s, " buffer length overflow: current ", held, ", incoming ", n)));
    }
    // With 10 bytes held and n = 5, stream_total 15 is compared with kMaxStreamBuffered. Every
    // failure releases the stream's bytes first.
    if (stream_total > kMaxStreamBuffered) {
        clear_stream_buffer(s);
        return fail(H2Error::protocol(
            cat("H2 stream ", s, " buffer ", stream_total, " exceeds per-stream limit ", kMaxStreamBuffered)));
    }
    std::uint64_t connection_total = 0;
    if (__builtin_add_overflow(st_.buffered_total, std::uint64_t{n}, &connection_total)) {
        clear_stream_buffer(s);
        return fail(H2Error::protocol(
            cat("H2 buffered byte count overflow: current ", st_.buffered_total, ", incoming ", n)));
    }
    if (connection_total > kMaxConnectionBuffered) {
        clear_stream_buffer(s);
        return fail(H2Error::protocol(
            cat("H2 buffered bytes ", connection_total, " exceed connection limit ", kMaxConnectionBuffered)));
    }
    // The connection total grows only after every check has passed.
    st_.buffered_total = connection_total;
    return {};
}

Result<void, H2Error> H2Framer::append_stream_data(std::uint32_t s, SharedBytes bytes) {
    if (auto r = reserve_stream_buffer(s, bytes.size()); !r) return r;
    // Empty data is reserved as a no-op and never creates a buffer.
    if (bytes.empty()) return {};
    H2StreamBuffer* buffer = buffer_of(s);
    if (buffer == nullptr) buffer = &st_.stream_buffers[s];
    buffer->append(std::move(bytes));
    return {};
}

Result<SharedBytes, H2Error> H2Framer::take_stream_bytes(std::uint32_t s, std::size_t count) {
    H2StreamBuffer* buffer = buffer_of(s);
    if (buffer == nullptr) {
        // With no buffer, even a zero-byte take fails, reporting the stream as not open.
        if (count == 0) return fail(H2Error::protocol(cat("stream ", s, " not open")));
        return fail(H2Error::protocol(cat("stream ", s, " has fewer than ", count, " buffered bytes")));
    }
    if (buffer->size() < count) {
        return fail(H2Error::protocol(cat("stream ", s, " has fewer than ", count, " buffered bytes")));
    }
    SharedBytes out = buffer->take(count);
    st_.buffered_total -= std::min<std::uint64_t>(count, st_.buffered_total);
    // An emptied buffer of a stream that is not opened is erased, so buffer_of returns null
    // afterwards. Streams 1, 3 and opened streams keep their empty buffers.
    if (s != 1 && s != 3 && !st_.opened_streams.contains(s) && buffer->empty()) st_.stream_buffers.erase(s);
    return out;
}

// Moves queued frames into per-stream buffers in arrival order, creating buffers as needed and
// dropping empty payloads. buffered_total is unchanged because queued payloads already count
// toward it.
void H2Framer::drain_pending_data_frames() {
    while (!st_.pending_data_frames.empty()) {
        DataFrame frame = std::move(st_.pending_data_frames.front());
        st_.pending_data_frames.pop_front();
        if (frame.payload.empty()) continue;
        H2StreamBuffer* buffer = buffer_of(frame.stream_id);
        if (buffer == nullptr) buffer = &st_.stream_buffers[frame.stream_id];
        buffer->append(std::move(frame.payload));
    }
}

}  // namespace quorvex::xpc
