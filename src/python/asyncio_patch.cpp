// The AsyncioProxyPatch class: installs and removes the asyncio.open_connection redirection for
// one tunnel, and keeps the tunnel running (through a keepalive) while installed.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asyncio_helper.h"
#include "module_state.h"
#include "py_ref.h"
#include "tunnel_state.h"
#include "types.h"

namespace quorvex::py {

namespace {

// Per-object state lives on the heap so that its C++ members are constructed and destroyed
// properly inside a Python-allocated object.
struct PatchData {
    std::string remote_host;
    std::uint16_t proxy_port = 0;
    // Each successful install pushes the token its helper returned, and restore pops the most
    // recent one, so nested installs are undone in reverse order.
    std::vector<Ref> tokens;  // newest last
    // Held while at least one token is outstanding and state is non-null: taken at the first
    // install and released when the last token is restored.
    std::optional<TunnelKeepalive> keepalive;
    // Null for a proxy that another process holds (a service's tunnel): nothing to keep alive.
    std::shared_ptr<TunnelState> state;
    // Set while Python code runs on behalf of install/restore: re-entrant use is refused.
    bool busy = false;
};

struct PatchObject {
    PyObject_HEAD
    std::unique_ptr<PatchData> data;  // constructed in place after allocation
};

PatchData& data_of(PyObject* self) { return *reinterpret_cast<PatchObject*>(self)->data; }

// Sets busy for the scope and clears it on every exit, including the early returns on a Python
// error.
class BusyScope {
public:
    explicit BusyScope(PatchData& d) : d_(d) { d_.busy = true; }
    ~BusyScope() { d_.busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    PatchData& d_;
};

// On refusal it sets a RuntimeError with the given text and returns true, and the caller then
// returns nullptr.
bool refuse_if_busy(const PatchData& d, const char* text) {
    if (!d.busy) return false;
    PyErr_SetString(PyExc_RuntimeError, text);
    return true;
}

// The helper runs inside BusyScope, so Python code it triggers cannot re-enter install or restore
// on this object. The token is stored only after the call succeeds, so a failure leaves tokens and
// keepalive as they were.
PyObject* patch_install(PyObject* self, PyObject*) {
    PatchData& d = data_of(self);
    if (refuse_if_busy(d, "Already borrowed")) return nullptr;
    Ref token;
    {
        BusyScope scope(d);
        Ref asyncio, fn;
        if (!obtain_asyncio_helper("install_tunnel_open_connection", asyncio, fn)) return nullptr;
        token = Ref::steal(PyObject_CallFunction(fn.get(), "OsH", asyncio.get(), d.remote_host.c_str(),
                                                 static_cast<unsigned short>(d.proxy_port)));
        if (!token) return nullptr;
    }
    // Only the install that takes the count from zero to one acquires the keepalive; reset drops
    // any leftover before a fresh one is made for d.state.
    if (d.tokens.empty() && d.state) {
        d.keepalive.reset();
        d.keepalive.emplace(d.state);
    }
    d.tokens.push_back(std::move(token));
    Py_RETURN_NONE;
}

// Does nothing when no tokens are held. The token is popped before the helper runs and is not
// pushed back if the helper fails.
PyObject* patch_restore(PyObject* self, PyObject*) {
    PatchData& d = data_of(self);
    if (refuse_if_busy(d, "Already borrowed")) return nullptr;
    if (d.tokens.empty()) Py_RETURN_NONE;
    Ref token = std::move(d.tokens.back());
    d.tokens.pop_back();
    {
        BusyScope scope(d);
        Ref asyncio, fn;
        if (!obtain_asyncio_helper("restore_tunnel_open_connection", asyncio, fn)) return nullptr;
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), asyncio.get(), token.get(), nullptr));
        if (!result) return nullptr;
    }
    // Once the last token is gone, the keepalive is released explicitly and then destroyed.
    if (d.tokens.empty() && d.keepalive) {
        d.keepalive->release();
        d.keepalive.reset();
    }
    Py_RETURN_NONE;
}

// Installs, then returns self as a new reference, which is what `with` binds.
PyObject* patch_enter(PyObject* self, PyObject*) {
    Ref done = Ref::steal(patch_install(self, nullptr));
    if (!done) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* patch_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_exit_arguments(args, kwargs)) return nullptr;
    return patch_restore(self, nullptr);  // None: exceptions are never suppressed
}

PyObject* patch_repr(PyObject* self) {
    const PatchData& d = data_of(self);
    if (refuse_if_busy(d, "Already mutably borrowed")) return nullptr;
    std::string text =
        "AsyncioProxyPatch(remote_host='" + d.remote_host + "', proxy_port=" + std::to_string(d.proxy_port) + ")";
    return from_string(text).release();
}

// The tokens are plain objects, so nothing here closes a cycle that the collector would have to
// break: there is no tp_clear, and the tokens stay for the restore in patch_dealloc.
int patch_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type must visit their type.
    Py_VISIT(Py_TYPE(self));
    if (const PatchData* d = reinterpret_cast<PatchObject*>(self)->data.get()) {
        for (const Ref& token : d->tokens) Py_VISIT(token.get());
    }
    return 0;
}

// Untracks first so that the collector never sees a half-destroyed object. While the interpreter
// is still initialized, outstanding installs are restored newest first, and any exception already
// pending is saved around them and put back afterwards.
void patch_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PatchData* d = reinterpret_cast<PatchObject*>(self)->data.get();
    if (d) {
        if (!d->tokens.empty() && Py_IsInitialized()) {
            PyObject *type_, *value, *tb;
            PyErr_Fetch(&type_, &value, &tb);
            // Each successful restore pops one token, so the loop ends. A failure, including a
            // busy refusal that pops nothing, clears its error and stops the loop.
            while (!d->tokens.empty()) {
                Ref done = Ref::steal(patch_restore(self, nullptr));
                if (!done) {
                    PyErr_Clear();
                    break;
                }
            }
            PyErr_Restore(type_, value, tb);
        }
    }
    // Tokens, the keepalive (released if still held) and the share of the tunnel state.
    std::destroy_at(&reinterpret_cast<PatchObject*>(self)->data);
    free_instance(self);
}

PyMethodDef g_methods[] = {
    {"install", patch_install, METH_NOARGS, "install($self)\n--\n\nInstall the asyncio.open_connection monkeypatch."},
    {"restore", patch_restore, METH_NOARGS,
     "restore($self)\n--\n\nRestore asyncio.open_connection to its original implementation."},
    {"__enter__", patch_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(patch_exit)), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc=None, _tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(patch_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(patch_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(patch_repr)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// HAVE_GC because the tokens are arbitrary Python objects, and they are reported in
// patch_traverse.
PyType_Spec g_spec = {"quorvex.AsyncioProxyPatch", sizeof(PatchObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                      g_slots};

}  // namespace

PyObject* new_asyncio_proxy_patch_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &g_spec, nullptr);
}

// The data is fully built before allocation, so a failed alloc_instance frees it with nothing half
// made. No keepalive is taken here; that waits for the first install.
PyObject* make_asyncio_proxy_patch(const ModuleState& module, const std::string& remote_host,
                                   std::uint16_t proxy_port, std::shared_ptr<TunnelState> state) {
    auto data = std::make_unique<PatchData>();
    data->remote_host = remote_host;
    data->proxy_port = proxy_port;
    data->state = std::move(state);
    PyObject* self = alloc_instance(module.asyncio_proxy_patch_type);
    if (!self) return nullptr;
    std::construct_at(&reinterpret_cast<PatchObject*>(self)->data, std::move(data));
    return self;
}

}  // namespace quorvex::py
