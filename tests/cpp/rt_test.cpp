// Runtime building blocks: task abort/detach, time limits, bounded queues.
#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rt/asio_compat.h"
#include "rt/block_on.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "support/scripted_stream.h"

using namespace std::chrono_literals;
using quorvex::rt::Task;

namespace {

// Destroyed with the coroutine frame: proves the frame (and what it owns) is released.
struct FrameProbe {
    std::promise<void>* released;
    ~FrameProbe() { released->set_value(); }
};

asio::awaitable<void> sleep_forever(std::promise<void>* released) {
    FrameProbe probe{released};
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Task, DroppingTheHandleAbortsAndReleasesTheFrame) {
    std::promise<void> released;
    auto done = released.get_future();
    {
        Task task = Task::spawn(quorvex::rt::executor(), sleep_forever(&released));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(task.finished());
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Task, AbortBeforeTheFirstSuspensionStillStopsTheTask) {
    std::promise<void> released;
    auto done = released.get_future();
    Task::spawn(quorvex::rt::executor(), sleep_forever(&released));  // temporary handle: aborted at once
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Task, DetachedTaskRunsToCompletion) {
    std::atomic<bool> ran{false};
    // State goes in as an argument: a capture would live in the closure, gone once spawned.
    Task task = Task::spawn(quorvex::rt::executor(), [](std::atomic<bool>* ran) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        *ran = true;
    }(&ran));
    task.detach();
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
}

TEST(Timeout, ReturnsTheValueWhenTheOperationWins) {
    auto v = quorvex::rt::block_on(quorvex::rt::with_timeout(5s, []() -> asio::awaitable<int> { co_return 7; }()));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
}

TEST(Timeout, ExpiresAndCancelsTheOperation) {
    std::promise<void> released;
    auto done = released.get_future();
    auto start = std::chrono::steady_clock::now();
    bool finished = quorvex::rt::block_on(quorvex::rt::with_timeout(100ms, sleep_forever(&released)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(finished);
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, 5s);
    // The group waits for the loser, so its frame is gone by the time with_timeout returns.
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

TEST(Timeout, ReadCutOffByTheLimitKeepsStreamPosition) {
    // A read that times out must not consume bytes: the next read still sees them.
    asio::io_context io;
    quorvex::test_support::ScriptedStream stream(io.get_executor(), quorvex::test_support::ScriptedStream::AtEnd::Hang);
    auto got = quorvex::test_support::run_on(io, [&]() -> asio::awaitable<int> {
        std::uint8_t buf[4];
        auto first = co_await quorvex::rt::with_timeout(50ms, stream.read(buf));
        EXPECT_FALSE(first.has_value());
        stream.push("abcd");
        auto second = co_await quorvex::rt::with_timeout(1s, stream.read(buf));
        co_return second && *second ? static_cast<int>(**second) : -1;
    }());
    EXPECT_EQ(got, 4);
}

TEST(Channel, TrySendReportsFullAndAsyncSendWaitsForRoom) {
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;
    auto result = quorvex::rt::block_on([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        Channel ch(ex, 2);
        EXPECT_TRUE(ch.try_send(std::error_code{}, 1));
        EXPECT_TRUE(ch.try_send(std::error_code{}, 2));
        EXPECT_FALSE(ch.try_send(std::error_code{}, 3));  // full, nobody waiting
        std::vector<int> seen;
        // The waiting send completes once a receive makes room; nothing is dropped.
        auto sender = Task::spawn(ex, [](Channel* ch) -> asio::awaitable<void> {
            co_await ch->async_send(std::error_code{}, 3, asio::use_awaitable);
        }(&ch));
        for (int i = 0; i < 3; ++i) {
            auto [ec, v] = co_await ch.async_receive(quorvex::rt::use_tuple);
            EXPECT_FALSE(ec);
            seen.push_back(v);
        }
        co_return seen;
    }());
    EXPECT_EQ(result, (std::vector<int>{1, 2, 3}));
}

namespace {
std::atomic<int> g_events{0};
void counting_sink(quorvex::log::Level, std::string_view, std::string_view, std::span<const quorvex::log::Field>) {
    ++g_events;
}
int g_evaluated = 0;
std::string expensive() {
    ++g_evaluated;
    return "x";
}
}  // namespace

TEST(Log, DisabledLevelsNeitherDeliverNorEvaluateArguments) {
    quorvex::log::set_sink(counting_sink, quorvex::log::Level::Info);
    QLOG_TRACE("quorvex_core::test", expensive());
    QLOG_DEBUG("quorvex_core::test", expensive());
    QLOG_INFO("quorvex_core::test", expensive(), {{"n", 1}});
    EXPECT_EQ(g_events, 1);
    EXPECT_EQ(g_evaluated, 1);
    quorvex::log::disable();
    QLOG_ERROR("quorvex_core::test", expensive());
    EXPECT_EQ(g_events, 1);
    EXPECT_EQ(g_evaluated, 1);
}
