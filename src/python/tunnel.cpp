// The Tunnel class.
#include <Python.h>

#include "types.h"

namespace quorvex::py {

namespace {

struct TunnelObject {
    PyObject_HEAD
};

void tunnel_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

constexpr const char* kTunnelDoc =
    "A live iOS CDTunnel.\n"
    "\n"
    "Keep this object alive for the duration of your session.\n"
    "The tunnel is torn down when you call `close()` or when the object is GC'd.\n"
    "\n"
    "Attributes:\n"
    "  server_address (str):  Device's tunnel IPv6 address\n"
    "  rsd_port (int):        RSD service discovery port\n"
    "  userspace_port (int|None): Local TCP port for the userspace proxy\n"
    "  services (list[str]):  Discovered RSD service names\n"
    "  service_ports (dict[str, int]): RSD service names mapped to device ports\n"
    "  service_features (dict[str, list[str]]): Every RSD service's advertised\n"
    "    capability identifiers; an empty list means metadata was not advertised";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTunnelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tunnel_dealloc)},
    {0, nullptr},
};

PyType_Spec g_spec = {"quorvex.Tunnel", sizeof(TunnelObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* tunnel_type() {
    static PyObject* type = PyType_FromSpec(&g_spec);
    return type;
}

}  // namespace quorvex::py
