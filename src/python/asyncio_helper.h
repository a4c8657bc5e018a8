#pragma once
// The embedded Python helper module quorvex_asyncio_proxy (the asyncio redirection and the
// direct connections of Tunnel.open_connection).
#include <Python.h>

#include "py_ref.h"

namespace quorvex::py {

// asyncio, and the named function of the helper module (compiled and executed afresh each time).
// False with a Python error set on failure.
bool obtain_asyncio_helper(const char* function, Ref& asyncio, Ref& fn);

}  // namespace quorvex::py
