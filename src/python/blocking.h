#pragma once
// The blocking-call routine: release the GIL, run one core operation on the runtime, take the
// GIL back. Core errors become RuntimeError with the error's display text.
#include <Python.h>

#include <asio/awaitable.hpp>
#include <optional>

#include "error.h"
#include "log_bridge.h"
#include "rt/block_on.h"

namespace quorvex::py {

template <class T>
T call_blocking(asio::awaitable<T> op) {
    log_bridge::refresh_level();
    std::optional<T> out;
    Py_BEGIN_ALLOW_THREADS
    out.emplace(rt::block_on(std::move(op)));
    Py_END_ALLOW_THREADS
    return std::move(*out);
}

inline PyObject* raise_core_error(const CoreError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.to_string().c_str());
    return nullptr;
}

}  // namespace quorvex::py
