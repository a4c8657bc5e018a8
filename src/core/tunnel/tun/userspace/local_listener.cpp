#include "tunnel/tun/userspace/local_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rt/asio_compat.h"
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

// One of the listener's permits, held by a connection task for its whole life.
class ProxyPermit {
public:
    using Pool = std::shared_ptr<std::atomic<std::size_t>>;

    static std::optional<ProxyPermit> try_acquire(const Pool& pool) {
        std::size_t available = pool->load();
        while (available > 0) {
            if (pool->compare_exchange_weak(available, available - 1)) return ProxyPermit(pool);
        }
        return std::nullopt;
    }
    ProxyPermit(ProxyPermit&&) noexcept = default;
    ProxyPermit& operator=(ProxyPermit&&) = delete;
    ~ProxyPermit() {
        if (pool_) pool_->fetch_add(1);
    }

private:
    explicit ProxyPermit(Pool pool) : pool_(std::move(pool)) {}
    Pool pool_;
};

// The listener's running connection tasks. Dropping the set aborts them all; a task that ends
// on its own reports it and leaves the set.
class ConnectionTaskSet {
public:
    ConnectionTaskSet() : ends_(make_queue<TaskEnd>(kMaxProxyConnections)) {}

    void spawn(asio::awaitable<void> body) {
        std::uint64_t id = next_id_++;
        tasks_.emplace(id, rt::Task::spawn(rt::executor(), run_and_report(id, std::move(body), ends_.first)));
    }

    // Removes tasks as they end; runs until cancelled.
    asio::awaitable<void> reap() {
        for (;;) {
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

    static asio::awaitable<void> run_and_report(std::uint64_t id, asio::awaitable<void> body, Sender<TaskEnd> ends) {
        TaskEnd end{id, std::nullopt};
        try {
            co_await std::move(body);
        } catch (const std::exception& e) {
            end.failure = e.what();
        }
        // An aborted task reports nothing: the set that aborted it is gone.
        co_await ends.send(std::move(end));
    }

    std::pair<Sender<TaskEnd>, Receiver<TaskEnd>> ends_;
    std::map<std::uint64_t, rt::Task> tasks_;
    std::uint64_t next_id_ = 0;
};

std::string peer_text(const tcp::socket& socket) {
    std::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "unknown peer";
    return cat(peer.address().to_string(), ":", peer.port());
}

asio::awaitable<void> relay_to_device(tcp::socket& socket, Sender<Chunk>& to_device) {
    for (;;) {
        Chunk chunk(kLocalReadSize);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), rt::use_tuple);
        if (ec || n == 0) co_return;
        chunk.resize(n);
        if (!co_await to_device.send(std::move(chunk))) co_return;
    }
}

asio::awaitable<void> relay_to_local(tcp::socket& socket, Receiver<Chunk>& from_device) {
    for (;;) {
        auto chunk = co_await from_device.receive();
        if (!chunk) co_return;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*chunk), rt::use_tuple);
        if (ec || n != chunk->size()) co_return;
    }
}

// Waits for the stack to establish the connection, then relays both ways until either way ends.
asio::awaitable<void> proxy_local_client(tcp::socket socket, Sender<Chunk> to_device, Receiver<Chunk> from_device,
                                         OneshotReceiver connected) {
    if (!co_await connected.wait()) {
        QLOG_DEBUG(kLogTarget, "userspace: connection aborted before established");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, relay_to_device(socket, to_device), rt::deferred),
        asio::co_spawn(ex, relay_to_local(socket, from_device), rt::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> handle_local_client(tcp::socket socket, Sender<ConnRequest> requests,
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
    auto [to_device_tx, to_device_rx] = make_queue<Chunk>(kChunkQueueCapacity, {.on_send = stack_waker});
    auto [from_device_tx, from_device_rx] = make_queue<Chunk>(kChunkQueueCapacity, {.on_receive = stack_waker});
    auto [connected_tx, connected_rx] = make_oneshot();
    ConnRequest request;
    request.remote_addr = destination.address;
    request.remote_port = destination.port;
    request.to_device_rx = std::move(to_device_rx);
    request.from_device_tx = std::move(from_device_tx);
    request.connected.emplace(std::move(connected_tx));
    if (!co_await requests.send(std::move(request))) co_return;

    co_await proxy_local_client(std::move(socket), std::move(to_device_tx), std::move(from_device_rx),
                                std::move(connected_rx));
}

asio::awaitable<void> accept_loop(tcp::acceptor& listener, Sender<ConnRequest>& requests, ProxyPermit::Pool permits,
                                  ConnectionTaskSet& tasks, std::chrono::milliseconds preamble_timeout) {
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(rt::use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptErrorPause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        std::string peer = peer_text(socket);
        if (auto refused = refuse_proxy_peer(socket)) {
            QLOG_WARN(kLogTarget, cat("userspace: refusing local connection from ", peer, ": ", *refused));
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto permit = ProxyPermit::try_acquire(permits);
        if (!permit) {
            QLOG_DEBUG(kLogTarget, cat("userspace: rejecting local connection from ", peer, ": proxy limit reached"));
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        QLOG_INFO(kLogTarget, cat("userspace: local connection from ", peer));
        tasks.spawn(handle_local_client(std::move(socket), requests, std::move(*permit), preamble_timeout));
    }
}

}  // namespace

asio::awaitable<void> run_local_listener_with_limit(tcp::acceptor listener, Sender<ConnRequest> requests,
                                                    std::size_t limit, std::chrono::milliseconds preamble_timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto permits = std::make_shared<std::atomic<std::size_t>>(limit);
    {
        ConnectionTaskSet tasks;
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, requests.closed(), rt::deferred), asio::co_spawn(ex, tasks.reap(), rt::deferred),
            asio::co_spawn(ex, accept_loop(listener, requests, permits, tasks, preamble_timeout), rt::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    std::error_code ignored;
    listener.close(ignored);
    QLOG_DEBUG(kLogTarget, "userspace: local listener exited");
}

asio::awaitable<void> run_local_listener(tcp::acceptor listener, Sender<ConnRequest> requests) {
    co_await run_local_listener_with_limit(std::move(listener), std::move(requests), kMaxProxyConnections,
                                           kPreambleTimeout);
}

}  // namespace quorvex::tunnel::userspace
