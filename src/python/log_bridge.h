#pragma once
// Bridge from the core's logging facade into Python's `logging`. Events raised on the core's
// threads never take the interpreter lock there: they wait in a bounded queue that a Python
// thread ("quorvex-log") drains; that thread also re-reads the logging levels twice a second, so
// that a level set while a tunnel runs reaches the tunnel's events.
#include <Python.h>

namespace quorvex::py::log_bridge {

// Adds a NullHandler to "quorvex_core", installs the sink and an atexit hook, once per process.
// GIL held.
int install();
// Before a blocking call: re-reads the enabled level and makes sure the delivery thread runs in
// this process (a child made by fork() starts its own). GIL held.
void before_call();
// After a blocking call: delivers the events queued so far, so that a call's own events reach
// the handlers before it returns. GIL held; an exception already set is kept.
void after_call();

}  // namespace quorvex::py::log_bridge
