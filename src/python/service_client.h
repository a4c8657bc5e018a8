#pragma once
// quorvex.service_tunnel(), ServiceTunnel and ServiceError: a tunnel held by `quorvex serve`, used
// from another process. They are Python (an HTTP client of the standard library), embedded like the
// other helpers and run when the module is set up.
#include <Python.h>

namespace quorvex::py {

// Runs the helper and adds its names to the module, after the error classes. GIL held; -1 with a
// Python error.
int add_service_client(PyObject* module);

}  // namespace quorvex::py
