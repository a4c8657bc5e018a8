#pragma once
// Runs one operation on the runtime and blocks the calling (foreign) thread until it is done.
// Each call runs on a strand of its own: the operation's branches (a time limit's timer and the
// operation it limits) never run at the same time on two workers, so cancellation and
// completion never race (Asio's cancellation slots are not thread-safe).
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "rt/runtime.h"

namespace quorvex::rt {

// What a blocking call yields: the operation's value, or an empty marker for `void`.
template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class T>
struct BlockingCall {
    explicit BlockingCall(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::promise<void> done;
    bool finished = false;  // read and written on the strand only
    std::exception_ptr error;
    // Filled by the coroutine itself, so T needs no default constructor.
    std::optional<BlockingValue<T>> out;
};

template <class T>
asio::awaitable<void> fill(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
inline asio::awaitable<void> fill(asio::awaitable<void> op, std::optional<std::monostate>* out) {
    co_await std::move(op);
    out->emplace();
}

template <class T>
std::shared_ptr<BlockingCall<T>> start_blocking_call(asio::awaitable<T> op) {
    auto call = std::make_shared<BlockingCall<T>>(asio::make_strand(executor()));
    asio::co_spawn(call->strand, fill(std::move(op), &call->out),
                   asio::bind_cancellation_slot(call->signal.slot(), [call](std::exception_ptr e) {
                       call->finished = true;
                       call->error = e;
                       call->done.set_value();
                   }));
    return call;
}

}  // namespace detail

// Every `poll`, asks `interrupted()` (on the calling thread). When it answers true the operation
// gets terminal cancellation, and the call waits until the operation has unwound — so that
// everything it opened is released — and returns nothing. An exception the operation let
// escape is rethrown on the calling thread.
template <class T, class Interrupted>
std::optional<BlockingValue<T>> block_on_interruptible(asio::awaitable<T> op, std::chrono::milliseconds poll,
                                                       Interrupted&& interrupted) {
    auto call = detail::start_blocking_call(std::move(op));
    auto finished = call->done.get_future();
    while (finished.wait_for(poll) != std::future_status::ready) {
        if (interrupted()) {
            asio::post(call->strand, [call] {
                if (!call->finished) call->signal.emit(asio::cancellation_type::terminal);
            });
            finished.wait();
            // A value that made it out anyway is released here, on the calling thread.
            call->out.reset();
            return std::nullopt;
        }
    }
    if (call->error) std::rethrow_exception(call->error);
    return std::move(call->out);
}

template <class T>
T block_on(asio::awaitable<T> op) {
    auto call = detail::start_blocking_call(std::move(op));
    call->done.get_future().wait();
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<T>) return std::move(*call->out);
}

}  // namespace quorvex::rt
