// The AsyncioProxyPatch class.
#include <Python.h>

#include "types.h"

namespace quorvex::py {

namespace {

struct PatchObject {
    PyObject_HEAD
};

void patch_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(patch_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"quorvex.AsyncioProxyPatch", sizeof(PatchObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* asyncio_proxy_patch_type() {
    static PyObject* type = PyType_FromSpec(&g_spec);
    return type;
}

}  // namespace quorvex::py
