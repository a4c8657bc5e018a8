#include "types.h"

#include <string>

#include "py_ref.h"

namespace quorvex::py {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    auto text = name ? to_string(name.get()) : std::nullopt;
    if (!text) return nullptr;
    PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + *text).c_str());
    return nullptr;
}

}  // namespace quorvex::py
