#pragma once
// A device-side TCP endpoint reached through the userspace tunnel's local proxy.
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "rt/result.h"
#include "rt/stream.h"
#include "rt/timeout.h"

namespace quorvex::device {

inline constexpr std::chrono::seconds kProxyDialTimeout{15};

struct TunnelEndpoint {
    std::array<std::uint8_t, 16> address;  // network order
    std::uint16_t target_port;
    std::uint16_t proxy_port;

    static Result<TunnelEndpoint, CoreError> resolve(std::string_view address, std::uint16_t target_port,
                                                     std::uint16_t proxy_port);
    // Dials 127.0.0.1:proxy_port (15 s) and sends the preamble; the stream then carries the
    // device-side connection's bytes.
    static asio::awaitable<Result<BoxedStream, CoreError>> connect(const TunnelEndpoint& endpoint);
};

// The operation's result, or an I/O timed-out error with `message` when `limit` passes first.
template <class T>
asio::awaitable<Result<T, IoError>> timeout_io(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<Result<T, IoError>> op, std::string message) {
    auto out = co_await rt::with_timeout(limit, std::move(op));
    if (!out) co_return fail(IoError::with(IoKind::TimedOut, std::move(message)));
    co_return std::move(*out);
}

}  // namespace quorvex::device
