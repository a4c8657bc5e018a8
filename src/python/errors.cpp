/*
 * Builds the Python exception classes for core errors and raises the matching class for a given
 * CoreError. add_error_classes creates quorvex.Error under RuntimeError, then one subclass per
 * KindClass entry. Where an entry names a timeout class, it also creates a subclass of both that
 * class and TimeoutError. It records the classes per kind in the module state's error_classes and
 * timeout_classes tables. raise_core_error reads those tables by the error's kind, so
 * add_error_classes must have filled the same state first.
 */
#include "errors.h"

#include <string>

#include "module_state.h"
#include "py_ref.h"

namespace quorvex::py {

namespace {

using Kind = CoreError::Kind;

constexpr const char* kBaseName = "quorvex.Error";
constexpr const char* kBaseDoc =
    "A quorvex operation failed; the text tells what failed, from the outside in.\n"
    "\n"
    "A RuntimeError, so code that catches RuntimeError catches it too. Each kind of failure\n"
    "has a subclass; a time limit that ran out is also a TimeoutError.";

// A class name and doc for one group of kinds, plus an optional timeout subclass; several kinds
// may share one entry, as Json and Protocol both share kProtocol.
struct KindClass {
    const char* name;
    const char* doc;
    const char* timeout_name;  // nullptr: no time limit of ours ends in this kind
    const char* timeout_doc;
};

// One class per kind that a program may want to tell apart.
constexpr KindClass kTransport{"quorvex.TransportError", "A connection quorvex made itself failed (I/O).",
                               "quorvex.TransportTimeoutError", "A connection quorvex made itself timed out."};
constexpr KindClass kUsbmux{"quorvex.UsbmuxError", "usbmuxd could not be reached, or it failed a request.",
                            "quorvex.UsbmuxTimeoutError", "usbmuxd did not answer within its time limit."};
constexpr KindClass kLockdown{"quorvex.LockdownError",
                              "The device's lockdown service failed: session, TLS or service start.",
                              "quorvex.LockdownTimeoutError",
                              "The device's lockdown service did not answer within its time limit."};
constexpr KindClass kPairRecord{"quorvex.PairRecordError", "The host's pair record for the device is missing or unusable.",
                                nullptr, nullptr};
constexpr KindClass kTunnel{"quorvex.TunnelError", "The CoreDevice tunnel could not be set up.",
                            "quorvex.TunnelTimeoutError", "The device did not set up the tunnel within its time limit."};
constexpr KindClass kXpc{"quorvex.XpcError", "RemoteXPC with the device failed.", "quorvex.XpcTimeoutError",
                         "The device did not answer RemoteXPC within its time limit."};
constexpr KindClass kProtocol{"quorvex.ProtocolError", "A peer sent something that quorvex cannot accept.", nullptr,
                              nullptr};
constexpr KindClass kDeviceNotFound{"quorvex.DeviceNotFoundError",
                                    "usbmuxd lists no device with the requested UDID.", nullptr, nullptr};
constexpr KindClass kUnsupported{"quorvex.UnsupportedError", "The operation is not supported.", nullptr, nullptr};

// In the order they are added to the module.
constexpr const KindClass* kClasses[] = {&kUsbmux,     &kLockdown, &kPairRecord, &kTunnel,       &kXpc,
                                         &kProtocol,   &kDeviceNotFound, &kUnsupported, &kTransport};

// The class of each kind; nullptr: the base class itself.
const KindClass* class_of(Kind kind) {
    switch (kind) {
        case Kind::Io: return &kTransport;
        case Kind::Mux: return &kUsbmux;
        case Kind::Lockdown: return &kLockdown;
        case Kind::PairRecord: return &kPairRecord;
        case Kind::Tunnel: return &kTunnel;
        case Kind::Xpc: return &kXpc;
        case Kind::Json: return &kProtocol;  // a peer's malformed JSON
        case Kind::Protocol: return &kProtocol;
        case Kind::DeviceNotFound: return &kDeviceNotFound;
        case Kind::Unsupported: return &kUnsupported;
        // Other has no class of its own, so add_error_classes maps it to quorvex.Error itself.
        case Kind::Other: return nullptr;
    }
    // Reached only for a value outside the enumerators, which is then treated like Other.
    return nullptr;
}

// A new class under `bases` (a class or a tuple of classes), added to the module; a new reference.
Ref add_class(PyObject* module, const char* name, const char* doc, PyObject* bases) {
    // The text after the last dot of the dotted name becomes the class name, and PyModule_AddType
    // adds it under that name, so "quorvex.UsbmuxError" becomes the module attribute UsbmuxError.
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(name, doc, bases, nullptr));
    if (!cls || PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(cls.get())) != 0) return Ref();
    return cls;
}

}  // namespace

int add_error_classes(PyObject* module, ModuleState& state) {
    Ref base = add_class(module, kBaseName, kBaseDoc, PyExc_RuntimeError);
    if (!base) return -1;
    // Takes a new reference for each slot, so a class shared by several kinds holds one reference
    // per slot; a null class is stored as nullptr.
    auto set = [](PyObject*& slot, PyObject* cls) {
        Py_XINCREF(cls);
        slot = cls;
    };
    // Only the kinds that class_of leaves at nullptr get the base class here; no timeout class is
    // set for them, so raise_core_error uses the base class even for their timeouts.
    for (std::size_t i = 0; i < CoreError::kKindCount; ++i) {
        if (!class_of(static_cast<Kind>(i))) set(state.error_classes[i], base.get());
    }
    for (const KindClass* spec : kClasses) {
        Ref cls = add_class(module, spec->name, spec->doc, base.get());
        if (!cls) return -1;
        Ref timeout_cls;
        if (spec->timeout_name) {
            // The kind's class comes first in the bases, so `except UsbmuxError`, `except
            // quorvex.Error` and `except TimeoutError` all catch UsbmuxTimeoutError.
            Ref bases = Ref::steal(PyTuple_Pack(2, cls.get(), PyExc_TimeoutError));
            if (!bases) return -1;
            timeout_cls = add_class(module, spec->timeout_name, spec->timeout_doc, bases.get());
            if (!timeout_cls) return -1;
        }
        // Every kind that maps to this entry is filled; for an entry without a timeout name,
        // timeout_cls is empty and the timeout slot gets nullptr.
        for (std::size_t i = 0; i < CoreError::kKindCount; ++i) {
            if (class_of(static_cast<Kind>(i)) != spec) continue;
            set(state.error_classes[i], cls.get());
            set(state.timeout_classes[i], timeout_cls.get());
        }
    }
    return 0;
}

PyObject* raise_core_error(const ModuleState& state, const CoreError& e) {
    const auto i = static_cast<std::size_t>(e.kind());
    // A timed-out error uses the timeout class only if its kind has one; for example, a timed-out
    // PairRecord error raises plain PairRecordError.
    PyObject* cls = e.timed_out() && state.timeout_classes[i] ? state.timeout_classes[i] : state.error_classes[i];
    if (!cls) return raise_runtime_error(e.to_string());  // the module is being torn down
    Ref message = from_string(e.to_string());
    if (message) PyErr_SetObject(cls, message.get());
    // Always nullptr, so a C function can return the result directly to signal the error.
    return nullptr;
}

PyObject* raise_runtime_error(std::string_view text) {
    Ref message = from_string(text);
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
    return nullptr;
}

PyObject* raise_internal_error(std::string_view what) {
    // For example, what = "bad state" gives RuntimeError("internal error: bad state").
    return raise_runtime_error(std::string("internal error: ") + std::string(what));
}

// Rethrowing lets the catch clauses read what() from any std::exception; any other thrown type
// gets a fixed text.
void raise_escaped(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown exception");
    }
}

}  // namespace quorvex::py
