/*
 * Builds the service client by running an embedded Python source in a fresh globals dict. That
 * dict is seeded with builtins, the module's name, its Error class and two C helpers bound to the
 * module. The three names the helper defines are then copied onto the module. The module's Error
 * attribute must already exist, or setup fails with the lookup's AttributeError.
 */
#include "service_client.h"

#include <cstdint>
#include <optional>

#include "asyncio_helper.h"
#include "errors.h"
#include "module_state.h"
#include "py_ref.h"
#include "service_client_source.h"
#include "types.h"

namespace quorvex::py {

namespace {

constexpr const char* kHelperFile = "quorvex_service_client.py";
// What the helper defines for the module.
constexpr const char* kExported[] = {"ServiceError", "ServiceTunnel", "service_tunnel"};

// None gives nullopt. So does any value outside 0..65535, e.g. 70000. A non-int makes
// PyLong_AsLong return -1 with a TypeError set, which callers catch through PyErr_Occurred.
std::optional<std::uint16_t> proxy_port_of(PyObject* port) {
    if (port == Py_None) return std::nullopt;
    const long value = PyLong_AsLong(port);
    if (value < 0 || value > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// _open_connection(keep, host, proxy_port or None, port, kwargs)
PyObject* open_connection(PyObject*, PyObject* args) {
    PyObject *keep, *port, *proxy, *kwargs;
    const char* host = nullptr;
    if (!PyArg_ParseTuple(args, "OsOOO!:_open_connection", &keep, &host, &proxy, &port, &PyDict_Type, &kwargs)) {
        return nullptr;
    }
    auto proxy_port = proxy_port_of(proxy);
    // Separates a conversion error from a plain None, since both give nullopt.
    if (PyErr_Occurred()) return nullptr;
    return open_connection_coroutine(keep, host, proxy_port, port, kwargs);
}

// _asyncio_proxy_patch(host, proxy_port or None)
PyObject* asyncio_proxy_patch(PyObject* module, PyObject* args) {
    PyObject* proxy = nullptr;
    const char* host = nullptr;
    if (!PyArg_ParseTuple(args, "sO:_asyncio_proxy_patch", &host, &proxy)) return nullptr;
    auto proxy_port = proxy_port_of(proxy);
    if (PyErr_Occurred()) return nullptr;
    if (!proxy_port) {
        PyErr_SetString(PyExc_RuntimeError, kNoUserspaceProxyText);
        return nullptr;
    }
    // Passes no shared tunnel state, because no Tunnel object of this process owns the tunnel
    // behind this patch.
    return make_asyncio_proxy_patch(module_state(module), host, *proxy_port, nullptr);
}

// Bound with the module as self in add_service_client, so each function receives the module and
// can reach its state.
PyMethodDef g_open_connection = {"_open_connection", open_connection, METH_VARARGS, nullptr};
PyMethodDef g_asyncio_proxy_patch = {"_asyncio_proxy_patch", asyncio_proxy_patch, METH_VARARGS, nullptr};

// Steals `value` even on failure, so a null from the getter that produced it returns false with
// that getter's error already set.
bool give(PyObject* globals, const char* name, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(globals, name, owned.get()) == 0;
}

}  // namespace

int add_service_client(PyObject* module) {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return -1;
    PyObject* g = globals.get();
    // Named after the module, so that its classes and functions say they are quorvex's.
    if (PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins()) != 0 ||
        !give(g, "__name__", PyModule_GetNameObject(module)) ||
        !give(g, "Error", PyObject_GetAttrString(module, "Error")) ||
        !give(g, "_open_connection", PyCFunction_NewEx(&g_open_connection, module, nullptr)) ||
        !give(g, "_asyncio_proxy_patch", PyCFunction_NewEx(&g_asyncio_proxy_patch, module, nullptr))) {
        return -1;
    }
    Ref code = Ref::steal(Py_CompileString(kServiceClientSource, kHelperFile, Py_file_input));
    if (!code) return -1;
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), g, g));
    if (!ran) return -1;
    for (const char* name : kExported) {
        PyObject* value = PyDict_GetItemString(g, name);  // borrowed
        // PyDict_GetItemString sets no error when a name is absent, so one must be raised here.
        if (!value) return raise_internal_error("the service client helper lacks a name"), -1;
        Py_INCREF(value);
        // PyModule_AddObject steals the reference only on success, hence the INCREF before it and
        // the DECREF on failure.
        if (PyModule_AddObject(module, name, value) != 0) {
            Py_DECREF(value);
            return -1;
        }
    }
    return 0;
}

}  // namespace quorvex::py
