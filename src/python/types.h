#pragma once
// The module's two classes: heap types created from specs by the module's exec slot, each tied to
// its module so that its methods find the module's state.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvex::device {
struct ConnectedDevice;
}

namespace quorvex::py {

struct ModuleState;
struct TunnelState;

// New references, or nullptr with a Python error.
PyObject* new_tunnel_type(PyObject* module);
PyObject* new_asyncio_proxy_patch_type(PyObject* module);

// A new Tunnel owning the running tunnel; nullptr with a Python error (the tunnel is then stopped).
PyObject* make_tunnel(const ModuleState& module, device::ConnectedDevice connected);
// A new, not yet installed patch sharing the tunnel's state.
PyObject* make_asyncio_proxy_patch(const ModuleState& module, const std::string& remote_host,
                                   std::uint16_t proxy_port, std::shared_ptr<TunnelState> state);

// Allocates an instance of one of the module's heap types; nullptr with a Python error.
PyObject* alloc_instance(PyObject* type);

// Frees an instance of one of the module's heap types, which are collected by the garbage
// collector, and drops the instance's reference to its type.
void free_instance(PyObject* self);

// The arguments of a context manager's __exit__(_exc_type=None, _exc=None, _tb=None); false with
// a TypeError set when they do not fit.
bool parse_exit_arguments(PyObject* args, PyObject* kwargs);

// tp_new for classes that Python code may not instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quorvex::py
