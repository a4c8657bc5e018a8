/*
 * Records the interpreter's main thread for call_blocking, which polls signal handlers only on
 * that thread. Also briefly retakes the GIL during a wait so that those handlers can run.
 */
#include "blocking.h"

#include <pthread.h>

#include <atomic>

#include "py_ref.h"

namespace quorvex::py {

namespace {

// Written by blocking_init and, in a forked child, by the after-fork handler; read by
// on_main_thread.
std::atomic<unsigned long> g_main_thread{0};

void main_thread_after_fork() {
    // The forking thread is the child's main thread.
    g_main_thread.store(PyThread_get_thread_ident());
}

}  // namespace

int blocking_init() {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return -1;
    Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) return -1;
    g_main_thread.store(PyLong_AsUnsignedLong(ident.get()));
    if (PyErr_Occurred()) return -1;
    // Registered at most once per process, even if blocking_init runs again, so handlers do not
    // pile up.
    static bool fork_handler_installed = false;
    if (!fork_handler_installed) {
        pthread_atfork(nullptr, nullptr, main_thread_after_fork);
        fork_handler_installed = true;
    }
    return 0;
}

namespace detail {

bool on_main_thread() { return PyThread_get_thread_ident() == g_main_thread.load(); }

bool signal_handler_raised(PyThreadState*& saved) {
    // Whatever a handler raises stays set on this thread state after the GIL is released again.
    PyEval_RestoreThread(saved);
    const bool raised = PyErr_CheckSignals() != 0;
    saved = PyEval_SaveThread();
    return raised;
}

}  // namespace detail

}  // namespace quorvex::py
