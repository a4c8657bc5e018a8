#pragma once
// The stack loop: the task of a userspace tunnel that owns the in-process TCP/IP stack. It feeds
// the stack the packets from iOS, hands the stack's packets to the iOS packet writer, opens a
// TCP connection for each request of the local proxy and pumps bytes between each connection
// and its two chunk queues. It never waits on a queue: it takes what is ready, sends where
// there is room, and otherwise yields or sleeps.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "rt/queue.h"
#include "tunnel/mtu.h"
#include "tunnel/path_end.h"
#include "tunnel/tun/userspace/conn_request.h"
#include "tunnel/tun/userspace/types.h"

namespace quorvex::tunnel::userspace {

class ChannelDevice;

class TcpSocket;

// Largest chunk read out of a socket for the local client: one chunk per queue slot, so the
// from-device queue holds at most 32 of these (2 MiB) per connection.
inline constexpr std::size_t kMaxFromDeviceChunk = 65536;
// Local ports of proxied connections (above the registered ports). Each tunnel starts at a
// random one, so that a tunnel reopened to the same device does not reuse the ports of
// connections the device may still hold from the last one.
inline constexpr std::uint16_t kFirstLocalPort = 40000;
inline constexpr std::uint16_t kLastLocalPort = 65535;
inline constexpr std::size_t kLocalPortCount = std::size_t{kLastLocalPort} - kFirstLocalPort + 1;
// Longest sleep of a loop that waits for nothing but pokes: only a guard against a lost poke,
// long enough that an idle tunnel costs nothing.
inline constexpr std::chrono::seconds kIdleSleepLimit{60};

// A port of the local range drawn from the system's random source.
std::uint16_t random_local_port();

// Asks a running stack loop to close its tunnel: it resets every open connection, hands the
// resets to the iOS packet writer and returns. Requested from any thread.
class StackStop {
public:
    explicit StackStop(std::shared_ptr<rt::Waker> waker) : waker_(std::move(waker)) {}
    void request() {
        requested_.store(true);
        waker_->poke();
    }
    bool requested() const { return requested_.load(); }

private:
    std::shared_ptr<rt::Waker> waker_;
    std::atomic<bool> requested_{false};
};

// Body of the stack-loop task over the tunnel's interface `device`; must run on
// `lwip_strand()`. Returns once the from-iOS or the to-iOS queue is found closed (the packet
// path has ended), after recording that in `path_end` (whose reason the stream may already
// hold) and logging it; on leaving it ends every connection abnormally and closes the request
// queue. Returns as well once `stop` is requested, after handing the resets of its connections
// to the to-iOS queue (closed behind them). It sleeps until poked or until the stack's next
// timer: the queues it serves and the device's output poke `waker`.
asio::awaitable<void> run_stack(rt::Receiver<Packet> from_ios, rt::Sender<Packet> to_ios, rt::Receiver<ConnRequest> requests,
                                std::unique_ptr<ChannelDevice> device, std::shared_ptr<rt::Waker> waker,
                                std::shared_ptr<PathEnd> path_end, std::shared_ptr<StackStop> stop);

// Chunks from the local client that the socket's send buffer has not taken yet; the head
// chunk may be partly sent already.
struct PendingChunks {
    std::deque<Chunk> chunks;
    std::size_t head_offset = 0;
    bool empty() const { return chunks.empty(); }
};

// Moves chunks into the socket's send buffer while it can send; true if any byte moved.
bool flush_socket_send(TcpSocket& socket, PendingChunks& fifo);

// Moves items into the queue without waiting; true if any moved. A closed queue discards them all.
template <class T>
bool flush_channel_queue(rt::Sender<T>& tx, std::deque<T>& fifo) {
    bool moved = false;
    while (!fifo.empty()) {
        switch (tx.try_send(fifo.front())) {
            case rt::SendStatus::Sent:
                fifo.pop_front();
                moved = true;
                break;
            case rt::SendStatus::Full:
                return moved;
            case rt::SendStatus::Closed:
                fifo.clear();
                return false;
        }
    }
    return moved;
}

// How long an idle loop sleeps, given the stack's delay until its next timer: that delay while
// connections exist; otherwise only the stack's own housekeeping is due, which can wait.
std::chrono::microseconds stack_poll_sleep_duration(std::optional<std::chrono::microseconds> delay,
                                                    bool has_connections);

// The first port from `next_port` on (wrapping from 65535 to 40000) that `in_use` does not
// claim; `next_port` then moves past it. Nothing when every port of the range is in use.
template <class InUse>
std::optional<std::uint16_t> choose_local_port(std::uint16_t& next_port, InUse&& in_use) {
    std::uint16_t candidate = next_port;
    for (std::size_t tried = 0; tried < kLocalPortCount; ++tried) {
        std::uint16_t after = candidate == kLastLocalPort ? kFirstLocalPort : static_cast<std::uint16_t>(candidate + 1);
        if (!in_use(candidate)) {
            next_port = after;
            return candidate;
        }
        candidate = after;
    }
    return std::nullopt;
}

}  // namespace quorvex::tunnel::userspace
