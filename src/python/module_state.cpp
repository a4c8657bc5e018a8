/*
 * Looks up the ModuleState either through the module object or through a class that the module
 * created.
 */
#include "module_state.h"

namespace quorvex::py {

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState* module_state_of(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

}  // namespace quorvex::py
