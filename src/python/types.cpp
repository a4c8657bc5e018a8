/*
 * Helpers shared by the module's classes: a tp_new that refuses construction, a parser for the
 * ignored __exit__ arguments, and allocation and freeing through a heap type's own slots.
 * alloc_instance and free_instance bracket an instance's life.
 */
#include "types.h"

#include <string>

#include "py_ref.h"

namespace quorvex::py {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    // If reading __name__ or converting it fails, that error is returned instead of the TypeError.
    auto text = name ? to_string(name.get()) : std::nullopt;
    if (!text) return nullptr;
    PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + *text).c_str());
    return nullptr;
}

bool parse_exit_arguments(PyObject* args, PyObject* kwargs) {
    static const char* kKeywords[] = {"_exc_type", "_exc", "_tb", nullptr};
    PyObject *exc_type = nullptr, *exc = nullptr, *tb = nullptr;
    // Accepts up to three arguments, positionally or by keyword, and discards them all.
    return PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(kKeywords), &exc_type, &exc,
                                       &tb) != 0;
}

PyObject* alloc_instance(PyObject* type) {
    if (!type) {
        // The module's state is only cleared while the module itself is torn down.
        PyErr_SetString(PyExc_RuntimeError, "the quorvex module has been torn down");
        return nullptr;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // Goes through the type's own tp_alloc slot; generic allocation zero-fills the memory and
    // takes a reference to a heap type.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    return alloc(t, 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    // The type is read before freeing, since `self` cannot be touched afterwards.
    free_fn(self);
    // An instance of a heap type holds a reference to it.
    Py_DECREF(type);
}

}  // namespace quorvex::py
