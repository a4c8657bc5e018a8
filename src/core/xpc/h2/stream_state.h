#pragma once
// The life of one HTTP/2 stream as this client sees it, and the events that move it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::xpc {

enum class StreamState : std::uint8_t {
    Idle,          // a client stream not opened yet
    Open,          // a client stream whose HEADERS we sent
    PeerOpen,      // opened by the peer for a purpose we do not know
    FilePreamble,  // an even peer stream after HEADERS, its file-stream preamble incomplete
    File,          // an announced file stream
    PeerEnded,     // the peer sent END_STREAM; what it sent stays readable
    Reset,         // the peer sent RST_STREAM
};
inline constexpr std::size_t kStreamStateCount = 7;

enum class StreamEvent : std::uint8_t {
    SendHeaders,    // we open the stream
    PeerOpens,      // the peer's first HEADERS or DATA, not a file stream
    PeerOpensFile,  // HEADERS on an even stream: a file stream may follow
    PreambleSeen,   // the file-stream preamble arrived
    PeerEnds,       // END_STREAM
    PeerResets,     // RST_STREAM
};

// The state `event` leads to from `from`; nothing when the event cannot happen there.
std::optional<StreamState> next_state(StreamState from, StreamEvent event);

std::string_view state_name(StreamState state);
std::string_view event_name(StreamEvent event);

}  // namespace quorvex::xpc
