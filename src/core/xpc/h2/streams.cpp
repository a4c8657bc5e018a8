/*
 * Tracks streams in a map from identifier to H2Stream, with counts_ holding how many entries sit
 * in each state. Each method that adds, moves or drops an entry adjusts counts_ too, so count()
 * needs no scan. Peer streams enter through admit_peer_stream, which requires rising identifiers,
 * and ours enter through claim. All of them move through transition, which consults next_state and
 * the limits in room_for. ClosedStreams is a separate oldest-first queue of closed peer streams,
 * bounded per way of closing.
 */
#include "xpc/h2/streams.h"

#include <algorithm>

#include "rt/text.h"

namespace quorvex::xpc {

namespace {

std::size_t index(StreamState state) { return static_cast<std::size_t>(state); }

}  // namespace

std::optional<std::uint32_t> ClosedStreams::add(std::uint32_t s, StreamState how) {
    std::optional<std::uint32_t> forgotten;
    // The bound applies per kind: with 32 Reset entries, a new Reset pushes out the oldest Reset
    // entry and returns its identifier, while PeerEnded entries stay.
    if (count(how) >= kMaxClosedStreams) {
        auto oldest = std::find_if(order_.begin(), order_.end(), [how](const Entry& e) { return e.how == how; });
        forgotten = oldest->stream;
        order_.erase(oldest);
    }
    order_.push_back(Entry{s, how});
    return forgotten;
}

void ClosedStreams::remove(std::uint32_t s) {
    // Removes every entry for s, duplicates included.
    order_.erase(std::remove_if(order_.begin(), order_.end(), [s](const Entry& e) { return e.stream == s; }),
                 order_.end());
}

std::size_t ClosedStreams::count(StreamState how) const {
    return static_cast<std::size_t>(std::count_if(order_.begin(), order_.end(), [how](const Entry& e) { return e.how == how; }));
}

std::optional<std::uint32_t> ClosedStreams::oldest(StreamState how) const {
    auto it = std::find_if(order_.begin(), order_.end(), [how](const Entry& e) { return e.how == how; });
    if (it == order_.end()) return std::nullopt;
    return it->stream;
}

H2Streams::H2Streams() {
    // The reserved streams start Idle and ours, each with an empty buffer for data the peer sends
    // before our HEADERS.
    for (std::uint32_t s : kReservedClientStreams) {
        H2Stream& entry = map_[s];
        entry.ours = true;
        entry.buffer.emplace();
        ++counts_[index(StreamState::Idle)];
    }
}

H2Stream* H2Streams::find(std::uint32_t s) {
    auto it = map_.find(s);
    return it == map_.end() ? nullptr : &it->second;
}

const H2Stream* H2Streams::find(std::uint32_t s) const {
    auto it = map_.find(s);
    return it == map_.end() ? nullptr : &it->second;
}

bool H2Streams::is(std::uint32_t s, StreamState state) const {
    const H2Stream* entry = find(s);
    return entry != nullptr && entry->state == state;
}

const H2StreamBuffer* H2Streams::buffer(std::uint32_t s) const {
    const H2Stream* entry = find(s);
    return entry != nullptr && entry->buffer ? &*entry->buffer : nullptr;
}

std::size_t H2Streams::buffered(std::uint32_t s) const {
    const H2StreamBuffer* b = buffer(s);
    return b ? b->size() : 0;
}

Result<void, H2Error> H2Streams::room_for(StreamEvent how) const {
    // File announcements are bounded by open File streams. New peer streams are bounded by
    // PeerOpen and FilePreamble together, so 20 of one and 12 of the other already reach 32. Other
    // events always pass.
    if (how == StreamEvent::PreambleSeen && count(StreamState::File) >= kMaxFileStreams) {
        return fail(H2Error::protocol(cat("too many announced RemoteXPC file streams: limit ", kMaxFileStreams)));
    }
    if ((how == StreamEvent::PeerOpens || how == StreamEvent::PeerOpensFile) &&
        count(StreamState::PeerOpen) + count(StreamState::FilePreamble) >= kMaxUntrackedPeerStreams) {
        return fail(H2Error::protocol(how == StreamEvent::PeerOpens
                                          ? cat("too many unknown H2 streams: limit ", kMaxUntrackedPeerStreams)
                                          : cat("too many pending RemoteXPC file streams: limit ", kMaxUntrackedPeerStreams)));
    }
    return {};
}

Result<void, H2Error> H2Streams::admit_peer_stream(std::uint32_t s, StreamEvent how) {
    // Peer identifiers must rise: any identifier at or below the highest admitted one counts as
    // reuse, even if its entry was erased.
    if (s <= highest_peer_stream_) {
        return fail(H2Error::protocol(cat("peer stream ", s, " was already opened and cannot be reused")));
    }
    // Checked before highest_peer_stream_ moves, so a refused stream leaves no trace.
    if (auto r = room_for(how); !r) return r;
    highest_peer_stream_ = s;
    map_.try_emplace(s);
    ++counts_[index(StreamState::Idle)];
    return transition(s, how);
}

H2Stream& H2Streams::claim(std::uint32_t s) {
    auto [it, created] = map_.try_emplace(s);
    // An existing entry keeps its state and only becomes ours.
    if (created) ++counts_[index(StreamState::Idle)];
    it->second.ours = true;
    return it->second;
}

Result<void, H2Error> H2Streams::transition(std::uint32_t s, StreamEvent event) {
    H2Stream* entry = find(s);
    // A missing entry is named as idle in the refusal message.
    const StreamState from = entry ? entry->state : StreamState::Idle;
    auto next = next_state(from, event);
    if (!entry || !next) {
        return fail(H2Error::protocol(cat("stream ", s, " ", state_name(from), ": ", event_name(event), " is not allowed")));
    }
    // Checked here too, so later moves such as PreambleSeen on a FilePreamble stream also meet the
    // File limit.
    if (auto r = room_for(event); !r) return r;
    --counts_[index(from)];
    ++counts_[index(*next)];
    entry->state = *next;
    return {};
}

void H2Streams::erase(std::uint32_t s) {
    auto it = map_.find(s);
    // Unknown identifiers are ignored, and the closed record is not touched.
    if (it == map_.end()) return;
    --counts_[index(it->second.state)];
    map_.erase(it);
}

}  // namespace quorvex::xpc
