#pragma once
// An in-memory stream whose reads and writes can be held at a chosen point, so that tests can
// abandon a framer operation exactly there: reads serve scripted chunks and then wait (or
// report end of stream); writes accept at most a byte budget and then wait.
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "rt/asio_compat.h"
#include "rt/stream.h"

namespace quorvex::test_support {

class GatedStream final : public ServiceStreamTrait {
public:
    explicit GatedStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void push(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
    void end_after_script() { eof_at_end_ = true; }
    // Writes accept this many more bytes in total, then wait; nullopt = unlimited.
    void set_write_budget(std::optional<std::size_t> budget) { write_budget_ = budget; }

    std::vector<std::uint8_t>& written() { return written_; }
    std::size_t pending_chunks() const { return chunks_.size(); }

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override {
        if (chunks_.empty()) {
            if (eof_at_end_) co_return std::size_t{0};
            co_return co_await wait_forever();
        }
        auto& front = chunks_.front();
        std::size_t n = std::min(buf.size(), front.size());
        std::copy_n(front.begin(), n, buf.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) chunks_.pop_front();
        co_return n;
    }

    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override {
        std::size_t n = data.size();
        if (write_budget_) {
            if (*write_budget_ == 0) co_return co_await wait_forever();
            n = std::min(n, *write_budget_);
            *write_budget_ -= n;
        }
        written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

    asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }
    asio::awaitable<Result<void, IoError>> shutdown() override { co_return Result<void, IoError>{}; }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::awaitable<Result<std::size_t, IoError>> wait_forever() {
        asio::steady_timer timer(ex_, std::chrono::hours(24));
        auto [ec] = co_await timer.async_wait(rt::use_tuple);
        co_return fail(IoError::from(ec ? ec : std::make_error_code(std::errc::timed_out)));
    }

    asio::any_io_executor ex_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    bool eof_at_end_ = false;
    std::optional<std::size_t> write_budget_;
    std::vector<std::uint8_t> written_;
};

}  // namespace quorvex::test_support
