// Peer streams: which identifiers the peer may use, file streams announced by their preamble,
// and what ending or resetting a stream leaves behind.
#include <algorithm>

#include "rt/text.h"
#include "xpc/file_stream.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

namespace {

// Unlike connection_protocol_error, this records nothing, so the failure stays with the one
// stream.
H2Error stream_error(std::string text) { return H2Error::protocol(std::move(text)); }

}  // namespace

Result<void, H2Error> H2Framer::ensure_stream_available(std::uint32_t s) const {
    // Connection markers are checked first, then a reset of this stream, then the GOAWAY cutoff.
    if (auto r = ensure_connection_open(); !r) return r;
    if (const H2Stream* entry = st_.streams.find(s); entry && entry->state == StreamState::Reset) {
        return fail(stream_error(cat("stream ", s, " was reset by peer (error code ", entry->reset_code, ")")));
    }
    // With GOAWAY last stream 5, stream 7 is refused and stream 5 is still served.
    if (st_.goaway && s > st_.goaway->last_stream) {
        return fail(stream_error(cat("stream ", s, " was refused by peer GOAWAY (last stream ", st_.goaway->last_stream,
                                     ", error code ", st_.goaway->error_code, ")")));
    }
    return {};
}

Result<void, H2Error> H2Framer::ensure_peer_stream_not_reused(std::uint32_t s) const {
    // A known id passes, and so does an unknown id above the highest peer stream. With the highest
    // at 9, id 11 is new, but an unknown 7 was opened and then forgotten, so it is refused.
    if (st_.streams.find(s) || s > st_.streams.highest_peer_stream()) return {};
    return fail(stream_error(cat("peer stream ", s, " was already opened and cannot be reused")));
}

Result<void, H2Error> H2Framer::ensure_incoming_stream_available(std::uint32_t s) const {
    if (auto r = ensure_stream_available(s); !r) return r;
    // A stream the peer ended takes no more frames.
    if (st_.streams.is(s, StreamState::PeerEnded)) return fail(stream_error(cat("frame received after stream ", s, " ended")));
    return ensure_peer_stream_not_reused(s);
}

Result<void, H2Error> H2Framer::observe_peer_headers(std::uint32_t s) {
    // HEADERS on a stream already known changes nothing.
    if (st_.streams.find(s)) return {};
    // Odd ids open plain streams and even ids open file streams: 3 gives PeerOpens, 4 gives
    // PeerOpensFile.
    return st_.streams.admit_peer_stream(s, s % 2 == 1 ? StreamEvent::PeerOpens : StreamEvent::PeerOpensFile);
}

Result<void, H2Error> H2Framer::observe_peer_data_stream(std::uint32_t s, const SharedBytes& payload) {
    H2Stream* entry = st_.streams.find(s);
    if (entry == nullptr) {
        // The first DATA on an unknown stream admits it. Its payload decides whether the stream
        // starts as a file stream or as a plain one.
        return st_.streams.admit_peer_stream(
            s, is_file_stream_preamble(s, payload.span()) ? StreamEvent::PreambleSeen : StreamEvent::PeerOpens);
    }
    // Only a stream still collecting its preamble takes bytes here; every other known stream
    // passes.
    if (entry->state != StreamState::FilePreamble) return {};
    auto& preamble = entry->preamble;
    // The preamble can span several frames, and only the missing bytes are taken. With 3 bytes
    // held, a large payload supplies kFileStreamPreambleLen - 3 more.
    std::size_t wanted = std::min(kFileStreamPreambleLen - preamble.size(), payload.size());
    preamble.insert(preamble.end(), payload.data(), payload.data() + wanted);
    if (preamble.size() < kFileStreamPreambleLen) return {};
    // A bad preamble drops the stream and everything it holds before failing.
    if (!is_file_stream_preamble_prefix(s, preamble)) {
        clear_stream(s);
        return fail(stream_error(cat("invalid RemoteXPC file-stream preamble on stream ", s)));
    }
    // Once checked, the collected bytes are released.
    preamble = {};
    if (auto r = st_.streams.transition(s, StreamEvent::PreambleSeen); !r) {
        // A failed transition drops the stream, just as a bad preamble does.
        clear_stream(s);
        return r;
    }
    return {};
}

Result<void, H2Error> H2Framer::mark_end_stream(std::uint32_t s, std::uint8_t flags) {
    // Frames without END_STREAM leave the stream as it is.
    if ((flags & kFlagEndStream) == 0) return {};
    if (auto r = st_.streams.transition(s, StreamEvent::PeerEnds); !r) return r;
    H2Stream& entry = *st_.streams.find(s);
    entry.preamble = {};
    entry.pending_credit = 0;
    // Our own streams stay until their owner clears them.
    if (entry.ours) return {};
    // Forgotten, the stream can never be read again (it now counts as reused), so whatever it
    // still holds is released rather than kept until the connection ends.
    if (auto forgotten = st_.streams.closed().add(s, StreamState::PeerEnded)) clear_stream(*forgotten);
    return {};
}

Result<void, H2Error> H2Framer::apply_rst_stream(std::uint32_t s, std::uint32_t code) {
    H2Stream* entry = st_.streams.find(s);
    // RST_STREAM for an unknown stream is recorded as a connection error, not a stream error.
    if (!entry) return fail(connection_protocol_error(cat("RST_STREAM received for idle stream ", s)));
    // A repeated RST_STREAM skips the transition but still clears the stream and stores the new
    // code.
    if (entry->state != StreamState::Reset) {
        const bool was_ended = entry->state == StreamState::PeerEnded;
        if (auto r = st_.streams.transition(s, StreamEvent::PeerResets); !r) return r;
        entry->send_window.reset();
        if (!entry->ours) {
            // An ended peer stream is already listed as PeerEnded, so it is removed to be listed
            // again as Reset.
            if (was_ended) st_.streams.closed().remove(s);
            // Erased outright, the evicted stream loses even its reset record.
            if (auto forgotten = st_.streams.closed().add(s, StreamState::Reset)) st_.streams.erase(*forgotten);
        }
    }
    // clear_stream keeps a Reset entry and frees only its buffer, so the code is stored on that
    // entry.
    clear_stream(s);
    st_.streams.find(s)->reset_code = code;
    return {};
}

// Drops what a stream holds, queued DATA included. A peer stream is forgotten with it, unless
// it was reset: that it was reset is still worth knowing.
void H2Framer::clear_stream(std::uint32_t s) {
    // Counts both the stream's buffered bytes and its queued DATA payloads.
    std::uint64_t released = 0;
    H2Stream* entry = st_.streams.find(s);
    if (entry && entry->buffer) {
        released += entry->buffer->size();
        entry->buffer->clear();
    }
    auto& queued = st_.pending_data_frames;
    for (auto it = queued.begin(); it != queued.end();) {
        if (it->stream_id == s) {
            released += it->payload.size();
            it = queued.erase(it);
        } else {
            ++it;
        }
    }
    // The subtraction is clamped so the total cannot wrap: 10 held and 12 released leaves 0.
    st_.buffered_total -= std::min(released, st_.buffered_total);
    // For an unknown stream, only the queued frames are dropped.
    if (!entry) return;
    entry->pending_credit = 0;
    entry->preamble = {};
    // Our own streams keep their entry.
    if (entry->ours) return;
    // A reset peer stream keeps its entry and reset code, and loses only its buffer.
    if (entry->state == StreamState::Reset) {
        entry->buffer.reset();
        return;
    }
    // Any other peer stream is forgotten completely, and its entry in the closed list goes with
    // it.
    st_.streams.closed().remove(s);
    st_.streams.erase(s);
}

}  // namespace quorvex::xpc
