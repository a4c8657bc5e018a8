#pragma once
// MuxEventStream: a usbmuxd connection after a successful Listen, read as device events.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mux/device.h"
#include "mux/error.h"
#include "proto/plist.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::mux {

// Devices a listener keeps track of at once (to name the device of a "Detached"); a daemon
// announcing more without detaching any is refused.
inline constexpr std::size_t kMaxAttachedDevices = 4096;
// Bytes asked of the socket per read; events are a few hundred bytes each.
inline constexpr std::size_t kEventReadChunk = 4096;

struct MuxDeviceEvent {
    enum class Kind { Attached, Detached };
    Kind kind;
    // For Detached: the device as its matching "Attached" described it.
    MuxDevice device;
};

class MuxEventStream {
public:
    // `socket_fd` is the descriptor under `stream` (owned by it), for interrupt(); -1 for none.
    explicit MuxEventStream(BoxedStream stream, int socket_fd = -1);

    // Waits for the next attach or detach; other messages are skipped. Bytes read are kept here,
    // so a wait that is cancelled loses nothing and the next call goes on from there. After an
    // error (the daemon gone, a malformed message) every call returns that error again.
    asio::awaitable<Result<MuxDeviceEvent, MuxError>> next();

    // Ends a wait in progress, from any thread: the connection's end of stream comes in, as if
    // the daemon had gone. The socket object itself is not touched (it is not thread-safe); the
    // shutdown of its descriptor is.
    void interrupt();

private:
    asio::awaitable<Result<plist::Node, MuxError>> next_message();
    Result<std::optional<MuxDeviceEvent>, MuxError> take(plist_t message);

    BoxedStream stream_;
    int socket_fd_;
    std::vector<std::uint8_t> received_;  // bytes of messages not yet taken
    std::vector<std::uint8_t> chunk_;
    std::vector<MuxDevice> attached_;
    std::optional<MuxError> failed_;
};

}  // namespace quorvex::mux
