#include "log_bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "at_exit.h"
#include "py_ref.h"
#include "rt/log.h"
#include "rt/text.h"

namespace quorvex::py::log_bridge {

namespace {

constexpr const char* kRootLogger = "quorvex_core";
constexpr int kTraceLevel = 5;
// Events waiting for the delivery thread; beyond this they are dropped (and counted) rather
// than let a stalled interpreter grow the core's memory.
constexpr std::size_t kMaxQueuedEvents = 8192;
// How often the delivery thread re-reads the logging levels: a level change takes effect
// within this time, also for tunnels already running.
constexpr std::chrono::milliseconds kLevelRefreshInterval{500};
// How long a call that returns waits for another thread's delivery to finish, so that its
// own events are out before it returns.
constexpr std::chrono::milliseconds kDeliveryWaitLimit{2000};
// How long the exit hook waits for the delivery thread to stop.
constexpr double kDeliveryThreadJoinSeconds = 5.0;

struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::variant<std::int64_t, std::uint64_t, std::string>>> fields;
};

class EventQueue {
public:
    // Called on any thread; never blocks on Python.
    void push(Event event) {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (events_.size() >= kMaxQueuedEvents) {
            ++dropped_;
            return;
        }
        events_.push_back(std::move(event));
        if (events_.size() == 1) ready_.notify_one();
    }

    // Events queued so far and the number dropped since the last call.
    std::pair<std::deque<Event>, std::uint64_t> take_all() {
        std::lock_guard lock(mu_);
        return {std::exchange(events_, {}), std::exchange(dropped_, 0)};
    }

    // Waits until something is queued or `limit` passes; false once closed.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        ready_.wait_for(lock, limit, [this] { return closed_ || !events_.empty() || dropped_ != 0; });
        return !closed_;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

// Replaced (the old one leaked) in a child made by fork(): a core thread of the parent may have
// held its lock at that moment.
std::atomic<EventQueue*> g_queue{new EventQueue};
// Borrowed for the life of the process (the logging module is never unloaded while we run).
PyObject* g_get_logger = nullptr;
std::atomic<bool> g_closed{false};
// The delivery thread's threading.Thread object, and the process that started it.
PyObject* g_thread = nullptr;
pid_t g_thread_pid = 0;
// Set once install() has done its work.
bool g_installed = false;
// Thread ident of the thread delivering events at the moment (0: none): one deliverer at a
// time keeps the events in order.
std::atomic<unsigned long> g_delivering{0};

EventQueue& queue() { return *g_queue.load(std::memory_order_acquire); }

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

template <class Value>
Ref field_value(const Value& value) {
    return std::visit(
        [](const auto& v) -> Ref {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return Ref::steal(PyLong_FromLongLong(v));
            else if constexpr (std::is_same_v<T, std::uint64_t>) return Ref::steal(PyLong_FromUnsignedLongLong(v));
            else return from_string(v);
        },
        value);
}

// Runs Python code: GIL held, on a Python thread.
void deliver(const Event& e) {
    Ref logger = Ref::steal(PyObject_CallFunction(g_get_logger, "s", logger_name(e.target).c_str()));
    if (!logger) return;
    const int py_level = python_level(e.level);
    Ref on = Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", py_level));
    if (!on || !PyObject_IsTrue(on.get())) return;
    Ref extra = Ref::steal(PyDict_New());
    if (!extra) return;
    for (const auto& [name, value] : e.fields) {
        Ref key = from_string(name);
        Ref item = field_value(value);
        if (!key || !item || PyDict_SetItem(extra.get(), key.get(), item.get()) != 0) return;
    }
    Ref log_fn = Ref::steal(PyObject_GetAttrString(logger.get(), "log"));
    Ref args = Ref::steal(Py_BuildValue("(iN)", py_level, from_string(e.message).release()));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "extra", extra.get()));
    if (!log_fn || !args || !kwargs) return;
    Ref result = Ref::steal(PyObject_Call(log_fn.get(), args.get(), kwargs.get()));
}

// The core's sink: copies the event into the queue and returns; any thread.
void sink(log::Level level, std::string_view target, std::string_view message, std::span<const log::Field> fields) {
    if (g_closed.load(std::memory_order_relaxed)) return;
    Event event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const auto& f : fields) event.fields.emplace_back(std::string(f.key), f.value);
    queue().push(std::move(event));
}

// Delivers everything queued, then reports what the queue had to drop. GIL held; a failing
// handler leaves no exception behind.
void deliver_queued() {
    const unsigned long me = PyThread_get_thread_ident();
    const auto give_up = std::chrono::steady_clock::now() + kDeliveryWaitLimit;
    for (;;) {
        unsigned long expected = 0;
        if (g_delivering.compare_exchange_strong(expected, me)) break;
        // A handler that calls into quorvex again: the outer delivery goes on after it.
        if (expected == me || std::chrono::steady_clock::now() > give_up) return;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    for (;;) {
        auto [events, dropped] = queue().take_all();
        if (events.empty() && dropped == 0) break;
        for (const auto& e : events) {
            deliver(e);
            if (PyErr_Occurred()) PyErr_Clear();
        }
        if (dropped != 0) {
            deliver(Event{log::Level::Warn, kRootLogger,
                          cat(dropped, " log events dropped: more than ", kMaxQueuedEvents,
                              " events were waiting for delivery to Python"),
                          {{"dropped", std::uint64_t{dropped}}}});
            if (PyErr_Occurred()) PyErr_Clear();
        }
    }
    g_delivering.store(0);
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

void refresh_level() {
    if (g_closed.load() || g_get_logger == nullptr) return;
    long level = most_verbose_level();
    if (level < 0) {
        PyErr_Clear();
        return;
    }
    // NOTSET all the way up (the root logger included) lets every record through.
    log::set_sink(sink, core_level(level));
}

// Body of the delivery thread: wait for events with the GIL released, deliver them with it.
PyObject* run_delivery(PyObject*, PyObject*) {
    EventQueue& q = queue();
    auto refreshed = std::chrono::steady_clock::now();
    for (;;) {
        bool open = false;
        Py_BEGIN_ALLOW_THREADS
        open = q.wait(kLevelRefreshInterval);
        Py_END_ALLOW_THREADS
        if (!open || g_closed.load()) break;
        deliver_queued();
        if (std::chrono::steady_clock::now() - refreshed >= kLevelRefreshInterval) {
            refresh_level();
            refreshed = std::chrono::steady_clock::now();
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef g_delivery_def = {"_quorvex_log_delivery", run_delivery, METH_NOARGS, nullptr};

void start_delivery_thread() {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref thread_type = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "Thread")) : Ref();
    Ref target = Ref::steal(PyCFunction_New(&g_delivery_def, nullptr));
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!thread_type || !target || !no_args) return;
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsssO}", "target", target.get(), "name", "quorvex-log", "daemon", Py_True));
    if (!kwargs) return;
    Ref thread = Ref::steal(PyObject_Call(thread_type.get(), no_args.get(), kwargs.get()));
    if (!thread) return;
    Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
    if (!started) return;
    // The parent's thread object (if any) is not ours to release in a child made by fork().
    g_thread = thread.release();
    g_thread_pid = getpid();
}

void forget_parent_queue_in_child() {
    // Only the forking thread exists here; the parent's queue lock may be held for ever.
    g_queue.store(new EventQueue, std::memory_order_release);
    g_delivering.store(0);
}

PyObject* at_exit(PyObject*, PyObject*) {
    g_closed.store(true);
    log::disable();
    queue().close();
    if (g_thread != nullptr && g_thread_pid == getpid()) {
        Ref joined = Ref::steal(PyObject_CallMethod(g_thread, "join", "d", kDeliveryThreadJoinSeconds));
        PyErr_Clear();
    }
    // What was raised before the switch-off still reaches the handlers.
    deliver_queued();
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_quorvex_log_shutdown", at_exit, METH_NOARGS, nullptr};

}  // namespace

void before_call() {
    if (g_closed.load() || g_get_logger == nullptr) return;
    if (g_thread_pid != getpid()) {
        start_delivery_thread();
        PyErr_Clear();
    }
    refresh_level();
}

void after_call() {
    if (g_get_logger == nullptr) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    deliver_queued();
    PyErr_Restore(type, value, traceback);
}

int install() {
    // Once per process: a module imported afresh (after leaving sys.modules) shares the bridge.
    if (g_installed) return 0;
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
    if (register_at_exit(&g_at_exit_def) != 0) return -1;
    pthread_atfork(nullptr, nullptr, forget_parent_queue_in_child);
    refresh_level();
    g_installed = true;
    return 0;
}

}  // namespace quorvex::py::log_bridge
