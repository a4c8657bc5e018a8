// Bookkeeping of the streams a peer touches. Every set the peer can make grow is bounded,
// and the bound is checked before anything is added.
#include <algorithm>

#include "rt/text.h"
#include "xpc/file_stream.h"
#include "xpc/h2_framer.h"

namespace quorvex::xpc {

namespace {

// Every stream fault raised in this file is a protocol-level H2Error that carries only the text.
H2Error stream_error(std::string text) { return H2Error::protocol(std::move(text)); }

H2Error reused(std::uint32_t s) { return stream_error(cat("peer stream ", s, " was already opened and cannot be reused")); }

// Removes every occurrence of `s` and keeps the others in order. It scans the whole deque, so the
// cost grows with the number of tombstones.
void erase_from(std::deque<std::uint32_t>& fifo, std::uint32_t s) {
    fifo.erase(std::remove(fifo.begin(), fifo.end(), s), fifo.end());
}

}  // namespace

// Streams 0, 1 and 3 count as known unconditionally, as do opened and file streams. Unknown,
// pending, ended and reset streams are not known, which is why the callers below check those sets
// separately.
bool H2Framer::is_known_stream(std::uint32_t s) const {
    return s == 0 || s == 1 || s == 3 || st_.opened_streams.contains(s) || st_.file_streams.contains(s);
}

// Checks run in order: connection open, then reset, then GOAWAY, so a reset stream reports its
// reset code even when GOAWAY would also refuse it. With last_stream 7, stream 9 is refused and
// stream 7 still passes.
Result<void, H2Error> H2Framer::ensure_stream_available(std::uint32_t s) const {
    if (auto r = ensure_connection_open(); !r) return r;
    if (auto it = st_.reset_streams.find(s); it != st_.reset_streams.end()) {
        return fail(stream_error(cat("stream ", s, " was reset by peer (error code ", it->second, ")")));
    }
    if (st_.goaway && s > st_.goaway->last_stream) {
        return fail(stream_error(cat("stream ", s, " was refused by peer GOAWAY (last stream ", st_.goaway->last_stream,
                                     ", error code ", st_.goaway->error_code, ")")));
    }
    return {};
}

// Any id already recorded in a set passes. An unseen id must exceed highest_peer_stream: with
// highest 11, an unseen 9 is reuse and 13 is fine. Nothing is recorded here.
Result<void, H2Error> H2Framer::ensure_peer_stream_not_reused(std::uint32_t s) const {
    if (is_known_stream(s) || st_.unknown_peer_streams.contains(s) || st_.file_streams.contains(s) ||
        st_.pending_file_streams.contains(s) || st_.peer_ended_streams.contains(s)) {
        return {};
    }
    if (s <= st_.highest_peer_stream) return fail(reused(s));
    return {};
}

Result<void, H2Error> H2Framer::ensure_incoming_stream_available(std::uint32_t s) const {
    if (auto r = ensure_stream_available(s); !r) return r;
    // The ended check comes after ensure_stream_available, so a reset or GOAWAY refusal is
    // reported in preference to "ended".
    if (st_.peer_ended_streams.contains(s)) return fail(stream_error(cat("frame received after stream ", s, " ended")));
    return ensure_peer_stream_not_reused(s);
}

Result<void, H2Error> H2Framer::track_peer_stream(std::uint32_t s) {
    if (is_known_stream(s) || st_.unknown_peer_streams.contains(s) || st_.pending_file_streams.contains(s)) return {};
    if (s <= st_.highest_peer_stream) return fail(reused(s));
    // Unknown and pending streams share one bound, checked before highest_peer_stream moves, so a
    // refused id does not advance the high-water mark.
    if (st_.unknown_peer_streams.size() + st_.pending_file_streams.size() >= kMaxUntrackedPeerStreams) {
        return fail(stream_error(cat("too many unknown H2 streams: limit ", kMaxUntrackedPeerStreams)));
    }
    st_.highest_peer_stream = s;
    st_.unknown_peer_streams.insert(s);
    return {};
}

Result<void, H2Error> H2Framer::observe_peer_headers(std::uint32_t s) {
    if (is_known_stream(s) || st_.unknown_peer_streams.contains(s) || st_.pending_file_streams.contains(s)) return {};
    // Odd ids become unknown streams. Even ids start as pending file streams that must first
    // deliver a preamble.
    if (s % 2 == 1) return track_peer_stream(s);
    if (s <= st_.highest_peer_stream) return fail(reused(s));
    if (st_.unknown_peer_streams.size() + st_.pending_file_streams.size() >= kMaxUntrackedPeerStreams) {
        return fail(stream_error(cat("too many pending RemoteXPC file streams: limit ", kMaxUntrackedPeerStreams)));
    }
    st_.highest_peer_stream = s;
    st_.pending_file_streams.insert(s);
    // Creates the stream's preamble buffer empty, so observe_peer_data_stream finds it.
    st_.file_preambles[s].clear();
    return {};
}

Result<void, H2Error> H2Framer::observe_peer_data_stream(std::uint32_t s, const SharedBytes& payload) {
    if (is_known_stream(s) || st_.unknown_peer_streams.contains(s)) return {};
    if (st_.pending_file_streams.contains(s)) {
        auto& preamble = st_.file_preambles[s];
        // Copies only the preamble bytes still missing. With 4 of them missing, a 100-byte frame
        // contributes 4.
        std::size_t wanted = std::min(kFileStreamPreambleLen - preamble.size(), payload.size());
        preamble.insert(preamble.end(), payload.data(), payload.data() + wanted);
        // A preamble split across frames waits here for the next frame.
        if (preamble.size() < kFileStreamPreambleLen) return {};
        if (!is_file_stream_preamble_prefix(s, preamble)) {
            // Drops the stream's buffers and every record of it, including the pending entry and
            // the preamble, before failing.
            clear_stream_buffer(s);
            return fail(stream_error(cat("invalid RemoteXPC file-stream preamble on stream ", s)));
        }
        st_.pending_file_streams.erase(s);
        st_.file_preambles.erase(s);
        return adopt_file_stream(s);
    }
    // A stream never announced by HEADERS is adopted only if this first payload alone is a full
    // preamble; otherwise it is tracked as unknown.
    if (is_file_stream_preamble(s, payload.span())) return adopt_file_stream(s);
    return track_peer_stream(s);
}

Result<void, H2Error> H2Framer::adopt_file_stream(std::uint32_t s) {
    if (st_.file_streams.contains(s)) return {};
    if (st_.file_streams.size() >= kMaxFileStreams) {
        return fail(stream_error(cat("too many announced RemoteXPC file streams: limit ", kMaxFileStreams)));
    }
    // `max` because a pending stream already raised highest_peer_stream in observe_peer_headers.
    st_.highest_peer_stream = std::max(st_.highest_peer_stream, s);
    st_.file_streams.insert(s);
    return {};
}

// Acts only on END_STREAM. It ends file-stream tracking, records the stream as ended, and drops
// its unknown entry and pending credits.
void H2Framer::mark_end_stream(std::uint32_t s, std::uint8_t flags) {
    if ((flags & kFlagEndStream) == 0) return;
    st_.file_streams.erase(s);
    st_.pending_file_streams.erase(s);
    st_.file_preambles.erase(s);
    // A repeated END_STREAM adds no second tombstone. Known streams are recorded as ended without
    // a tombstone, so eviction never forgets them.
    if (!st_.peer_ended_streams.contains(s) && !is_known_stream(s)) {
        if (st_.ended_tombstones.size() >= kMaxTombstones) {
            std::uint32_t oldest = st_.ended_tombstones.front();
            st_.ended_tombstones.pop_front();
            st_.peer_ended_streams.erase(oldest);
            // The evicted id is now ≤ highest_peer_stream and in no set, so any later frame on it
            // fails as reuse.
            forget_evicted_stream(oldest);
        }
        st_.ended_tombstones.push_back(s);
    }
    st_.peer_ended_streams.insert(s);
    st_.unknown_peer_streams.erase(s);
    st_.pending_credits.erase(s);
}

// A stream whose tombstone is evicted can never be read again (it now counts as reused), so
// whatever it still holds is released rather than kept until the connection ends.
void H2Framer::forget_evicted_stream(std::uint32_t s) {
    if (!is_known_stream(s)) clear_stream_buffer(s);
}

void H2Framer::record_reset_stream(std::uint32_t s, std::uint32_t code) {
    // A repeated reset only updates the code, so the stream keeps its place in the eviction order.
    if (auto it = st_.reset_streams.find(s); it != st_.reset_streams.end()) {
        it->second = code;
        return;
    }
    if (!is_known_stream(s)) {
        // Reset records of streams that are not known form a FIFO. At kMaxTombstones the oldest
        // record is forgotten before the new one is added.
        if (st_.reset_tombstones.size() >= kMaxTombstones) {
            st_.reset_streams.erase(st_.reset_tombstones.front());
            st_.reset_tombstones.pop_front();
        }
        st_.reset_tombstones.push_back(s);
    }
    st_.reset_streams[s] = code;
}

void H2Framer::remove_closed_stream_tombstone(std::uint32_t s) { erase_from(st_.ended_tombstones, s); }

// Releases the bytes held in the stream's buffer and in queued frames for it, then forgets the
// stream in every peer-side set. Reset records and highest_peer_stream are left as they are.
void H2Framer::clear_stream_buffer(std::uint32_t s) {
    std::uint64_t released = 0;
    if (s == 1 || s == 3) {
        // Buffers of streams 1 and 3 are emptied but stay in place; the others are erased from the
        // map.
        auto& buffer = s == 1 ? st_.stream1_buffer : st_.stream3_buffer;
        released += buffer.size();
        buffer.clear();
    } else if (auto it = st_.stream_buffers.find(s); it != st_.stream_buffers.end()) {
        released += it->second.size();
        st_.stream_buffers.erase(it);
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
    // Clamped so that accounting drift cannot wrap buffered_total below zero.
    st_.buffered_total -= std::min(released, st_.buffered_total);
    // Removes the tombstone only when the stream was recorded as ended, keeping the deque and the
    // set in step.
    if (st_.peer_ended_streams.erase(s) != 0) remove_closed_stream_tombstone(s);
    st_.unknown_peer_streams.erase(s);
    st_.file_streams.erase(s);
    st_.pending_file_streams.erase(s);
    st_.file_preambles.erase(s);
    st_.pending_credits.erase(s);
}

}  // namespace quorvex::xpc
