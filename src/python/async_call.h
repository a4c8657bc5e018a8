#pragma once
// The async-call routine: a core operation started for an asyncio loop. Awaiting the coroutine
// it returns starts the operation on the runtime, as the blocking routine does; when it is done,
// a runtime thread takes the GIL just long enough to hand the news to the loop
// (call_soon_threadsafe), and the result is converted on the loop's thread. Cancelling the
// awaiting task cancels the operation through the same path as Ctrl-C in a blocking call.
#include <Python.h>

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "errors.h"
#include "module_state.h"
#include "rt/call.h"
#include "rt/result.h"

namespace quorvex::py {

// One core operation as the Python object sees it, whatever its result type.
class PendingCall {
public:
    virtual ~PendingCall() = default;
    // Starts the operation; `on_done` runs on a runtime thread once it has finished or unwound.
    virtual void start(std::function<void()> on_done) = 0;
    virtual void cancel() = 0;
    // After the end of a cancelled operation: drops a result that made it out anyway.
    virtual void discard() = 0;
    // After the end: the Python result (a new reference), or nullptr with an exception set.
    // GIL held.
    virtual PyObject* result(const ModuleState& state) = 0;
};

template <class T, class Convert>
class TypedPendingCall final : public PendingCall {
public:
    TypedPendingCall(asio::awaitable<Result<T, CoreError>> op, Convert convert)
        : op_(std::move(op)), convert_(std::move(convert)) {}

    void start(std::function<void()> on_done) override {
        call_ = rt::Call<Result<T, CoreError>>::start(std::move(op_), std::move(on_done));
    }
    void cancel() override { call_->cancel(); }
    void discard() override { call_->discard(); }
    PyObject* result(const ModuleState& state) override {
        auto outcome = call_->take();
        if (!outcome) return raise_internal_error("the operation ended without a result");
        if (!*outcome) return raise_core_error(state, outcome->error());
        return convert_(state, std::move(**outcome));
    }

private:
    asio::awaitable<Result<T, CoreError>> op_;  // until started
    Convert convert_;
    std::shared_ptr<rt::Call<Result<T, CoreError>>> call_;
};

// A coroutine that runs `pending` when awaited; nullptr with an exception set.
PyObject* await_core_call(ModuleState& state, std::unique_ptr<PendingCall> pending);

// `op` as a coroutine; `convert(state, T&&)` makes its Python result on the loop's thread.
template <class T, class Convert>
PyObject* call_async(ModuleState& state, asio::awaitable<Result<T, CoreError>> op, Convert convert) {
    return await_core_call(state, std::make_unique<TypedPendingCall<T, Convert>>(std::move(op), std::move(convert)));
}

// The class of the objects behind those coroutines (not in the module's namespace).
PyObject* new_core_call_type(PyObject* module);

// A coroutine of the async-calls helper with `value` as its one argument: `returning(value)`,
// which gives the value back, or `closing(value)`, which closes it. nullptr with an exception.
PyObject* async_helper_coroutine(ModuleState& state, const char* function, PyObject* value);

}  // namespace quorvex::py
