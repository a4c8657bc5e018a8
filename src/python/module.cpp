// The extension module `quorvex`: initialisation and the module functions.
#include <Python.h>

#include "blocking.h"
#include "lib.h"
#include "log_bridge.h"
#include "module_state.h"
#include "py_ref.h"
#include "start_tunnel.h"
#include "types.h"

namespace quorvex::py {

namespace {

PyObject* device_dict(const DeviceInfo& d) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref udid = from_string(d.udid);
    Ref device_id = Ref::steal(PyLong_FromUnsignedLong(d.device_id));
    Ref connection_type = from_string(d.connection_type);
    if (!udid || !device_id || !connection_type) return nullptr;
    if (PyDict_SetItemString(dict.get(), "udid", udid.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "device_id", device_id.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "connection_type", connection_type.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}

PyObject* py_list_devices(PyObject*, PyObject*) {
    auto result = call_blocking(quorvex::list_devices());
    if (!result) return nullptr;
    if (!*result) return raise_core_error(result->error());
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& d : **result) {
        Ref item = Ref::steal(device_dict(d));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

PyMethodDef g_methods[] = {
    {"list_devices", py_list_devices, METH_NOARGS,
     "list_devices()\n--\n\n"
     "List all connected iOS devices visible to usbmuxd.\n"
     "\n"
     "Returns a list of dicts:\n"
     "  {\"udid\": str, \"device_id\": int, \"connection_type\": str}"},
    {"start_tunnel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_start_tunnel)),
     METH_VARARGS | METH_KEYWORDS,
     "start_tunnel(udid, mode=\"userspace\")\n--\n\n"
     "Start a CDTunnel to the given device.\n"
     "\n"
     "Args:\n"
     "  udid: device UDID (from list_devices)\n"
     "  mode: \"userspace\" (default, no root) or \"kernel\" (requires root/admin)\n"
     "\n"
     "Returns a `Tunnel` object. The tunnel stays alive while you hold the object.\n"
     "Call `tunnel.close()` or let it go out of scope to tear it down."},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the class into the module's state, then adds it to the module under its own name.
int add_type(PyObject* module, PyObject*& slot, PyObject* (*new_type)(PyObject*)) {
    slot = new_type(module);
    if (!slot) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(slot));
}

int exec_module(PyObject* module) {
    ModuleState& state = module_state(module);
    if (add_type(module, state.tunnel_type, new_tunnel_type) != 0) return -1;
    if (add_type(module, state.asyncio_proxy_patch_type, new_asyncio_proxy_patch_type) != 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", QUORVEX_VERSION) != 0) return -1;
    if (log_bridge::install() != 0) return -1;
    return blocking_init();
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState& state = module_state(module);
    Py_VISIT(state.tunnel_type);
    Py_VISIT(state.asyncio_proxy_patch_type);
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState& state = module_state(module);
    Py_CLEAR(state.tunnel_type);
    Py_CLEAR(state.asyncio_proxy_patch_type);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "quorvex", "", sizeof(ModuleState), g_methods, g_slots, traverse_module, clear_module,
    free_module,
};

}  // namespace

}  // namespace quorvex::py

PyMODINIT_FUNC PyInit_quorvex(void) { return PyModuleDef_Init(&quorvex::py::g_module); }
