#pragma once
// Whether a tunnel's packet path ended on its own (the device went away, the stream failed),
// and why. The task that sees the end records it; whoever holds the tunnel reads it from any
// thread. Stopping the tunnel on purpose is not an end of this kind: once `stop()` has been
// called, nothing more is recorded. Lock-free, so that reading it never waits: a child made by
// fork() may read a parent's record that a parent thread was writing at the fork.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvex::tunnel {

class PathEnd {
public:
    // Records the first end and its reason; true when this call recorded it.
    bool record(std::string reason);
    // The holder is stopping the path: failures from now on are its own doing.
    void stop();

    bool ended() const;
    std::optional<std::string> reason() const;

private:
    enum class State : std::uint8_t { Running, Recording, Ended, Stopped };
    std::atomic<State> state_{State::Running};
    std::string reason_;  // written once, before the state becomes Ended
};

}  // namespace quorvex::tunnel
