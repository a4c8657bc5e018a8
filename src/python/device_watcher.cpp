// The DeviceWatcher class: one usbmuxd Listen connection, read one event per iteration step.
// Waiting is one core operation ("next event") with a conversion of its outcome; the blocking
// iterator runs it through call_blocking, the asynchronous one through the async-call routine.
#include "device_watcher.h"

#include <memory>

#include "async_call.h"
#include "blocking.h"
#include "device_dict.h"
#include "device_watch.h"
#include "errors.h"
#include "module_state.h"
#include "py_ref.h"
#include "types.h"

namespace quorvex::py {

namespace {

constexpr const char* kAlreadyWaitingText = "another thread is already waiting for this DeviceWatcher's next event";

// What ends a watch because of usbmuxd (the daemon gone, a malformed message) reaches Python here.
PyObject* raise_usbmux_error(const ModuleState& state, const CoreError& e) { return raise_core_error(state, e); }

struct WatcherData {
    // Shared with a wait in progress; null once closed.
    std::shared_ptr<DeviceWatch> watch;
    // Both read and written with the GIL held.
    bool waiting = false;
    bool closed = false;
};

struct DeviceWatcherObject {
    PyObject_HEAD
    std::unique_ptr<WatcherData> data;  // constructed in place after allocation
};

WatcherData& data_of(PyObject* self) { return *reinterpret_cast<DeviceWatcherObject*>(self)->data; }

// The core operation of one iteration step. The watch is shared so that it outlives the watcher
// object while the operation runs.
asio::awaitable<Result<DeviceEvent, CoreError>> next_event(std::shared_ptr<DeviceWatch> watch) {
    co_return co_await watch->next();
}

PyObject* event_dict(const DeviceEvent& e) {
    Ref dict = Ref::steal(PyDict_New());
    Ref kind = from_string(e.kind == DeviceEvent::Kind::Attached ? "attached" : "detached");
    Ref device = Ref::steal(device_dict(e.device));
    if (!dict || !kind || !device) return nullptr;
    if (PyDict_SetItemString(dict.get(), "event", kind.get()) != 0 || PyDict_Update(dict.get(), device.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}

// The outcome of a finished step as the iterator protocol wants it: the event, nullptr without an
// exception for the end (closed meanwhile), or nullptr with the usbmuxd error.
PyObject* finish_step(const ModuleState& state, WatcherData& d, const Result<DeviceEvent, CoreError>& outcome) {
    if (d.closed) return nullptr;
    if (!outcome) return raise_usbmux_error(state, outcome.error());
    return event_dict(*outcome);
}

bool start_step(WatcherData& d) {
    if (d.waiting) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyWaitingText);
        return false;
    }
    d.waiting = true;
    return true;
}

// A close() that came while the step waited released nothing: that falls to the step's end.
void end_step(WatcherData& d) {
    d.waiting = false;
    if (d.closed) d.watch.reset();
}

PyObject* watcher_next(PyObject* self) {
    WatcherData& d = data_of(self);
    if (d.closed) return nullptr;
    if (!start_step(d)) return nullptr;
    auto outcome = call_blocking(next_event(d.watch));
    end_step(d);
    if (!outcome) return nullptr;  // Ctrl-C (the wait was cancelled, nothing lost) or an escaped error
    return finish_step(*module_state_of(Py_TYPE(self)), d, *outcome);
}

// One asynchronous step: the same core operation, run for the awaiting loop by the async-call
// routine. It keeps the watcher object alive until it has ended, and ends the step however the
// wait ends (result, cancellation, or a coroutine that was never awaited).
class WatchStep final : public PendingCall {
public:
    WatchStep(PyObject* watcher, std::shared_ptr<DeviceWatch> watch)
        : watcher_(Ref::borrow(watcher)),
          call_(next_event(std::move(watch)),
                [](const ModuleState&, DeviceEvent&& e) { return event_dict(e); }) {}
    ~WatchStep() override { end(); }  // GIL held: its owner is being deallocated

    void start(std::function<void()> on_done) override { call_.start(std::move(on_done)); }
    void cancel() override { call_.cancel(); }
    void discard() override {
        call_.discard();
        end();
    }
    PyObject* result(const ModuleState& state) override {
        end();
        Ref event = Ref::steal(call_.result(state));
        if (!data_of(watcher_.get()).closed) return event.release();
        // Closed meanwhile: whatever the interrupted wait gave, the iteration is over.
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }

private:
    using Convert = PyObject* (*)(const ModuleState&, DeviceEvent&&);

    void end() {
        if (ended_) return;
        ended_ = true;
        end_step(data_of(watcher_.get()));
    }

    Ref watcher_;
    TypedPendingCall<DeviceEvent, Convert> call_;
    bool ended_ = false;
};

PyObject* watcher_anext(PyObject* self) {
    WatcherData& d = data_of(self);
    ModuleState* state = module_state_of(Py_TYPE(self));
    if (!state) return nullptr;
    if (d.closed) return async_helper_coroutine(*state, "ending", nullptr);
    if (!start_step(d)) return nullptr;
    return await_core_call(*state, std::make_unique<WatchStep>(self, d.watch));
}

void close_watcher(WatcherData& d) {
    if (d.closed) return;
    d.closed = true;
    if (d.waiting) {
        d.watch->interrupt();
    } else {
        d.watch.reset();
    }
}

PyObject* watcher_close(PyObject* self, PyObject*) {
    close_watcher(data_of(self));
    Py_RETURN_NONE;
}

PyObject* watcher_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* watcher_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_exit_arguments(args, kwargs)) return nullptr;
    close_watcher(data_of(self));
    Py_RETURN_NONE;  // exceptions are never suppressed
}

int watcher_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void watcher_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    std::destroy_at(&reinterpret_cast<DeviceWatcherObject*>(self)->data);  // closes the connection
    free_instance(self);
}

constexpr const char* kDeviceWatcherDoc =
    "Devices coming and going, as usbmuxd reports them (from watch_devices()).\n"
    "\n"
    "Iterate it (`for`, `next()`) to wait for each event; Ctrl-C interrupts a wait.\n"
    "`async for` waits on the running event loop without blocking it.\n"
    "The iteration ends after `close()` (also from another thread, which ends a wait\n"
    "there) or the end of a `with` block. usbmuxd going away raises an error.";

PyMethodDef g_methods[] = {
    {"close", watcher_close, METH_NOARGS,
     "close($self)\n--\n\nStop watching: close the usbmuxd connection; the iteration ends."},
    {"__enter__", watcher_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturn the watcher itself."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(watcher_exit)),
     METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc=None, _tb=None)\n--\n\n"
     "Close the watcher; an exception of the block is never suppressed."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDeviceWatcherDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(watcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(watcher_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(watcher_next)},
    {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_am_anext, reinterpret_cast<void*>(watcher_anext)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {"quorvex.DeviceWatcher", sizeof(DeviceWatcherObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_slots};

}  // namespace

PyObject* new_device_watcher_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &g_spec, nullptr); }

PyObject* py_watch_devices(PyObject* module, PyObject*) {
    auto watch = call_blocking(quorvex::watch_devices());
    if (!watch) return nullptr;
    if (!*watch) return raise_usbmux_error(module_state(module), watch->error());
    auto data = std::make_unique<WatcherData>();
    data->watch = std::make_shared<DeviceWatch>(std::move(**watch));
    PyObject* self = alloc_instance(module_state(module).device_watcher_type);
    if (!self) return nullptr;  // `data` goes, and with it the connection
    std::construct_at(&reinterpret_cast<DeviceWatcherObject*>(self)->data, std::move(data));
    return self;
}

}  // namespace quorvex::py
