#pragma once
// Spawned tasks with an owning handle: dropping the handle aborts the task, detach() lets it
// run on. Aborting delivers terminal cancellation on the task's own strand (Asio cancellation
// signals are not thread-safe); the aborted coroutine unwinds and its frame releases what it owns.
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <type_traits>

#include "rt/asio_compat.h"

namespace quorvex::rt {

class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            abort();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { abort(); }

    // Runs `op` on a strand of `ex`, or on `ex` itself when it is a strand already (a strand
    // over a strand would pass every step through two queues); the returned handle owns the task.
    template <class Executor>
    static Task spawn(const Executor& ex, asio::awaitable<void> op) {
        auto state = std::make_shared<State>(strand_of(ex));
        asio::co_spawn(state->strand, std::move(op),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                           state->done.store(true, std::memory_order_release);
                           state->ended.close();
                       }));
        Task task;
        task.state_ = std::move(state);
        return task;
    }

    // Requests the abort and returns at once; a finished or detached task is left alone.
    void abort() noexcept {
        if (!state_) return;
        auto state = std::move(state_);
        if (state->done.load(std::memory_order_acquire)) return;
        asio::post(state->strand, [state] {
            if (!state->done.load(std::memory_order_acquire)) {
                state->signal.emit(asio::cancellation_type::terminal);
            }
        });
    }

    void detach() noexcept { state_.reset(); }
    bool finished() const noexcept { return !state_ || state_->done.load(std::memory_order_acquire); }
    // Waits until the task has finished, for at most `limit`; true when it has.
    asio::awaitable<bool> finished_within(std::chrono::steady_clock::duration limit) {
        if (finished()) co_return true;
        const std::shared_ptr<State> state = state_;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        co_await asio::experimental::make_parallel_group(timer.async_wait(deferred), state->ended.async_receive(deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        co_return state->done.load(std::memory_order_acquire);
    }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    template <class Executor>
    static asio::strand<asio::any_io_executor> strand_of(const Executor& ex) {
        if constexpr (std::is_same_v<Executor, asio::strand<asio::any_io_executor>>) {
            return ex;
        } else {
            return asio::make_strand(asio::any_io_executor(ex));
        }
    }

    struct State {
        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), ended(strand, 0) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> done{false};
        // Never carries a message; closed when the task finishes, which wakes `finished_within`.
        asio::experimental::concurrent_channel<void(std::error_code, bool)> ended;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvex::rt
