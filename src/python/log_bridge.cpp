#include "log_bridge.h"

#include <atomic>
#include <string>
#include <thread>
#include <variant>

#include "py_ref.h"
#include "rt/log.h"

namespace quorvex::py::log_bridge {

namespace {

constexpr const char* kRootLogger = "quorvex_core";
constexpr int kTraceLevel = 5;

// Borrowed for the life of the process (the logging module is never unloaded while we run).
PyObject* g_get_logger = nullptr;
std::atomic<bool> g_closed{false};
std::atomic<int> g_in_flight{0};

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Trace: return kTraceLevel;
        case log::Level::Debug: return 10;
        case log::Level::Info: return 20;
        case log::Level::Warn: return 30;
        case log::Level::Error: return 40;
    }
    return 40;
}

std::string logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out.push_back('.');
            ++i;
        } else {
            out.push_back(target[i]);
        }
    }
    return out;
}

Ref field_value(const log::Field& f) {
    return std::visit(
        [](const auto& v) -> Ref {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return Ref::steal(PyLong_FromLongLong(v));
            else if constexpr (std::is_same_v<T, std::uint64_t>) return Ref::steal(PyLong_FromUnsignedLongLong(v));
            else return from_string(v);
        },
        f.value);
}

void deliver(log::Level level, std::string_view target, std::string_view message,
             std::span<const log::Field> fields) {
    Ref logger = Ref::steal(PyObject_CallFunction(g_get_logger, "s", logger_name(target).c_str()));
    if (!logger) return;
    const int py_level = python_level(level);
    Ref on = Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", py_level));
    if (!on || !PyObject_IsTrue(on.get())) return;
    Ref extra = Ref::steal(PyDict_New());
    if (!extra) return;
    for (const auto& f : fields) {
        Ref key = from_string(f.key);
        Ref value = field_value(f);
        if (!key || !value || PyDict_SetItem(extra.get(), key.get(), value.get()) != 0) return;
    }
    Ref log_fn = Ref::steal(PyObject_GetAttrString(logger.get(), "log"));
    Ref args = Ref::steal(Py_BuildValue("(iN)", py_level, from_string(message).release()));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "extra", extra.get()));
    if (!log_fn || !args || !kwargs) return;
    Ref result = Ref::steal(PyObject_Call(log_fn.get(), args.get(), kwargs.get()));
}

void sink(log::Level level, std::string_view target, std::string_view message, std::span<const log::Field> fields) {
    g_in_flight.fetch_add(1);
    if (!g_closed.load() && Py_IsInitialized()) {
        PyGILState_STATE gil = PyGILState_Ensure();
        deliver(level, target, message, fields);
        // A failing handler must not leave an exception behind on a runtime thread.
        if (PyErr_Occurred()) PyErr_Clear();
        PyGILState_Release(gil);
    }
    g_in_flight.fetch_sub(1);
}

log::Level core_level(long py) {
    if (py <= kTraceLevel) return log::Level::Trace;
    if (py <= 10) return log::Level::Debug;
    if (py <= 20) return log::Level::Info;
    if (py <= 30) return log::Level::Warn;
    return log::Level::Error;
}

// Most verbose effective level among "quorvex_core" and its child loggers; -1 on error.
long most_verbose_level() {
    Ref root = Ref::steal(PyObject_CallFunction(g_get_logger, "s", kRootLogger));
    if (!root) return -1;
    Ref lvl = Ref::steal(PyObject_CallMethod(root.get(), "getEffectiveLevel", nullptr));
    if (!lvl) return -1;
    long best = PyLong_AsLong(lvl.get());
    Ref manager = Ref::steal(PyObject_GetAttrString(root.get(), "manager"));
    Ref dict = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "loggerDict")) : Ref();
    if (!dict || !PyDict_Check(dict.get())) return best;
    Ref items = Ref::steal(PyDict_Items(dict.get()));
    if (!items) return best;
    const Py_ssize_t n = PyList_Size(items.get());
    const std::string prefix = std::string(kRootLogger) + ".";
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        PyObject* name = PyTuple_GetItem(item, 0);
        PyObject* child = PyTuple_GetItem(item, 1);
        auto text = name ? to_string(name) : std::nullopt;
        if (!text || text->rfind(prefix, 0) != 0) {
            PyErr_Clear();
            continue;
        }
        Ref child_level = Ref::steal(PyObject_CallMethod(child, "getEffectiveLevel", nullptr));
        if (!child_level) {  // a PlaceHolder, not a Logger
            PyErr_Clear();
            continue;
        }
        long v = PyLong_AsLong(child_level.get());
        if (v >= 0 && v < best) best = v;
    }
    return best;
}

PyObject* at_exit(PyObject*, PyObject*) {
    g_closed.store(true);
    log::disable();
    // Let events already inside the sink finish before the interpreter starts finalizing.
    Py_BEGIN_ALLOW_THREADS
    while (g_in_flight.load() != 0) std::this_thread::yield();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_quorvex_log_shutdown", at_exit, METH_NOARGS, nullptr};

}  // namespace

void refresh_level() {
    if (g_closed.load() || g_get_logger == nullptr) return;
    long level = most_verbose_level();
    if (level < 0) {
        PyErr_Clear();
        return;
    }
    // NOTSET on every logger up to the root means the root's WARNING in practice.
    log::set_sink(sink, level > 40 ? log::Level::Error : core_level(level == 0 ? 30 : level));
}

int install() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    g_get_logger = PyObject_GetAttrString(logging.get(), "getLogger");
    if (!g_get_logger) return -1;
    Ref root = Ref::steal(PyObject_CallFunction(g_get_logger, "s", kRootLogger));
    Ref null_handler_type = Ref::steal(PyObject_GetAttrString(logging.get(), "NullHandler"));
    if (!root || !null_handler_type) return -1;
    Ref handler = Ref::steal(PyObject_CallObject(null_handler_type.get(), nullptr));
    if (!handler) return -1;
    Ref added = Ref::steal(PyObject_CallMethod(root.get(), "addHandler", "O", handler.get()));
    if (!added) return -1;
    Ref name = Ref::steal(PyObject_CallMethod(logging.get(), "getLevelName", "i", kTraceLevel));
    if (name && PyUnicode_Check(name.get())) {
        auto text = to_string(name.get());
        if (text && text->rfind("Level ", 0) == 0) {
            Ref r = Ref::steal(PyObject_CallMethod(logging.get(), "addLevelName", "is", kTraceLevel, "TRACE"));
        }
    }
    PyErr_Clear();
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&g_at_exit_def, nullptr));
    if (!atexit || !hook) return -1;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return -1;
    refresh_level();
    return 0;
}

}  // namespace quorvex::py::log_bridge
