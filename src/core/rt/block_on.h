#pragma once
// Runs one operation on the runtime and blocks the calling (foreign) thread until it is done.
#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "rt/call.h"

namespace quorvex::rt {

// Every `poll`, asks `interrupted()` (on the calling thread). When it answers true the operation
// gets terminal cancellation, and the call waits until the operation has unwound — so that
// everything it opened is released — and returns nothing. An exception the operation let
// escape is rethrown on the calling thread.
template <class T, class Interrupted>
std::optional<BlockingValue<T>> block_on_interruptible(asio::awaitable<T> op, std::chrono::milliseconds poll,
                                                       Interrupted&& interrupted) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto call = Call<T>::start(std::move(op), [done] { done->set_value(); });
    while (finished.wait_for(poll) != std::future_status::ready) {
        if (interrupted()) {
            call->cancel();
            finished.wait();
            call->discard();
            return std::nullopt;
        }
    }
    return call->take();
}

template <class T>
T block_on(asio::awaitable<T> op) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto call = Call<T>::start(std::move(op), [done] { done->set_value(); });
    finished.wait();
    auto value = call->take();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace quorvex::rt
