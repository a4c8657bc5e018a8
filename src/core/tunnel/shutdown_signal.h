#pragma once
// A change notification without payload: one sender, any number of receivers. The sender
// fires on drop, so releasing whatever holds it is the order to stop. Thread-safe: the sender
// may be dropped on any thread while receivers wait on their own executors.
#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace quorvex::tunnel {

namespace detail {
class ShutdownState;
}

class ShutdownSender {
public:
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender();

private:
    std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
public:
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

    // Completes once the sender is gone (at once if it already is). Cancellable.
    asio::awaitable<void> wait() const;
    bool fired() const;

private:
    std::shared_ptr<detail::ShutdownState> state_;
};

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();

}  // namespace quorvex::tunnel
