#include "tunnel/path_end.h"

namespace quorvex::tunnel {

bool PathEnd::record(std::string reason) {
    std::lock_guard lock(mu_);
    if (stopped_ || reason_) return false;
    reason_ = std::move(reason);
    return true;
}

void PathEnd::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
}

bool PathEnd::ended() const {
    std::lock_guard lock(mu_);
    return reason_.has_value();
}

std::optional<std::string> PathEnd::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

}  // namespace quorvex::tunnel
