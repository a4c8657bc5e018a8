/*
 * Orders the writer and readers through one atomic state: record() claims Running→Recording,
 * writes reason_, then publishes Ended with release, so a reader that sees Ended by acquire also
 * sees the whole reason.
 */
#include "tunnel/path_end.h"

namespace quorvex::tunnel {

bool PathEnd::record(std::string reason) {
    State expected = State::Running;
    if (!state_.compare_exchange_strong(expected, State::Recording, std::memory_order_acquire)) return false;
    reason_ = std::move(reason);
    state_.store(State::Ended, std::memory_order_release);
    return true;
}

void PathEnd::stop() {
    State expected = State::Running;
    state_.compare_exchange_strong(expected, State::Stopped);
}

bool PathEnd::ended() const { return state_.load(std::memory_order_acquire) == State::Ended; }

std::optional<std::string> PathEnd::reason() const {
    if (!ended()) return std::nullopt;
    return reason_;
}

}  // namespace quorvex::tunnel
