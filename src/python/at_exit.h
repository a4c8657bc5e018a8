#pragma once
// Hooks that run when the interpreter begins to exit, before it finalizes (atexit).
#include <Python.h>

namespace quorvex::py {

// Registers `hook` (no arguments) with the atexit module. GIL held; -1 with a Python error.
int register_at_exit(PyMethodDef* hook);

}  // namespace quorvex::py
