#pragma once
// Lets a runtime thread run a little Python (with the GIL taken for the moment) and makes sure
// none does once the interpreter is on its way out: a thread that takes the GIL of a finalizing
// interpreter is ended on the spot, which a runtime worker must never be.
#include <Python.h>

#include <functional>

namespace quorvex::py::interpreter_gate {

// Registers the exit hook that closes the gate, once per process. GIL held.
int install();

// On a thread that does not hold the GIL: takes it, runs `fn`, releases it. False, without
// running `fn`, once the gate is closed.
bool run(const std::function<void()>& fn);

}  // namespace quorvex::py::interpreter_gate
