#pragma once
// DeviceWatch: usbmuxd's device events for the module's watcher, in the library's own types.
#include <asio/awaitable.hpp>

#include <memory>

#include "discovery.h"
#include "error.h"
#include "rt/result.h"

namespace quorvex {

namespace mux {
class MuxEventStream;
}

struct DeviceEvent {
    enum class Kind { Attached, Detached };
    Kind kind;
    DeviceInfo device;  // for Detached: as its matching attach described it
};

class DeviceWatch {
public:
    explicit DeviceWatch(std::unique_ptr<mux::MuxEventStream> events);
    DeviceWatch(DeviceWatch&&) noexcept;
    DeviceWatch& operator=(DeviceWatch&&) noexcept;
    ~DeviceWatch();

    // The next attach or detach; the devices present come first, in the daemon's order. A
    // cancelled wait loses nothing. The daemon going away is a Mux error, returned again by
    // every later call.
    asio::awaitable<Result<DeviceEvent, CoreError>> next();
    // Ends a wait in progress from any thread, as the daemon going away would.
    void interrupt();

private:
    std::unique_ptr<mux::MuxEventStream> events_;
};

// Opens a usbmuxd connection of its own and listens on it.
asio::awaitable<Result<DeviceWatch, CoreError>> watch_devices();

}  // namespace quorvex
