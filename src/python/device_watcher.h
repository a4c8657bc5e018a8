#pragma once
// quorvex.watch_devices() and its DeviceWatcher: usbmuxd's device events as an iterator.
#include <Python.h>

namespace quorvex::py {

inline constexpr const char* kWatchDevicesDoc =
    "watch_devices()\n--\n\n"
    "Watch devices come and go through usbmuxd.\n"
    "\n"
    "Returns a `DeviceWatcher`. Iterating it waits for the next event and yields\n"
    "  {\"event\": \"attached\" | \"detached\", \"udid\": str, \"device_id\": int,\n"
    "   \"connection_type\": str}\n"
    "The devices already present come first, as \"attached\". Close it with `close()`\n"
    "or a `with` block.";

// A new reference, or nullptr with a Python error.
PyObject* new_device_watcher_type(PyObject* module);
PyObject* py_watch_devices(PyObject* module, PyObject*);

}  // namespace quorvex::py
