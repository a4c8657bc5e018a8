#pragma once
// Bounded queues between tasks, with the closing rules the tasks rely on: when the receiver
// goes, senders see the queue closed at once and queued items are discarded; when the last
// sender goes, the receiver still gets every queued item and then sees the queue closed.
// Senders may be copied and used from any strand; a receiver belongs to one task.
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "rt/asio_compat.h"
#include "rt/runtime.h"

namespace quorvex::rt {

enum class SendStatus { Sent, Full, Closed };
enum class ReceiveStatus { Received, Empty, Closed };

// Wakes a task that sleeps between polls (the stack loop) when one of its queues has news:
// an item for it, or room it was waiting for. Pokes coalesce; a poke that comes while the task
// is busy makes its next sleep end at once, so no news waits for a sleep to run out.
class Waker {
public:
    explicit Waker(asio::any_io_executor ex) : token_(std::move(ex), 1) {}

    // Cheap when a poke is already pending: one atomic exchange.
    void poke() {
        if (!pending_.exchange(true)) token_.try_send(std::error_code{}, true);
    }
    // Forgets earlier pokes; called before the task looks at its queues.
    void reset() {
        token_.try_receive([](std::error_code, bool) {});
        pending_.store(false);
    }
    // Sleeps for at most `limit`, less if poked since the last reset.
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration limit) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        co_await asio::experimental::make_parallel_group(timer.async_wait(deferred),
                                                         token_.async_receive(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }

private:
    std::atomic<bool> pending_{false};
    asio::experimental::concurrent_channel<void(std::error_code, bool)> token_;
};

// Which side of a queue pokes a waker: the sender after each item, the receiver after each
// item it takes (room for a sender that sleeps instead of waiting).
struct QueueWake {
    std::shared_ptr<Waker> on_send;
    std::shared_ptr<Waker> on_receive;
};

namespace detail {

template <class T>
struct QueueState {
    QueueState(asio::any_io_executor ex, std::size_t capacity, QueueWake w)
        : items(ex, capacity), receiver_gone(ex, 0), wake(std::move(w)) {}
    // An item with error `eof` marks the end: the last sender is gone.
    asio::experimental::concurrent_channel<void(std::error_code, T)> items;
    // Never carries a message; closed when the receiver goes, which wakes `Sender::closed`.
    // (A payload-free signature is ambiguous in older Asio.)
    asio::experimental::concurrent_channel<void(std::error_code, bool)> receiver_gone;
    QueueWake wake;

    void sent() {
        if (wake.on_send) wake.on_send->poke();
    }
    void received() {
        if (wake.on_receive) wake.on_receive->poke();
    }
};

// Shared by all copies of a sender; its destruction (the last sender gone) queues the end
// marker behind every item already sent and pokes the receiver's waker, as an item would: a
// receiver that sleeps between polls learns of the end at once. The pending send keeps the
// state alive until the receiver takes the marker or goes away.
template <class T>
struct SendSide {
    explicit SendSide(std::shared_ptr<QueueState<T>> s) : state(std::move(s)) {}
    SendSide(const SendSide&) = delete;
    SendSide& operator=(const SendSide&) = delete;
    ~SendSide() {
        const std::shared_ptr<Waker> waker = state->wake.on_send;
        auto& items = state->items;
        items.async_send(asio::error::eof, T{}, [keep = std::move(state)](std::error_code) {});
        if (waker) waker->poke();
    }
    std::shared_ptr<QueueState<T>> state;
};

[[noreturn]] inline void rethrow_abort(std::error_code ec) { throw std::system_error(ec); }

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, QueueWake wake = {});

template <class T>
class Sender {
public:
    Sender() = default;

    // Moves `item` into the queue only when the answer is Sent.
    SendStatus try_send(T& item) {
        auto& state = *side_->state;
        if (state.items.try_send(std::error_code{}, std::move(item))) {
            state.sent();
            return SendStatus::Sent;
        }
        return state.items.is_open() ? SendStatus::Full : SendStatus::Closed;
    }

    // Waits for room; false when the receiver has gone (the item is then dropped).
    asio::awaitable<bool> send(T item) {
        switch (try_send(item)) {
            case SendStatus::Sent: co_return true;
            case SendStatus::Closed: co_return false;
            case SendStatus::Full: break;
        }
        auto [ec] = co_await side_->state->items.async_send(std::error_code{}, std::move(item), use_tuple);
        if (ec == asio::error::operation_aborted) detail::rethrow_abort(ec);
        if (ec) co_return false;
        side_->state->sent();
        co_return true;
    }

    // Completes once the receiver has gone.
    asio::awaitable<void> closed() {
        auto [ec, unused] = co_await side_->state->receiver_gone.async_receive(use_tuple);
        (void)unused;
        if (ec == asio::error::operation_aborted) detail::rethrow_abort(ec);
    }

    bool is_closed() const { return !side_->state->items.is_open(); }
    // The waker this queue's sends poke, if any.
    const std::shared_ptr<Waker>& send_waker() const { return side_->state->wake.on_send; }
    explicit operator bool() const { return static_cast<bool>(side_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity, QueueWake wake);
    explicit Sender(std::shared_ptr<detail::SendSide<T>> side) : side_(std::move(side)) {}
    std::shared_ptr<detail::SendSide<T>> side_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
            ended_ = other.ended_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes one item without waiting; on Received it is in `out`.
    ReceiveStatus try_receive(T& out) {
        if (ended_) return ReceiveStatus::Closed;
        bool got = false;
        std::error_code code;
        state_->items.try_receive([&](std::error_code ec, T value) {
            got = true;
            code = ec;
            if (!ec) out = std::move(value);
        });
        if (!got) return ReceiveStatus::Empty;
        if (code) {
            ended_ = true;
            return ReceiveStatus::Closed;
        }
        state_->received();
        return ReceiveStatus::Received;
    }

    // Waits for the next item; nothing once every sender has gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
        T item{};
        switch (try_receive(item)) {
            case ReceiveStatus::Received: co_return std::optional<T>(std::move(item));
            case ReceiveStatus::Closed: co_return std::nullopt;
            case ReceiveStatus::Empty: break;
        }
        auto [ec, value] = co_await state_->items.async_receive(use_tuple);
        if (ec == asio::error::operation_aborted) detail::rethrow_abort(ec);
        if (ec) {
            ended_ = true;
            co_return std::nullopt;
        }
        state_->received();
        co_return std::optional<T>(std::move(value));
    }

    // Closes the queue: senders see it closed, and whatever is queued is discarded. A sender
    // that sleeps between polls is poked, as for room, to learn of it at once.
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        // Taking every item first also completes senders blocked on a full queue, which a
        // channel close leaves waiting in Asio 1.22.
        T discarded{};
        while (state->items.try_receive([&](std::error_code, T value) { discarded = std::move(value); })) {
            discarded = T{};
        }
        state->items.close();
        state->receiver_gone.close();
        ended_ = true;
        state->received();
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity, QueueWake wake);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
    bool ended_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, QueueWake wake) {
    auto state = std::make_shared<detail::QueueState<T>>(executor(), capacity, std::move(wake));
    return {Sender<T>(std::make_shared<detail::SendSide<T>>(state)), Receiver<T>(std::move(state))};
}

// A one-shot notifier without payload: fired once, or dropped unfired (which the waiter sees).
struct Fired {};

class OneshotSender {
public:
    explicit OneshotSender(Sender<Fired> tx) : tx_(std::move(tx)) {}
    // True when the waiter was still there.
    bool fire() {
        Fired f;
        bool sent = tx_.try_send(f) == SendStatus::Sent;
        tx_ = Sender<Fired>();
        return sent;
    }

private:
    Sender<Fired> tx_;
};

class OneshotReceiver {
public:
    explicit OneshotReceiver(Receiver<Fired> rx) : rx_(std::move(rx)) {}
    // True when fired, false when the sender went without firing.
    asio::awaitable<bool> wait() { co_return (co_await rx_.receive()).has_value(); }

private:
    Receiver<Fired> rx_;
};

inline std::pair<OneshotSender, OneshotReceiver> make_oneshot() {
    auto [tx, rx] = make_queue<Fired>(1);
    return {OneshotSender(std::move(tx)), OneshotReceiver(std::move(rx))};
}

}  // namespace quorvex::rt
