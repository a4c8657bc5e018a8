#pragma once
// An in-memory ServiceStreamTrait for unit tests: reads are served from scripted chunks (each
// read returns at most one chunk), writes are recorded. When the script is used up a read
// either reports end of stream or waits (until cancelled), as the test chooses.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

#include "rt/asio_compat.h"
#include "rt/stream.h"

namespace quorvex::test_support {

class ScriptedStream final : public ServiceStreamTrait {
public:
    enum class AtEnd { Eof, Hang };

    ScriptedStream(asio::any_io_executor ex, AtEnd at_end = AtEnd::Eof) : ex_(std::move(ex)), at_end_(at_end) {}

    void push(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
    void push(std::string_view text) { chunks_.emplace_back(text.begin(), text.end()); }
    void fail_next_read(IoError e) { read_error_ = std::move(e); }
    // Accept at most this many bytes per write call (0 = no limit).
    void limit_writes(std::size_t n) { write_limit_ = n; }

    const std::vector<std::uint8_t>& written() const { return written_; }
    std::size_t bytes_read() const { return bytes_read_; }
    bool shut_down() const { return shut_down_; }

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override {
        if (read_error_) {
            auto e = std::move(*read_error_);
            read_error_.reset();
            co_return fail(std::move(e));
        }
        while (chunks_.empty()) {
            if (at_end_ == AtEnd::Eof) co_return std::size_t{0};
            asio::steady_timer forever(ex_, std::chrono::hours(24));
            auto [ec] = co_await forever.async_wait(rt::use_tuple);
            if (ec) co_return fail(IoError::from(ec));
        }
        auto& front = chunks_.front();
        std::size_t n = std::min(buf.size(), front.size());
        std::copy_n(front.begin(), n, buf.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) chunks_.pop_front();
        bytes_read_ += n;
        co_return n;
    }

    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override {
        std::size_t n = write_limit_ ? std::min(write_limit_, data.size()) : data.size();
        written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

    asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }
    asio::awaitable<Result<void, IoError>> shutdown() override {
        shut_down_ = true;
        co_return Result<void, IoError>{};
    }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::any_io_executor ex_;
    AtEnd at_end_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::optional<IoError> read_error_;
    std::vector<std::uint8_t> written_;
    std::size_t write_limit_ = 0;
    std::size_t bytes_read_ = 0;
    bool shut_down_ = false;
};

// Runs a coroutine to completion on the given single-threaded io_context.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

}  // namespace quorvex::test_support
