#pragma once
#include <Python.h>

namespace quorvex::py {

// start_tunnel(udid, mode="userspace") and start_tunnel_async(udid, mode="userspace").
PyObject* py_start_tunnel(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_start_tunnel_async(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::py
