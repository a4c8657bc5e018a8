#pragma once
// The embedded Python helper module quorvex_asyncio_proxy (the asyncio redirection and the
// direct connections of Tunnel.open_connection).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py_ref.h"

namespace quorvex::py {

// What asyncio_proxy() raises (RuntimeError) for a tunnel without a local proxy.
inline constexpr const char* kNoUserspaceProxyText =
    "userspace proxy is unavailable for this tunnel; start_tunnel(..., mode='userspace') is required";

// asyncio, and the named function of the helper module (compiled and executed afresh each time).
// False with a Python error set on failure.
bool obtain_asyncio_helper(const char* function, Ref& asyncio, Ref& fn);

// The coroutine of Tunnel.open_connection: to [host]:port through the local proxy at proxy_port,
// or straight to the address without one. `keep` rides along until it is done; `kwargs` may be
// null. nullptr with a Python error set.
PyObject* open_connection_coroutine(PyObject* keep, const std::string& host, std::optional<std::uint16_t> proxy_port,
                                    PyObject* port, PyObject* kwargs);

}  // namespace quorvex::py
