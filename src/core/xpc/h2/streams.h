#pragma once
// H2Streams: every stream the framer knows, one entry each, and the bounded record of peer
// streams that closed. A stream without an entry is unknown: new if its identifier is above
// every peer stream seen so far, reused otherwise.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rt/result.h"
#include "xpc/h2/error.h"
#include "xpc/h2/stream_buffer.h"
#include "xpc/h2/stream_state.h"

namespace quorvex::xpc {

// RemoteXPC's root and reply streams: known from the start, as the peer may send on them
// before this client's HEADERS.
inline constexpr std::array<std::uint32_t, 2> kReservedClientStreams = {1, 3};
// Peer streams open at once that are not file streams (unknown, or awaiting their preamble):
// nothing reads them, so they are few; 32 leaves room for any the device opens in passing.
inline constexpr std::size_t kMaxUntrackedPeerStreams = 32;
// Unknown peer streams allowed to hold buffered bytes that nobody may ever read.
inline constexpr std::size_t kMaxUnknownStreamsWithData = 32;
// Announced file streams open at once: each costs an entry even before it carries data, and
// a file transfer uses one per file, so this allows large directory copies.
inline constexpr std::size_t kMaxFileStreams = 4096;
// Closed peer streams remembered per way of closing (END_STREAM, RST_STREAM): late frames on
// them get a stream error; on older ones they count as reuse, also a stream error.
inline constexpr std::size_t kMaxClosedStreams = 32;

struct H2Stream {
    StreamState state = StreamState::Idle;
    // Opened or reserved by this client: known whatever the peer does, never in the closed record.
    bool ours = false;
    std::optional<std::int64_t> send_window;  // from our HEADERS until the peer resets the stream
    std::optional<H2StreamBuffer> buffer;     // received bytes not read yet
    std::uint32_t pending_credit = 0;         // received bytes not yet returned by WINDOW_UPDATE
    std::uint32_t reset_code = 0;             // in state Reset
    std::vector<std::uint8_t> preamble;       // in state FilePreamble: the preamble so far
};

class ClosedStreams {
public:
    // Records `s` as closed `how` (PeerEnded or Reset); the stream forgotten to make room.
    std::optional<std::uint32_t> add(std::uint32_t s, StreamState how);
    void remove(std::uint32_t s);
    std::size_t count(StreamState how) const;
    std::optional<std::uint32_t> oldest(StreamState how) const;

private:
    struct Entry {
        std::uint32_t stream;
        StreamState how;
    };
    std::deque<Entry> order_;  // oldest first
};

class H2Streams {
public:
    H2Streams();

    H2Stream* find(std::uint32_t s);
    const H2Stream* find(std::uint32_t s) const;
    // The entry of a stream that must have one.
    const H2Stream& at(std::uint32_t s) const { return map_.at(s); }
    bool is(std::uint32_t s, StreamState state) const;
    const H2StreamBuffer* buffer(std::uint32_t s) const;
    std::size_t buffered(std::uint32_t s) const;
    std::size_t count(StreamState state) const { return counts_[static_cast<std::size_t>(state)]; }

    // The one way a peer stream comes into being: refused if its identifier was used already or
    // if too many of its kind are open. `how` is PeerOpens, PeerOpensFile or PreambleSeen.
    Result<void, H2Error> admit_peer_stream(std::uint32_t s, StreamEvent how);
    // The entry of a stream this client opens, created if the stream is new.
    H2Stream& claim(std::uint32_t s);
    // Moves `s` along `event`, as next_state allows and the limits on open peer streams permit.
    Result<void, H2Error> transition(std::uint32_t s, StreamEvent event);
    // Drops the entry; the stream is unknown from now on.
    void erase(std::uint32_t s);

    // Streams we may send on, for a change of the peer's initial window.
    template <class F>
    void for_each_send_window(F&& f) {
        for (auto& [s, entry] : map_) {
            if (entry.send_window) f(s, *entry.send_window);
        }
    }

    std::uint32_t highest_peer_stream() const { return highest_peer_stream_; }
    ClosedStreams& closed() { return closed_; }
    const ClosedStreams& closed() const { return closed_; }

private:
    Result<void, H2Error> room_for(StreamEvent how) const;

    std::unordered_map<std::uint32_t, H2Stream> map_;
    std::array<std::size_t, kStreamStateCount> counts_{};
    std::uint32_t highest_peer_stream_ = 0;
    ClosedStreams closed_;
};

}  // namespace quorvex::xpc
