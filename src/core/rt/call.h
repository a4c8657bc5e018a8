#pragma once
// One operation started on the runtime from outside it, which the starter can cancel and which
// tells when it is done. Each call runs on a strand of its own: the operation's branches (a time
// limit's timer and the operation it limits) never run at the same time on two workers, so
// cancellation and completion never race (Asio's cancellation slots are not thread-safe).
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/runtime.h"

namespace quorvex::rt {

// What a call yields: the operation's value, or an empty marker for `void`.
template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class T>
asio::awaitable<void> fill(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
inline asio::awaitable<void> fill(asio::awaitable<void> op, std::optional<std::monostate>* out) {
    co_await std::move(op);
    out->emplace();
}

}  // namespace detail

template <class T>
class Call : public std::enable_shared_from_this<Call<T>> {
public:
    // Runs on a runtime thread once the operation has finished or unwound.
    using OnDone = std::function<void()>;

    static std::shared_ptr<Call> start(asio::awaitable<T> op, OnDone on_done) {
        auto call = std::shared_ptr<Call>(new Call(asio::make_strand(executor())));
        asio::co_spawn(call->strand_, detail::fill(std::move(op), &call->out_),
                       asio::bind_cancellation_slot(call->signal_.slot(),
                                                    [call, on_done = std::move(on_done)](std::exception_ptr e) {
                                                        call->finished_ = true;
                                                        call->error_ = e;
                                                        on_done();
                                                    }));
        return call;
    }

    // Terminal cancellation, unless the operation has finished already; any thread. Whatever
    // the operation opened is released as it unwinds, and `on_done` runs after that.
    void cancel() {
        asio::post(strand_, [self = this->shared_from_this()] {
            if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    // After `on_done`: the operation's value (none when it was cancelled before it had one). An
    // exception the operation let escape is rethrown here.
    std::optional<BlockingValue<T>> take() {
        if (error_) std::rethrow_exception(error_);
        return std::exchange(out_, std::nullopt);
    }
    // After `on_done` of a cancelled call: a value that made it out anyway is released here.
    void discard() { out_.reset(); }

private:
    explicit Call(asio::strand<asio::any_io_executor> s) : strand_(std::move(s)) {}

    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    bool finished_ = false;  // read and written on the strand only
    std::exception_ptr error_;
    // Filled by the coroutine itself, so T needs no default constructor.
    std::optional<BlockingValue<T>> out_;
};

}  // namespace quorvex::rt
