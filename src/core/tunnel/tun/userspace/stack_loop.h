#pragma once
// The stack loop: the task of a userspace tunnel that owns the in-process TCP/IP stack. It feeds
// the stack the packets from iOS, hands the stack's packets to the iOS packet writer, opens a
// TCP connection for each request of the local proxy and pumps bytes between each connection
// and its two chunk queues. It never waits on a queue: it takes what is ready, sends where
// there is room, and otherwise yields or sleeps.
#include <asio/awaitable.hpp>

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

// Largest chunk read out of a socket for the local client.
inline constexpr std::size_t kMaxFromDeviceChunk = 65536;
// Local ports of proxied connections.
inline constexpr std::uint16_t kFirstLocalPort = 40000;
inline constexpr std::uint16_t kLastLocalPort = 65535;
inline constexpr std::size_t kLocalPortCount = std::size_t{kLastLocalPort} - kFirstLocalPort + 1;
// Bounds of an idle loop's sleep.
inline constexpr std::chrono::microseconds kMinPollSleep{50};
inline constexpr std::chrono::microseconds kMaxPollSleep{1000};

// Body of the stack-loop task over the tunnel's interface `device`; must run on
// `lwip_strand()`. Returns once the from-iOS or the to-iOS queue is found closed (the packet
// path has ended), after recording that in `path_end` (whose reason the stream may already
// hold) and logging it; on leaving it ends every connection abnormally and closes the request
// queue. The queues the loop serves poke `waker` when they have news for it, which cuts its
// idle sleeps short.
asio::awaitable<void> run_stack(rt::Receiver<Packet> from_ios, rt::Sender<Packet> to_ios,
                                rt::Receiver<ConnRequest> requests,
                                std::unique_ptr<ChannelDevice> device, std::shared_ptr<rt::Waker> waker,
                                std::shared_ptr<PathEnd> path_end);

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

// How long an idle loop sleeps, given the stack's requested delay until its next poll.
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
