#pragma once
// Asio moved as_tuple and deferred out of `experimental` in 1.24; name them once here.
#include <asio/version.hpp>
#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif
#include <asio/use_awaitable.hpp>

namespace quorvex::rt {
#if ASIO_VERSION >= 102400
using asio::as_tuple;
inline constexpr auto& deferred = asio::deferred;
#else
using asio::experimental::as_tuple;
inline constexpr auto& deferred = asio::experimental::deferred;
#endif

// Completion token for `auto [ec, n] = co_await op(..., use_tuple);`
inline constexpr auto use_tuple = as_tuple(asio::use_awaitable);
}  // namespace quorvex::rt
