#include "tunnel/tun/userspace/local_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rt/asio_compat.h"
#include "rt/cloexec.h"
#include "rt/log.h"
#include "rt/task.h"
#include "rt/text.h"
#include "rt/timeout.h"
#include "tunnel/tun/userspace/peer_owner.h"
#include "tunnel/tun/userspace/proxy_preamble.h"

namespace quorvex::tunnel::userspace {

namespace {

using asio::ip::tcp;

// A persistent accept error (out of descriptors) must not spin the listener.
constexpr std::chrono::milliseconds kAcceptErrorPause{10};

// One of the listener's places, held by a connection task for its whole life. The places
// taken are the tunnel's count of open connections: one counter serves the limit and the stats.
class ProxyPermit {
public:
    static std::optional<ProxyPermit> try_acquire(const std::shared_ptr<TunnelStats>& stats, std::size_t limit) {
        std::uint64_t open = stats->connections_open.load();
        while (open < limit) {
            if (stats->connections_open.compare_exchange_weak(open, open + 1)) {
                TunnelStats::add(stats->connections_total);
                return ProxyPermit(stats);
            }
        }
        return std::nullopt;
    }
    ProxyPermit(ProxyPermit&&) noexcept = default;
    ProxyPermit& operator=(ProxyPermit&&) = delete;
    ~ProxyPermit() {
        if (stats_) stats_->connections_open.fetch_sub(1);
    }

private:
    explicit ProxyPermit(std::shared_ptr<TunnelStats> stats) : stats_(std::move(stats)) {}
    std::shared_ptr<TunnelStats> stats_;
};

// The listener's running connection tasks. Dropping the set aborts them all; a task that ends
// on its own reports it and leaves the set.
class ConnectionTaskSet {
public:
    ConnectionTaskSet() : ends_(rt::make_queue<TaskEnd>(kMaxProxyConnections)) {}

    void spawn(asio::awaitable<void> body) {
        std::uint64_t id = next_id_++;
        tasks_.emplace(id, rt::Task::spawn(rt::executor(), run_and_report(id, std::move(body), ends_.first)));
    }

    bool empty() const { return tasks_.empty(); }

    // Removes tasks as they end; runs until cancelled, or until no task is left when
    // `until_empty`.
    asio::awaitable<void> reap(bool until_empty = false) {
        while (!until_empty || !tasks_.empty()) {
            auto end = co_await ends_.second.receive();
            if (!end) co_return;
            tasks_.erase(end->id);
            if (end->failure) {
                QLOG_DEBUG(kLogTarget, cat("userspace: local proxy task exited with error: ", *end->failure));
            }
        }
    }

private:
    struct TaskEnd {
        std::uint64_t id = 0;
        std::optional<std::string> failure;  // set when the task failed instead of returning
    };

    static asio::awaitable<void> run_and_report(std::uint64_t id, asio::awaitable<void> body, rt::Sender<TaskEnd> ends) {
        TaskEnd end{id, std::nullopt};
        try {
            co_await std::move(body);
        } catch (const std::exception& e) {
            end.failure = e.what();
        }
        // An aborted task reports nothing: the set that aborted it is gone.
        co_await ends.send(std::move(end));
    }

    std::pair<rt::Sender<TaskEnd>, rt::Receiver<TaskEnd>> ends_;
    std::map<std::uint64_t, rt::Task> tasks_;
    std::uint64_t next_id_ = 0;
};

// Stops the listening socket for good when the listener goes, aborted or not: a copy of its
// descriptor in a forked child would otherwise keep accepting on the closed tunnel's port.
class StopListeningOnExit {
public:
    explicit StopListeningOnExit(tcp::acceptor& listener) : listener_(listener) {}
    StopListeningOnExit(const StopListeningOnExit&) = delete;
    StopListeningOnExit& operator=(const StopListeningOnExit&) = delete;
    ~StopListeningOnExit() { now(); }
    void now() {
        if (!listener_.is_open()) return;
        ::shutdown(listener_.native_handle(), SHUT_RDWR);
        std::error_code ignored;
        listener_.close(ignored);
    }

private:
    tcp::acceptor& listener_;
};

std::string peer_text(const tcp::socket& socket) {
    std::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "unknown peer";
    return cat(peer.address().to_string(), ":", peer.port());
}

// How one direction of a relayed connection ended.
enum class RelayEnd {
    Clean,        // end of stream passed on
    LocalReset,   // the local client reset or went away
    DeviceReset,  // the device side ended abnormally
};

// Polls the local socket's end state at once: true when the client reset it; notes in
// `signals` when the client has finished sending (its FIN arrived behind unread bytes).
bool local_client_reset(tcp::socket& socket, ConnSignals& signals, const std::shared_ptr<rt::Waker>& stack_waker) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLERR) return true;
    if ((p.revents & (POLLRDHUP | POLLHUP)) && !signals.local_finished.exchange(true) && stack_waker) stack_waker->poke();
    return false;
}

// Runs while the relay waits for room in the to-device queue, when it reads nothing: the
// client's end of stream or reset would otherwise go unseen for as long as the device does
// not read. A client that has closed its socket with bytes still unsent counts as finished:
// its end of stream is stuck behind them, and it will never read an answer. Returns when the
// client has reset the connection.
asio::awaitable<void> watch_local_end(tcp::socket& socket, ConnSignals& signals, std::shared_ptr<rt::Waker> stack_waker) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t check = 1; !local_client_reset(socket, signals, stack_waker); ++check) {
        if (check % kOrphanCheckEvery == 0 && !signals.local_finished.load() && peer_orphaned(socket)) {
            signals.local_finished.store(true);
            if (stack_waker) stack_waker->poke();
        }
        timer.expires_after(kLocalEndCheck);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Local client to device. The local end of stream closes the queue behind every chunk (the
// stack loop then sends FIN after them); the queue closing first means the device side ended.
asio::awaitable<RelayEnd> relay_to_device(tcp::socket& socket, rt::Sender<Chunk> to_device, ConnSignals& signals) {
    const std::shared_ptr<rt::Waker> stack_waker = to_device.send_waker();
    // However the relay ends, the queue's end goes to the stack loop with this sender.
    rt::Sender<Chunk> tx = std::move(to_device);
    auto ex = co_await asio::this_coro::executor;
    // Reads land here and are copied into chunks of their own size: no chunk is zero-filled,
    // and a short read holds no more memory than it carries.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kLocalReadSize);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), kLocalReadSize), rt::use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            signals.local_finished.store(true);
            co_return RelayEnd::Clean;
        }
        if (ec) {
            signals.local_reset.store(true);
            co_return RelayEnd::LocalReset;
        }
        Chunk chunk(buffer.get(), buffer.get() + n);
        rt::SendStatus sent = tx.try_send(chunk);
        if (sent == rt::SendStatus::Full) {
            auto [order, send_error, delivered, watch_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, tx.send(std::move(chunk)), rt::deferred),
                    asio::co_spawn(ex, watch_local_end(socket, signals, stack_waker), rt::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)watch_error;
            if (order[0] == 1) {
                signals.local_reset.store(true);
                co_return RelayEnd::LocalReset;
            }
            if (send_error) std::rethrow_exception(send_error);
            sent = delivered ? rt::SendStatus::Sent : rt::SendStatus::Closed;
        }
        if (sent == rt::SendStatus::Closed) co_return RelayEnd::DeviceReset;
    }
}

// Device to local client: every chunk, then the device's end: its FIN shuts the local
// connection's writing side down; any other end is left to the caller, which resets.
asio::awaitable<RelayEnd> relay_to_local(tcp::socket& socket, rt::Receiver<Chunk> from_device, ConnSignals& signals) {
    // However the relay ends, closing this receiver tells the stack loop.
    rt::Receiver<Chunk> rx = std::move(from_device);
    for (;;) {
        auto chunk = co_await rx.receive();
        if (!chunk) break;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*chunk), rt::use_tuple);
        if (ec || n != chunk->size()) {
            signals.local_reset.store(true);
            co_return RelayEnd::LocalReset;
        }
    }
    if (signals.device_end.load() != DeviceEnd::Fin) co_return RelayEnd::DeviceReset;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return RelayEnd::Clean;
}

// Ends both directions as soon as either one ends abnormally; a clean end waits for the other.
struct StopBothOnReset {
    asio::cancellation_type_t operator()(const std::exception_ptr& failure, RelayEnd end) const {
        return failure || end != RelayEnd::Clean ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

// Resets the local connection when it goes, unless disarmed after a clean end: an aborted or
// failed relay must not look like a complete transfer.
class ResetOnExit {
public:
    explicit ResetOnExit(tcp::socket& socket) : socket_(socket) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() {
        if (!armed_ || !socket_.is_open()) return;
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }
    void disarm() { armed_ = false; }

private:
    tcp::socket& socket_;
    bool armed_ = true;
};

// Gives the bytes already written to the local client a short time to leave before a reset,
// which would discard them.
asio::awaitable<void> let_written_bytes_leave(tcp::socket& socket) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kResetFlushLimit;
    int unsent = 0;
    while (::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(kResetFlushPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Waits for the stack to establish the connection, then relays both ways: each direction
// passes its end of stream on, and the connection ends once both have, or at once when either
// side resets (which the other side then sees as a reset too).
asio::awaitable<void> proxy_local_client(tcp::socket socket, rt::Sender<Chunk> to_device, rt::Receiver<Chunk> from_device,
                                         rt::OneshotReceiver connected, std::shared_ptr<ConnSignals> signals) {
    // A connection that could not be made ends with a reset, as every abnormal end does: a
    // plain end of stream would read as an empty answer.
    ResetOnExit reset_on_exit(socket);
    if (!co_await connected.wait()) {
        QLOG_DEBUG(kLogTarget, "userspace: connection aborted before established");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto [order, up_failure, up, down_failure, down] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, relay_to_device(socket, std::move(to_device), *signals), rt::deferred),
            asio::co_spawn(ex, relay_to_local(socket, std::move(from_device), *signals), rt::deferred))
            .async_wait(StopBothOnReset{}, asio::use_awaitable);
    (void)order;
    if (!up_failure && !down_failure && up == RelayEnd::Clean && down == RelayEnd::Clean) {
        reset_on_exit.disarm();
        co_return;
    }
    if (down == RelayEnd::DeviceReset || up == RelayEnd::DeviceReset) {
        QLOG_DEBUG(kLogTarget, "userspace: device connection ended abnormally; resetting the local connection");
        co_await let_written_bytes_leave(socket);
    }
}

asio::awaitable<void> handle_local_client(tcp::socket socket, rt::Sender<ConnRequest> requests,
                                          [[maybe_unused]] ProxyPermit permit,
                                          std::chrono::milliseconds preamble_timeout) {
    auto preamble = co_await rt::with_timeout(preamble_timeout, read_proxy_preamble(socket));
    if (!preamble) {
        QLOG_DEBUG(kLogTarget, cat("userspace: local proxy preamble timed out after ", preamble_timeout.count(), " ms"));
        co_return;
    }
    if (!*preamble) {
        QLOG_DEBUG(kLogTarget, cat("userspace: local proxy preamble read failed: ", preamble->error().to_string()));
        co_return;
    }
    const ProxyDestination destination = **preamble;
    QLOG_INFO(kLogTarget, cat("userspace: tunneling to [", ipv6_text(destination.address), "]:", destination.port));

    // The stack loop sleeps between polls: chunks for it and room it waits for wake it.
    const auto& stack_waker = requests.send_waker();
    auto [to_device_tx, to_device_rx] = rt::make_queue<Chunk>(kChunkQueueCapacity, {.on_send = stack_waker});
    auto [from_device_tx, from_device_rx] = rt::make_queue<Chunk>(kChunkQueueCapacity, {.on_receive = stack_waker});
    auto [connected_tx, connected_rx] = rt::make_oneshot();
    auto signals = std::make_shared<ConnSignals>();
    ConnRequest request;
    request.remote_addr = destination.address;
    request.remote_port = destination.port;
    request.to_device_rx = std::move(to_device_rx);
    request.from_device_tx = std::move(from_device_tx);
    request.connected.emplace(std::move(connected_tx));
    request.signals = signals;
    if (!co_await requests.send(std::move(request))) co_return;

    co_await proxy_local_client(std::move(socket), std::move(to_device_tx), std::move(from_device_rx),
                                std::move(connected_rx), std::move(signals));
}

asio::awaitable<void> accept_loop(tcp::acceptor& listener, rt::Sender<ConnRequest>& requests, std::size_t limit,
                                  ConnectionTaskSet& tasks, std::chrono::milliseconds preamble_timeout, ProxyUsers users,
                                  const std::shared_ptr<TunnelStats>& stats) {
    for (;;) {
        auto [ec, socket] = co_await rt::accept_cloexec(listener);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptErrorPause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        std::string peer = peer_text(socket);
        if (auto refused = refuse_proxy_peer(socket, users)) {
            QLOG_WARN(kLogTarget, cat("userspace: refusing local connection from ", peer, ": ", *refused));
            TunnelStats::add(stats->connections_refused);
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto permit = ProxyPermit::try_acquire(stats, limit);
        if (!permit) {
            TunnelStats::add(stats->connections_refused);
            QLOG_DEBUG(kLogTarget, cat("userspace: rejecting local connection from ", peer, ": proxy limit reached"));
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        QLOG_INFO(kLogTarget, cat("userspace: local connection from ", peer));
        // The relay passes on what it gets as it gets it; Nagle would hold each chunk's tail back
        // until the client acknowledges, and the client delays that acknowledgement (40 ms stalls).
        std::error_code no_delay_failed;
        socket.set_option(tcp::no_delay(true), no_delay_failed);
        tasks.spawn(handle_local_client(std::move(socket), requests, std::move(*permit), preamble_timeout));
    }
}

}  // namespace

asio::awaitable<void> run_local_listener_with_limit(tcp::acceptor listener, rt::Sender<ConnRequest> requests,
                                                    std::size_t limit, std::chrono::milliseconds preamble_timeout,
                                                    ProxyUsers users, std::shared_ptr<TunnelStats> stats) {
    auto ex = co_await asio::this_coro::executor;
    if (!stats) stats = std::make_shared<TunnelStats>();
    StopListeningOnExit stop_listening(listener);
    {
        ConnectionTaskSet tasks;
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, requests.closed(), rt::deferred), asio::co_spawn(ex, tasks.reap(), rt::deferred),
            asio::co_spawn(ex, accept_loop(listener, requests, limit, tasks, preamble_timeout, users, stats), rt::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        stop_listening.now();
        // Every connection's queues are closed now: each ends by itself after handing over what
        // had arrived, and resets its local connection.
        if (!tasks.empty()) co_await rt::with_timeout(kConnectionDrainLimit, tasks.reap(true));
    }
    QLOG_DEBUG(kLogTarget, "userspace: local listener exited");
}

asio::awaitable<void> run_local_listener(tcp::acceptor listener, rt::Sender<ConnRequest> requests, ProxyUsers users,
                                         std::shared_ptr<TunnelStats> stats) {
    co_await run_local_listener_with_limit(std::move(listener), std::move(requests), kMaxProxyConnections,
                                           kPreambleTimeout, users, std::move(stats));
}

}  // namespace quorvex::tunnel::userspace
