#pragma once
// The module's two classes, created from specs on first use and cached for the interpreter's life.
#include <Python.h>

namespace quorvex::py {

PyObject* tunnel_type();
PyObject* asyncio_proxy_patch_type();

// tp_new for classes that Python code may not instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::py
