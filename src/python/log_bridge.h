#pragma once
// Bridge from the core's logging facade into Python's `logging`.
#include <Python.h>

namespace quorvex::py::log_bridge {

// Adds a NullHandler to "quorvex_core", installs the sink and an atexit hook. GIL held.
int install();
// Re-reads the most verbose level enabled on "quorvex_core" and its children. GIL held.
void refresh_level();

}  // namespace quorvex::py::log_bridge
