#include "interpreter_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "py_ref.h"

namespace quorvex::py::interpreter_gate {

namespace {

// How often the exit hook looks whether the last thread has left.
constexpr std::chrono::milliseconds kLeaveCheckInterval{1};

std::atomic<bool> g_closed{false};
// Threads between their check of g_closed and the release of the GIL. A thread announces itself
// here before it checks, and the exit hook closes before it counts: one of the two always sees
// the other.
std::atomic<int> g_inside{0};
bool g_installed = false;

void forget_parent_threads_in_child() {
    // Only the forking thread exists in the child.
    g_inside.store(0);
}

PyObject* at_exit(PyObject*, PyObject*) {
    g_closed.store(true);
    // Those inside need the GIL to get out.
    Py_BEGIN_ALLOW_THREADS
    while (g_inside.load() != 0) std::this_thread::sleep_for(kLeaveCheckInterval);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_quorvex_close_interpreter_gate", at_exit, METH_NOARGS, nullptr};

}  // namespace

int install() {
    if (g_installed) return 0;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&g_at_exit_def, nullptr));
    if (!atexit || !hook) return -1;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return -1;
    pthread_atfork(nullptr, nullptr, forget_parent_threads_in_child);
    g_installed = true;
    return 0;
}

bool run(const std::function<void()>& fn) {
    g_inside.fetch_add(1);
    const bool open = !g_closed.load();
    if (open) {
        PyGILState_STATE gil = PyGILState_Ensure();
        fn();
        PyGILState_Release(gil);
    }
    g_inside.fetch_sub(1);
    return open;
}

}  // namespace quorvex::py::interpreter_gate
