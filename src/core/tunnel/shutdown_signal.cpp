#include "tunnel/shutdown_signal.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvex::tunnel {

namespace detail {

namespace {

struct WaiterBase {
    virtual ~WaiterBase() = default;
    // Hands the result to the waiter's own executor; never runs the waiter inline, because
    // the caller may be any thread (a dropped sender) or inside a cancellation signal.
    virtual void complete(asio::error_code ec) = 0;
    std::uint64_t id = 0;
};

template <class Handler>
struct Waiter final : WaiterBase {
    explicit Waiter(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void complete(asio::error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), ec, keep = std::move(work)]() mutable {
            // On the waiter's executor, where its cancellation slot may be touched.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    Handler handler;
    asio::any_io_executor work;
};

}  // namespace

class ShutdownState : public std::enable_shared_from_this<ShutdownState> {
public:
    template <class Handler>
    void add_waiter(Handler handler) {
        auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (fired_) {
            lock.unlock();
            waiter->complete({});
            return;
        }
        waiter->id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), id = waiter->id](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(id);
            });
        }
        waiters_.push_back(std::move(waiter));
    }

    void fire() {
        std::vector<std::unique_ptr<WaiterBase>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w->complete({});
    }

    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    void cancel(std::uint64_t id) {
        std::unique_ptr<WaiterBase> waiter;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w->id == id; });
            if (it == waiters_.end()) return;  // already completed by fire()
            waiter = std::move(*it);
            waiters_.erase(it);
        }
        waiter->complete(asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    bool fired_ = false;
    std::uint64_t next_id_ = 1;
    std::vector<std::unique_ptr<WaiterBase>> waiters_;
};

}  // namespace detail

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        if (state_) state_->fire();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    if (state_) state_->fire();
}

asio::awaitable<void> ShutdownReceiver::wait() const {
    // This frame keeps the state alive; the initiation holds a plain pointer because g++ 12
    // destroys a by-value initiation object of use_awaitable twice (a shared_ptr there would
    // be released twice).
    auto state = state_;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
        [raw = state.get()](auto handler) { raw->add_waiter(std::move(handler)); }, asio::use_awaitable);
}

bool ShutdownReceiver::fired() const { return state_->fired(); }

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal() {
    auto state = std::make_shared<detail::ShutdownState>();
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

}  // namespace quorvex::tunnel
