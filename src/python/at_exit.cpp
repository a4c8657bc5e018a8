/*
 * Registers a C function, wrapped with no bound self, through atexit.register, so that it runs
 * when the interpreter begins to exit.
 */
#include "at_exit.h"

#include "py_ref.h"

namespace quorvex::py {

int register_at_exit(PyMethodDef* hook) {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref fn = Ref::steal(PyCFunction_New(hook, nullptr));
    if (!atexit || !fn) return -1;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return registered ? 0 : -1;
}

}  // namespace quorvex::py
