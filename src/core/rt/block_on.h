#pragma once
// Runs one operation on the runtime and blocks the calling (foreign) thread until it is done.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <optional>
#include <type_traits>

#include "rt/runtime.h"

namespace quorvex::rt {

template <class T>
T block_on(asio::awaitable<T> op) {
    std::promise<void> done;
    auto finished = done.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(context(), std::move(op), [&done](std::exception_ptr e) {
            if (e) done.set_exception(e); else done.set_value();
        });
        finished.get();
    } else {
        // Filled by the coroutine itself, so T needs no default constructor.
        std::optional<T> out;
        asio::co_spawn(
            context(),
            [&out, op = std::move(op)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
            [&done](std::exception_ptr e) {
                if (e) done.set_exception(e); else done.set_value();
            });
        finished.get();
        return std::move(*out);
    }
}

}  // namespace quorvex::rt
