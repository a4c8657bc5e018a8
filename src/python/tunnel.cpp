// The Tunnel class: a snapshot of a running tunnel's addresses, ports and RSD services, and the
// owner of the running tunnel through its share of TunnelState.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_call.h"
#include "asyncio_helper.h"
#include "device/connected_device.h"
#include "module_state.h"
#include "py_ref.h"
#include "tunnel/path_end.h"
#include "tunnel/stats.h"
#include "tunnel_state.h"
#include "types.h"

namespace quorvex::py {

namespace {

// Filled once by make_tunnel and never changed afterwards; the getters build new Python objects
// from it on every call. `state` is shared with any AsyncioProxyPatch that this tunnel creates.
struct TunnelData {
    std::string server_address;
    std::uint16_t rsd_port = 0;
    std::optional<std::uint16_t> userspace_port;
    std::vector<std::string> services;  // byte order
    std::vector<std::pair<std::string, std::uint16_t>> service_ports;
    std::vector<std::pair<std::string, std::vector<std::string>>> service_features;
    std::shared_ptr<TunnelState> state;
};

// The C++ member lives inside memory from tp_alloc, so it is built with construct_at in
// make_tunnel and destroyed by hand in tunnel_dealloc.
struct TunnelObject {
    PyObject_HEAD
    std::unique_ptr<TunnelData> data;  // constructed in place after allocation
};

// Valid for every instance, since no_constructor blocks creation from Python and make_tunnel
// constructs `data` before returning the object.
TunnelData& data_of(PyObject* self) { return *reinterpret_cast<TunnelObject*>(self)->data; }

// On any failure the partly built list is dropped by Ref and null is returned with the Python
// error set.
PyObject* string_list(const std::vector<std::string>& items) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& s : items) {
        Ref item = from_string(s);
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

// A dict in the map's order; `to_value` gives each value as a new reference, or null.
template <class Map, class ToValue>
PyObject* dict_of(const Map& map, ToValue to_value) {
    // Keys are inserted in vector order, which make_tunnel sorts by name, so the dicts iterate
    // alphabetically.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, item] : map) {
        Ref key = from_string(name);
        Ref value = Ref::steal(to_value(item));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
}

PyObject* ports_dict(const TunnelData& d) {
    // A uint16_t port always fits in a long.
    return dict_of(d.service_ports, [](auto port) { return PyLong_FromLong(port); });
}

// Every call builds fresh lists, so a caller mutating one leaves the tunnel's data untouched.
PyObject* features_dict(const TunnelData& d) { return dict_of(d.service_features, string_list); }

// The getters copy on each access, so `t.services is t.services` is False and there are no
// setters.
PyObject* get_server_address(PyObject* self, void*) { return from_string(data_of(self).server_address).release(); }
PyObject* get_rsd_port(PyObject* self, void*) { return PyLong_FromLong(data_of(self).rsd_port); }
PyObject* get_userspace_port(PyObject* self, void*) {
    const auto& port = data_of(self).userspace_port;
    // None when the tunnel handle reported no userspace port.
    if (!port) Py_RETURN_NONE;
    return PyLong_FromLong(*port);
}
PyObject* get_services(PyObject* self, void*) { return string_list(data_of(self).services); }
PyObject* get_service_ports(PyObject* self, void*) { return ports_dict(data_of(self)); }
PyObject* get_service_features(PyObject* self, void*) { return features_dict(data_of(self)); }

// Reads through `path_end`, which TunnelState keeps beyond the device, so the reason stays
// readable after close().
PyObject* get_end_reason(PyObject* self, void*) {
    auto reason = data_of(self).state->path_end->reason();
    if (!reason) Py_RETURN_NONE;
    return from_string(*reason).release();
}

// Reads two flags without taking `mu`, so it also answers in a forked child.
PyObject* tunnel_is_alive(PyObject* self, PyObject*) { return PyBool_FromLong(tunnel_running(*data_of(self).state)); }

// Each counter is read separately, so the five values may come from slightly different moments.
// The stats object outlives the device, so this still works after close().
PyObject* tunnel_stats(PyObject* self, PyObject*) {
    const tunnel::TunnelStats& stats = *data_of(self).state->stats;
    const std::pair<const char*, const std::atomic<std::uint64_t>&> counters[] = {
        {"bytes_to_device", stats.bytes_to_device},
        {"bytes_from_device", stats.bytes_from_device},
        {"connections_open", stats.connections_open},
        {"connections_total", stats.connections_total},
        {"connections_refused", stats.connections_refused},
    };
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, counter] : counters) {
        Ref value = Ref::steal(PyLong_FromUnsignedLongLong(tunnel::TunnelStats::read(counter)));
        if (!value || PyDict_SetItemString(dict.get(), name, value.get()) != 0) return nullptr;
    }
    return dict.release();
}

// In a forked child this raises instead of closing. In the parent a second close() is harmless,
// because close_tunnel finds the device already taken out.
PyObject* tunnel_close(PyObject* self, PyObject*) {
    TunnelState& state = *data_of(self).state;
    if (!state.belongs_to_this_process()) {
        PyErr_SetString(PyExc_RuntimeError, kParentTunnelText);
        return nullptr;
    }
    close_tunnel(state);
    Py_RETURN_NONE;
}

PyObject* tunnel_connect_info(PyObject* self, PyObject*) {
    const TunnelData& d = data_of(self);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    auto set = [&](const char* key, Ref value) {
        return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    if (!set("server_address", from_string(d.server_address)) ||
        !set("rsd_port", Ref::steal(PyLong_FromLong(d.rsd_port))) ||
        !set("service_ports", Ref::steal(ports_dict(d))) ||
        !set("service_features", Ref::steal(features_dict(d)))) {
        return nullptr;
    }
    if (d.userspace_port) {
        std::string hint = "TCP 127.0.0.1:" + std::to_string(*d.userspace_port) + " -> send 16B IPv6 + 4B LE port";
        if (!set("userspace_port", Ref::steal(PyLong_FromLong(*d.userspace_port))) ||
            !set("proxy_hint", from_string(hint))) {
            return nullptr;
        }
    }
    return dict.release();
}

// The userspace check comes first, so in a kernel-mode tunnel a forked child gets the proxy
// message rather than the fork one.
PyObject* tunnel_asyncio_proxy(PyObject* self, PyObject*) {
    const TunnelData& d = data_of(self);
    if (!d.userspace_port) {
        PyErr_SetString(PyExc_RuntimeError, kNoUserspaceProxyText);
        return nullptr;
    }
    if (!d.state->belongs_to_this_process()) {
        PyErr_SetString(PyExc_RuntimeError, kParentTunnelText);
        return nullptr;
    }
    // Needed for the patch class, which lives in the state of the module that created this type.
    const ModuleState* module = module_state_of(Py_TYPE(self));
    if (!module) return nullptr;
    // Hands over the shared state, so the patch can keep the tunnel from stopping while it is
    // installed.
    return make_asyncio_proxy_patch(*module, d.server_address, *d.userspace_port, d.state);
}

// `with` binds the tunnel itself; the returned reference is a new one.
PyObject* tunnel_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// Unlike close() there is no process check. In a forked child close_tunnel still marks the state
// closed, but it leaves the parent's device unreleased.
PyObject* tunnel_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_exit_arguments(args, kwargs)) return nullptr;
    close_tunnel(*data_of(self).state);
    Py_RETURN_NONE;  // exceptions are never suppressed
}

// The async context manager: entering gives the tunnel, leaving closes it as __exit__ does. Closing
// only signals the tunnel's tasks, so nothing here needs to wait.
PyObject* tunnel_aenter(PyObject* self, PyObject*) {
    // The helper coroutine resolves to `self`, so `async with ... as t` binds the tunnel.
    ModuleState* module = module_state_of(Py_TYPE(self));
    if (!module) return nullptr;
    return async_helper_coroutine(*module, "returning", self);
}

// The tunnel is closed here, before the coroutine is returned, so it closes even if that coroutine
// is never awaited.
PyObject* tunnel_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_exit_arguments(args, kwargs)) return nullptr;
    ModuleState* module = module_state_of(Py_TYPE(self));
    if (!module) return nullptr;
    close_tunnel(*data_of(self).state);
    return async_helper_coroutine(*module, "returning", Py_None);  // exceptions are never suppressed
}

// Unlike __aexit__, nothing is closed until the returned coroutine is awaited.
PyObject* tunnel_aclose(PyObject* self, PyObject*) {
    ModuleState* module = module_state_of(Py_TYPE(self));
    if (!module) return nullptr;
    return async_helper_coroutine(*module, "closing", self);
}

// A coroutine of the helper; the tunnel object rides along so the tunnel lives until it is done.
PyObject* tunnel_open_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    // `port` is positional-only; any keyword arguments are passed through to the helper unparsed.
    PyObject* port = nullptr;
    if (!PyArg_ParseTuple(args, "O:open_connection", &port)) return nullptr;
    const TunnelData& d = data_of(self);
    return open_connection_coroutine(self, d.server_address, d.userspace_port, port, kwargs);
}

// Example: Tunnel(server='fd00::1', rsd_port=1234, userspace_port=Some(5000), services=3), with
// only the number of services shown.
PyObject* tunnel_repr(PyObject* self) {
    const TunnelData& d = data_of(self);
    std::string port = d.userspace_port ? "Some(" + std::to_string(*d.userspace_port) + ")" : "None";
    std::string text = "Tunnel(server='" + d.server_address + "', rsd_port=" + std::to_string(d.rsd_port) +
                       ", userspace_port=" + port + ", services=" + std::to_string(d.services.size()) + ")";
    return from_string(text).release();
}

// The data holds no Python objects; the type is the only reference to visit.
int tunnel_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, which the GC must see.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Untracking first keeps the collector from visiting the object while its data is being destroyed.
void tunnel_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Dropping the last share of the state stops the tunnel (it only signals its tasks).
    std::destroy_at(&reinterpret_cast<TunnelObject*>(self)->data);
    free_instance(self);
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

// The double cast stores the three-argument functions in the two-argument PyCFunction field.
// METH_KEYWORDS makes the interpreter call them with kwargs.
PyMethodDef g_methods[] = {
    {"close", tunnel_close, METH_NOARGS, "close($self)\n--\n\nClose the tunnel and release device resources."},
    {"connect_info", tunnel_connect_info, METH_NOARGS,
     "connect_info($self)\n--\n\nConnect instructions for common tools."},
    {"asyncio_proxy", tunnel_asyncio_proxy, METH_NOARGS,
     "asyncio_proxy($self)\n--\n\n"
     "Create a context manager that patches asyncio.open_connection so\n"
     "asyncio-based libraries can use this userspace tunnel transparently."},
    {"open_connection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tunnel_open_connection)),
     METH_VARARGS | METH_KEYWORDS,
     "open_connection($self, port, /, **kwargs)\n--\n\n"
     "Open an asyncio connection to the device's tunnel address at `port`.\n"
     "\n"
     "Await it for (StreamReader, StreamWriter): through the local proxy in userspace\n"
     "mode, straight to the address in kernel mode; no patch is installed. Keyword\n"
     "arguments go to asyncio.open_connection (limit, ssl, server_hostname, ...); TLS\n"
     "starts inside the proxied connection."},
    {"aclose", tunnel_aclose, METH_NOARGS,
     "aclose($self)\n--\n\nAwaitable close(): closes the tunnel when awaited, without blocking the loop."},
    {"__aenter__", tunnel_aenter, METH_NOARGS, "__aenter__($self)\n--\n\nAwait the tunnel itself."},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tunnel_aexit)),
     METH_VARARGS | METH_KEYWORDS,
     "__aexit__($self, _exc_type=None, _exc=None, _tb=None)\n--\n\n"
     "Close the tunnel; an exception of the block is never suppressed."},
    {"__enter__", tunnel_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturn the tunnel itself."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tunnel_exit)), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc=None, _tb=None)\n--\n\n"
     "Close the tunnel; an exception of the block is never suppressed."},
    {"stats", tunnel_stats, METH_NOARGS,
     "stats($self)\n--\n\nWhat the tunnel has carried: {\"bytes_to_device\", \"bytes_from_device\" (IPv6\n"
     "packet bytes), \"connections_open\", \"connections_total\", \"connections_refused\" (the\n"
     "userspace proxy's; 0 in kernel mode)}, all int."},
    {"is_alive", tunnel_is_alive, METH_NOARGS,
     "is_alive($self)\n--\n\nTrue while the tunnel's packet path runs; False after close() or once\n"
     "the path has ended on its own (device unplugged or rebooted, stream failed)."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so assigning any of these attributes raises AttributeError.
PyGetSetDef g_getset[] = {
    {"server_address", get_server_address, nullptr, nullptr, nullptr},
    {"rsd_port", get_rsd_port, nullptr, nullptr, nullptr},
    {"userspace_port", get_userspace_port, nullptr, nullptr, nullptr},
    {"services", get_services, nullptr, nullptr, nullptr},
    {"service_ports", get_service_ports, nullptr, nullptr, nullptr},
    {"service_features", get_service_features, nullptr, nullptr, nullptr},
    {"end_reason", get_end_reason, nullptr,
     "Why the packet path ended on its own (str), or None while it runs and after a plain close().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// no_constructor makes Tunnel() from Python raise TypeError; make_tunnel is the only way to create
// an instance.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTunnelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tunnel_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tunnel_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(tunnel_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so the class cannot be subclassed. HAVE_GC requires the traverse
// slot above.
PyType_Spec g_spec = {"quorvex.Tunnel", sizeof(TunnelObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_slots};

}  // namespace

// Creating the class from the module lets PyType_GetModuleState find this module's state through
// any instance's type.
PyObject* new_tunnel_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &g_spec, nullptr); }

// Copies everything it needs from `connected` before moving it into the state, because `handle`
// refers into `connected`. Without RSD data, all three service lists stay empty.
PyObject* make_tunnel(const ModuleState& module, device::ConnectedDevice connected) {
    auto data = std::make_unique<TunnelData>();
    const auto& handle = *connected.tunnel;
    data->server_address = handle.info.server_address;
    data->rsd_port = handle.info.server_rsd_port;
    data->userspace_port = handle.userspace_port;
    if (connected.rsd) {
        for (const auto& [name, service] : connected.rsd->services) {
            data->services.push_back(name);
            data->service_ports.emplace_back(name, service.port);
            data->service_features.emplace_back(name, service.features);
        }
        std::sort(data->services.begin(), data->services.end());
        // The three vectors are sorted the same way, so services, ports and features list names in
        // one byte order.
        auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::sort(data->service_ports.begin(), data->service_ports.end(), by_name);
        std::sort(data->service_features.begin(), data->service_features.end(), by_name);
    }
    // The TunnelState constructor reads the tunnel's path_end and stats through the device, so
    // `connected.tunnel` must be non-null.
    data->state = std::make_shared<TunnelState>(std::make_unique<device::ConnectedDevice>(std::move(connected)));

    // tunnel_type is null once the module state has been cleared; alloc_instance then raises.
    PyObject* self = alloc_instance(module.tunnel_type);
    if (!self) return nullptr;  // `data` goes, and with it the tunnel
    // tp_alloc returns zeroed raw memory in which no unique_ptr exists yet, so it is constructed
    // in place.
    std::construct_at(&reinterpret_cast<TunnelObject*>(self)->data, std::move(data));
    return self;
}

}  // namespace quorvex::py
