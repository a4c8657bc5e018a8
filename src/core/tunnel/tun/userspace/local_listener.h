#pragma once
// The local proxy listener: accepts connections on 127.0.0.1, reads each one's preamble, asks
// the stack loop for the TCP connection and relays bytes both ways. At most a fixed number of
// proxied connections exist at once; more are closed at once, never queued.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

#include "rt/queue.h"
#include "tunnel/tun/userspace/conn_request.h"
#include "tunnel/stats.h"
#include "tunnel/tun/userspace/peer_owner.h"

namespace quorvex::tunnel::userspace {

// Proxied connections at once: each may hold two chunk queues and a 1 MiB send buffer in the
// stack, so this bounds the tunnel's memory.
inline constexpr std::size_t kMaxProxyConnections = 64;
// How long a local client may take to send its preamble before it is dropped: a local peer
// sends it at once, so this only frees permits held by stalled clients.
inline constexpr std::chrono::milliseconds kPreambleTimeout{2000};
// Each read from the local client is relayed as one chunk of at most this size: one queue
// slot and one wake-up per 64 KiB, while the 32-slot to-device queue stays within 2 MiB.
inline constexpr std::size_t kLocalReadSize = 65536;
// How often a relay that waits for room towards the device checks whether its local client
// has finished or reset meanwhile, and every how many of those checks whether the client has
// closed its socket for good (a look-up in the kernel's socket table).
inline constexpr std::chrono::milliseconds kLocalEndCheck{100};
inline constexpr std::size_t kOrphanCheckEvery = 10;
// How long bytes already written to a local client may take to leave before its connection
// is reset (a reset discards them), and how often that is checked.
inline constexpr std::chrono::milliseconds kResetFlushLimit{500};
inline constexpr std::chrono::milliseconds kResetFlushPoll{5};
// Once the stack loop has ended, how long connection tasks get to end by themselves (handing
// over what arrived, then resetting) before the rest are aborted.
inline constexpr std::chrono::milliseconds kConnectionDrainLimit{2000};

// Body of the listener task: the limits above; `users` says who may connect. Counts the
// connections it serves and refuses in `stats`.
asio::awaitable<void> run_local_listener(asio::ip::tcp::acceptor listener, rt::Sender<ConnRequest> requests,
                                         ProxyUsers users, std::shared_ptr<TunnelStats> stats);

// Returns when the request queue has been closed (the stack loop has ended), after aborting
// every connection task and closing the listener.
asio::awaitable<void> run_local_listener_with_limit(asio::ip::tcp::acceptor listener, rt::Sender<ConnRequest> requests,
                                                    std::size_t limit, std::chrono::milliseconds preamble_timeout,
                                                    ProxyUsers users = ProxyUsers::OwnerAndRoot,
                                                    std::shared_ptr<TunnelStats> stats = nullptr);

}  // namespace quorvex::tunnel::userspace
