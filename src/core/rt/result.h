#pragma once
// Errors are values inside the core: every fallible operation returns a Result.
#include <expected>

namespace quorvex {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quorvex
