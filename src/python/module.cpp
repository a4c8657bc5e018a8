// The extension module `quorvex`: initialisation and the module functions.
#include <Python.h>

#include <vector>

#include "async_call.h"
#include "blocking.h"
#include "device_dict.h"
#include "device_watcher.h"
#include "errors.h"
#include "interpreter_gate.h"
#include "lib.h"
#include "log_bridge.h"
#include "module_state.h"
#include "py_ref.h"
#include "service_client.h"
#include "start_tunnel.h"
#include "types.h"

namespace quorvex::py {

namespace {

// Returns a new list of device dicts in the order given. The state argument is unused here; it
// matches the converter that call_async receives. On a failed append it returns nullptr with the
// Python error set, and the partial list is released.
PyObject* device_list(const ModuleState&, std::vector<DeviceInfo> devices) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& d : devices) {
        Ref item = Ref::steal(device_dict(d));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

PyObject* py_list_devices(PyObject* module, PyObject*) {
    // An empty outer result means the call already failed with a Python error set; a false inner
    // result is a core error, raised with the module's own classes.
    auto result = call_blocking(quorvex::list_devices());
    if (!result) return nullptr;
    ModuleState& state = module_state(module);
    if (!*result) return raise_core_error(state, result->error());
    return device_list(state, std::move(**result));
}

PyObject* py_list_devices_async(PyObject* module, PyObject*) {
    // Hands the core call and device_list to call_async, which returns what the caller awaits.
    return call_async(module_state(module), quorvex::list_devices(), device_list);
}

// These are added when the module object is created, before exec_module runs. start_tunnel is cast
// through a plain function pointer because METH_KEYWORDS functions take three arguments.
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

// Added after the classes: the module's first members stay the blocking calls and their classes.
PyMethodDef g_more_methods[] = {
    {"watch_devices", py_watch_devices, METH_NOARGS, kWatchDevicesDoc},
    {"list_devices_async", py_list_devices_async, METH_NOARGS,
     "list_devices_async()\n--\n\n"
     "Await the list of list_devices() without blocking the event loop.\n"
     "\n"
     "Raises the same errors as list_devices()."},
    {"start_tunnel_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_start_tunnel_async)),
     METH_VARARGS | METH_KEYWORDS,
     "start_tunnel_async(udid, mode=\"userspace\")\n--\n\n"
     "Await the Tunnel of start_tunnel() without blocking the event loop.\n"
     "\n"
     "Same arguments, checks and errors as start_tunnel(). Cancelling the awaiting task\n"
     "cancels the start: CancelledError reaches the caller once everything the start\n"
     "had opened is released."},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the class into the module's state, then adds it to the module under its own name.
int add_type(PyObject* module, PyObject*& slot, PyObject* (*new_type)(PyObject*)) {
    // The slot owns the new reference, and PyModule_AddType adds its own reference, so the state
    // and the module each hold one.
    slot = new_type(module);
    if (!slot) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(slot));
}

// The error classes must be in the state before any call can raise core errors. The log bridge and
// the interpreter gate install once per process. Any failure returns -1, and slots filled so far
// are released by clear_module.
int exec_module(PyObject* module) {
    load_environment_settings();
    ModuleState& state = module_state(module);
    if (add_type(module, state.tunnel_type, new_tunnel_type) != 0) return -1;
    if (add_type(module, state.asyncio_proxy_patch_type, new_asyncio_proxy_patch_type) != 0) return -1;
    if (PyModule_AddFunctions(module, g_more_methods) != 0) return -1;
    if (add_type(module, state.device_watcher_type, new_device_watcher_type) != 0) return -1;
    if (add_error_classes(module, state) != 0) return -1;
    if (add_service_client(module) != 0) return -1;
    // Kept only in the state; it is never added as a module attribute.
    state.core_call_type = new_core_call_type(module);
    if (!state.core_call_type) return -1;
    if (PyModule_AddStringConstant(module, "__version__", QUORVEX_VERSION) != 0) return -1;
    if (log_bridge::install() != 0 || interpreter_gate::install() != 0) return -1;
    return blocking_init();
}

// Every reference the state holds, for the garbage collector and for the module's teardown.
template <class Fn>
int each_reference(ModuleState& state, Fn fn) {
    // Lists every PyObject* slot of ModuleState. A slot left out here is neither visited by the
    // collector nor released at teardown.
    for (PyObject** slot : {&state.tunnel_type, &state.asyncio_proxy_patch_type, &state.core_call_type,
                            &state.async_helper, &state.device_watcher_type}) {
        if (int r = fn(*slot)) return r;
    }
    for (std::size_t i = 0; i < CoreError::kKindCount; ++i) {
        if (int r = fn(state.error_classes[i])) return r;
        if (int r = fn(state.timeout_classes[i])) return r;
    }
    return 0;
}

// If visit returns nonzero, Py_VISIT returns that value from the lambda, and each_reference stops
// and passes it on.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    return each_reference(module_state(module), [&](PyObject*& ref) {
        Py_VISIT(ref);
        return 0;
    });
}

// Py_CLEAR sets each slot to nullptr, so a later raise_core_error falls back to RuntimeError.
// Running clear and then free clears twice without harm.
int clear_module(PyObject* module) {
    return each_reference(module_state(module), [](PyObject*& ref) {
        Py_CLEAR(ref);
        return 0;
    });
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size gives each module object its own zero-filled ModuleState, so every slot starts as
// nullptr.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "quorvex", "", sizeof(ModuleState), g_methods, g_slots, traverse_module, clear_module,
    free_module,
};

}  // namespace

}  // namespace quorvex::py

// Multi-phase initialisation: Python creates the module from g_module and then runs exec_module on
// it.
PyMODINIT_FUNC PyInit_quorvex(void) { return PyModuleDef_Init(&quorvex::py::g_module); }
