#pragma once
// Time limits. The operation and a timer race in a parallel group; the loser is cancelled and
// the group waits for it, so nothing the operation references outlives this call. (Not `op ||
// timer`: on a multi-threaded io_context that loses bytes of a read that completed second.)
// Operations that can be cut off mid-way keep their progress in their long-lived object.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>

#include "rt/asio_compat.h"

namespace quorvex::rt {

namespace detail {

// Whether an outcome the operation reached after the timer had fired is its own result. The
// timer's cancellation can arrive when the operation's last step has already completed (its
// handler queued): the result then carries progress — bytes taken from a stream — that would be
// lost if it were dropped. A failure after the timer fired is the cancellation's doing (a loop
// that takes cancellation as its clean end counts as finished). Values that cannot tell finished
// from cut off (a bool, an optional) leave the decision to the timer.
template <class T>
bool finished_despite_limit(const T&) {
    return false;
}
template <class V, class E>
bool finished_despite_limit(const std::expected<V, E>& outcome) {
    return outcome.has_value();
}

}  // namespace detail

// The operation's value, or nothing when `limit` passed first and cut the operation off. A
// successful result is returned even when the timer fired in the same instant.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<T> out;
    asio::steady_timer timer(ex, limit);
    auto [order, error, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, [&out, &op]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                           deferred),
            timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return out;
    }
    if (!error && out && detail::finished_despite_limit(*out)) co_return out;
    co_return std::nullopt;
}

// True when the operation finished before `limit`.
inline asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), deferred),
                                                         timer.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return true;
    }
    co_return false;
}

}  // namespace quorvex::rt
