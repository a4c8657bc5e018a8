#pragma once
// The blocking-call routine: release the GIL, run one core operation on the runtime, take the
// GIL back. Nothing thrown in the core gets past it.
#include <Python.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "errors.h"
#include "log_bridge.h"
#include "rt/block_on.h"

namespace quorvex::py {

// How often a call waiting on the main thread runs Python's signal handlers (Ctrl-C).
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Records the interpreter's main thread, the only one that runs signal handlers. GIL held.
int blocking_init();

namespace detail {
bool on_main_thread();
// Called with the GIL released (`saved` holds the thread state): takes the GIL, runs pending
// signal handlers and releases it again. True when a handler raised; the exception stays set.
bool signal_handler_raised(PyThreadState*& saved);
}  // namespace detail

// Runs `op` with the GIL released. Nothing means a Python exception is set: what a signal
// handler raised (KeyboardInterrupt for Ctrl-C; the operation was then cancelled and has
// released what it opened), or RuntimeError for a C++ exception that escaped the core.
template <class T>
std::optional<T> call_blocking(asio::awaitable<T> op) {
    log_bridge::before_call();
    std::optional<T> out;
    std::exception_ptr escaped;
    const bool main_thread = detail::on_main_thread();
    PyThreadState* saved = PyEval_SaveThread();
    try {
        auto value = rt::block_on_interruptible(std::move(op), kSignalCheckInterval, [&] {
            return main_thread && detail::signal_handler_raised(saved);
        });
        if (value) out.emplace(std::move(*value));
    } catch (...) {
        escaped = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (escaped) {
        out.reset();
        raise_escaped(escaped);
    }
    log_bridge::after_call();
    return out;
}

}  // namespace quorvex::py
