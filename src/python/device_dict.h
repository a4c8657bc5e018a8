#pragma once
// A listed device as Python sees it, shared by list_devices() and the device watcher's events.
#include <Python.h>

#include "discovery.h"

namespace quorvex::py {

// {"udid": str, "device_id": int, "connection_type": str}; nullptr with a Python error.
PyObject* device_dict(const DeviceInfo& d);

}  // namespace quorvex::py
