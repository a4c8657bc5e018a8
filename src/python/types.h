#pragma once
// The module's two classes, created from specs on first use and cached for the interpreter's life.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex::device {
struct ConnectedDevice;
}

namespace quorvex::py {

struct TunnelState;

PyObject* tunnel_type();
PyObject* asyncio_proxy_patch_type();

// A new Tunnel owning the running tunnel; nullptr with a Python error (the tunnel is then stopped).
PyObject* make_tunnel(device::ConnectedDevice connected);
// A new, not yet installed patch sharing the tunnel's state.
PyObject* make_asyncio_proxy_patch(const std::string& remote_host, std::uint16_t proxy_port,
                                   std::shared_ptr<TunnelState> state);

// Allocates an instance of one of the module's heap types.
PyObject* alloc_instance(PyObject* type);

// The arguments of a context manager's __exit__(_exc_type=None, _exc=None, _tb=None); false with
// a TypeError set when they do not fit.
bool parse_exit_arguments(PyObject* args, PyObject* kwargs);

// tp_new for classes that Python code may not instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::py
