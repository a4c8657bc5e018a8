#pragma once
// What each instance of the module owns: its classes, created by the module's exec slot. Module
// functions reach it through the module they are called with, methods through their class.
#include <Python.h>

#include <type_traits>

#include "error.h"

namespace quorvex::py {

struct ModuleState {
    PyObject* tunnel_type;
    PyObject* asyncio_proxy_patch_type;
    PyObject* core_call_type;
    // The async-calls helper module, made on the first async call (it imports asyncio).
    PyObject* async_helper;
    // By CoreError kind: the class raised for it, and the one for a time-out of it (or null).
    PyObject* error_classes[CoreError::kKindCount];
    PyObject* timeout_classes[CoreError::kKindCount];
    PyObject* device_watcher_type;
};
// The interpreter allocates the state zero-filled and never runs a constructor.
static_assert(std::is_trivial_v<ModuleState>);

ModuleState& module_state(PyObject* module);
// The state of the module that created `type`, one of the module's classes (they cannot be
// subclassed, so the type of an instance is always one of them); nullptr with a Python error.
ModuleState* module_state_of(PyTypeObject* type);

}  // namespace quorvex::py
