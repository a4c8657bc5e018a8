#pragma once
#include <Python.h>

namespace quorvex::py {

// start_tunnel(udid, mode="userspace") -> Tunnel
PyObject* py_start_tunnel(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::py
