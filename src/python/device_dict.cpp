/*
 * Turns a DeviceInfo into a new dict with three keys. If any conversion or insertion fails, the
 * Ref frees the partly built dict and nullptr is returned with the Python error set.
 */
#include "device_dict.h"

#include "py_ref.h"

namespace quorvex::py {

PyObject* device_dict(const DeviceInfo& d) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref udid = from_string(d.udid);
    Ref device_id = Ref::steal(PyLong_FromUnsignedLong(d.device_id));
    Ref connection_type = from_string(d.connection_type);
    if (!udid || !device_id || !connection_type) return nullptr;
    if (PyDict_SetItemString(dict.get(), "udid", udid.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "device_id", device_id.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "connection_type", connection_type.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}

}  // namespace quorvex::py
