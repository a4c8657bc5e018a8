#pragma once
// Whether a tunnel's packet path ended on its own (the device went away, the stream failed),
// and why. The task that sees the end records it; whoever holds the tunnel reads it from any
// thread. Stopping the tunnel on purpose is not an end of this kind: once `stop()` has been
// called, nothing more is recorded.
#include <mutex>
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
    mutable std::mutex mu_;
    bool stopped_ = false;
    std::optional<std::string> reason_;
};

}  // namespace quorvex::tunnel
