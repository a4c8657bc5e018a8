#pragma once
// The exception classes of core errors: quorvex.Error, a RuntimeError, and one subclass per kind
// of core error; a time-limit failure's class derives from TimeoutError too. The text is always
// the core error's display text, unchanged.
#include <Python.h>

#include <exception>
#include <string_view>

#include "error.h"

namespace quorvex::py {

struct ModuleState;

// Creates the classes into the module's state and adds them to the module. GIL held.
int add_error_classes(PyObject* module, ModuleState& state);

// Raises the class of `e`'s kind with its display text; returns nullptr.
PyObject* raise_core_error(const ModuleState& state, const CoreError& e);

// RuntimeError(text) for failures that are not core errors; bytes that are not UTF-8 are
// replaced, so the text always arrives. Returns nullptr.
PyObject* raise_runtime_error(std::string_view text);
// RuntimeError("internal error: ...") for what should never happen. Returns nullptr.
PyObject* raise_internal_error(std::string_view what);
// The internal error for a C++ exception that escaped the core. GIL held.
void raise_escaped(std::exception_ptr escaped);

}  // namespace quorvex::py
