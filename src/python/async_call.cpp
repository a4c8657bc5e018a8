#include "async_call.h"

#include <exception>

#include "async_calls_source.h"
#include "interpreter_gate.h"
#include "log_bridge.h"
#include "py_ref.h"
#include "types.h"

namespace quorvex::py {

namespace {

constexpr const char* kHelperModule = "quorvex_async_calls";
constexpr const char* kHelperFile = "quorvex_async_calls.py";

enum class Stage { Created, Started, Ended };

struct CoreCallObject {
    PyObject_HEAD
    std::unique_ptr<PendingCall> pending;  // constructed in place after allocation
    Stage stage;
};

CoreCallObject& call_of(PyObject* self) { return *reinterpret_cast<CoreCallObject*>(self); }

// The helper module, compiled and run on first use; a borrowed reference, or nullptr with an
// exception set.
PyObject* async_helper(ModuleState& state) {
    if (state.async_helper) return state.async_helper;
    Ref code = Ref::steal(Py_CompileString(kAsyncCallsSource, kHelperFile, Py_file_input));
    if (!code) return nullptr;
    // Not entered in sys.modules: nothing outside quorvex uses it.
    Ref module = Ref::steal(PyModule_New(kHelperModule));
    if (!module) return nullptr;
    PyObject* globals = PyModule_GetDict(module.get());
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
    if (!ran) return nullptr;
    state.async_helper = module.release();
    return state.async_helper;
}

PyObject* helper_call(ModuleState& state, const char* function, PyObject* argument) {
    PyObject* helper = async_helper(state);
    if (!helper) return nullptr;
    Ref fn = Ref::steal(PyObject_GetAttrString(helper, function));
    if (!fn) return nullptr;
    return PyObject_CallFunctionObjArgs(fn.get(), argument, nullptr);
}

bool refuse_at_stage(const CoreCallObject& call, Stage expected, const char* what) {
    if (call.stage == expected) return false;
    PyErr_Format(PyExc_RuntimeError, "internal error: core call %s at the wrong time", what);
    return true;
}

// start(wake): runs the operation; once it has ended, a runtime thread calls wake() with the GIL.
PyObject* core_call_start(PyObject* self, PyObject* wake) {
    CoreCallObject& call = call_of(self);
    if (refuse_at_stage(call, Stage::Created, "started")) return nullptr;
    log_bridge::before_call();
    // Owned by the hand-over until it has run: the object lives as long as its operation.
    Py_INCREF(self);
    Py_INCREF(wake);
    call.stage = Stage::Started;
    call.pending->start([self, wake] {
        // Past the gate the interpreter is shutting down: the references are left to the exit.
        interpreter_gate::run([self, wake] {
            call_of(self).stage = Stage::Ended;
            Ref woken = Ref::steal(PyObject_CallObject(wake, nullptr));
            if (!woken) PyErr_Clear();  // the loop was closed meanwhile: nobody waits
            Py_DECREF(wake);
            Py_DECREF(self);
        });
    });
    Py_RETURN_NONE;
}

PyObject* core_call_cancel(PyObject* self, PyObject*) {
    CoreCallObject& call = call_of(self);
    if (call.stage == Stage::Started) call.pending->cancel();
    Py_RETURN_NONE;
}

PyObject* core_call_discard(PyObject* self, PyObject*) {
    CoreCallObject& call = call_of(self);
    if (refuse_at_stage(call, Stage::Ended, "discarded")) return nullptr;
    call.pending->discard();
    log_bridge::after_call();
    Py_RETURN_NONE;
}

PyObject* core_call_result(PyObject* self, PyObject*) {
    CoreCallObject& call = call_of(self);
    if (refuse_at_stage(call, Stage::Ended, "read")) return nullptr;
    const ModuleState* state = module_state_of(Py_TYPE(self));
    if (!state) return nullptr;
    PyObject* out = nullptr;
    try {
        out = call.pending->result(*state);
    } catch (...) {
        raise_escaped(std::current_exception());
    }
    log_bridge::after_call();
    return out;
}

void core_call_dealloc(PyObject* self) {
    std::destroy_at(&call_of(self).pending);
    free_instance(self);
}

PyMethodDef g_methods[] = {
    {"start", core_call_start, METH_O, nullptr},
    {"cancel", core_call_cancel, METH_NOARGS, nullptr},
    {"discard", core_call_discard, METH_NOARGS, nullptr},
    {"result", core_call_result, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A core operation awaited by quorvex's async calls.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_call_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Holds no Python objects (the hand-over's references belong to the runtime side): no GC.
PyType_Spec g_spec = {"quorvex._CoreCall", sizeof(CoreCallObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* new_core_call_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &g_spec, nullptr); }

PyObject* await_core_call(ModuleState& state, std::unique_ptr<PendingCall> pending) {
    PyObject* self = alloc_instance(state.core_call_type);
    if (!self) return nullptr;  // `pending` goes without having started
    std::construct_at(&call_of(self).pending, std::move(pending));
    call_of(self).stage = Stage::Created;
    Ref call = Ref::steal(self);
    return helper_call(state, "await_core_call", call.get());
}

PyObject* async_helper_coroutine(ModuleState& state, const char* function, PyObject* value) {
    return helper_call(state, function, value);
}

}  // namespace quorvex::py
