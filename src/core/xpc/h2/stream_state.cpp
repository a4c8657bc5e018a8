/*
 * A pure transition table for one stream. next_state maps a state and an event to the following
 * state, or to nothing when the pair is refused. state_name and event_name give the text used in
 * refusal messages. No state is kept here; callers such as H2Streams::transition store the result.
 */
#include "xpc/h2/stream_state.h"

namespace quorvex::xpc {

std::optional<StreamState> next_state(StreamState from, StreamEvent event) {
    using S = StreamState;
    using E = StreamEvent;
    switch (event) {
        case E::SendHeaders:
            // Sending HEADERS is allowed on a fresh client stream and on peer and file streams,
            // and each of these becomes Open.
            if (from == S::Idle || from == S::PeerOpen || from == S::FilePreamble || from == S::File) return S::Open;
            return std::nullopt;
        case E::PeerOpens:
            if (from == S::Idle) return S::PeerOpen;
            return std::nullopt;
        case E::PeerOpensFile:
            if (from == S::Idle) return S::FilePreamble;
            return std::nullopt;
        case E::PreambleSeen:
            // Idle is accepted as well, so a preamble can announce a file stream without a
            // FilePreamble step.
            if (from == S::Idle || from == S::FilePreamble) return S::File;
            return std::nullopt;
        case E::PeerEnds:
            // END_STREAM is accepted from every other state, Idle included, and only once.
            if (from == S::PeerEnded || from == S::Reset) return std::nullopt;
            return S::PeerEnded;
        // RST_STREAM is accepted from every state, Reset included.
        case E::PeerResets: return S::Reset;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::string_view state_name(StreamState state) {
    switch (state) {
        case StreamState::Idle: return "idle";
        case StreamState::Open: return "open";
        case StreamState::PeerOpen: return "opened by peer";
        case StreamState::FilePreamble: return "awaiting file preamble";
        case StreamState::File: return "file stream";
        case StreamState::PeerEnded: return "ended by peer";
        case StreamState::Reset: return "reset";
    }
    return "unknown";
}

std::string_view event_name(StreamEvent event) {
    switch (event) {
        case StreamEvent::SendHeaders: return "HEADERS sent";
        case StreamEvent::PeerOpens: return "peer opens";
        case StreamEvent::PeerOpensFile: return "peer opens file stream";
        case StreamEvent::PreambleSeen: return "file preamble";
        case StreamEvent::PeerEnds: return "END_STREAM";
        case StreamEvent::PeerResets: return "RST_STREAM";
    }
    return "unknown";
}

}  // namespace quorvex::xpc
