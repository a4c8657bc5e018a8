// Runtime building blocks: task abort/detach, time limits, bounded queues.
#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "mux/connection.h"
#include "rt/asio_compat.h"
#include "rt/block_on.h"
#include "rt/call.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "support/scripted_stream.h"

using namespace std::chrono_literals;
using quorvex::fail;
using quorvex::IoError;
using quorvex::IoKind;
using quorvex::MutableBytes;
using quorvex::Result;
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

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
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

TEST(Task, FinishedWithinWaitsForTheEndOrTheLimitWhicheverComesFirst) {
    // Ends well within the limit: the wait returns at its end, not at the limit.
    Task quick = Task::spawn(quorvex::rt::executor(), pause(50ms));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(quorvex::rt::block_on(quick.finished_within(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(quorvex::rt::block_on(quick.finished_within(10s)));  // already finished
    // Outlasts the limit: false once the limit has passed.
    std::promise<void> released;
    Task slow = Task::spawn(quorvex::rt::executor(), sleep_forever(&released));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quorvex::rt::block_on(slow.finished_within(50ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // Its frame goes before the promise it reports to.
    auto gone = released.get_future();
    slow = Task();
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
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

namespace {

// An operation whose last step had already completed when the limit's cancellation came: it
// cannot be cut off any more and finishes a little later with `outcome`.
asio::awaitable<Result<int, IoError>> finishes_regardless(Result<int, IoError> outcome) {
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
    asio::steady_timer t(co_await asio::this_coro::executor, 60ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return outcome;
}

}  // namespace

TEST(Timeout, AResultThatArrivesAsTheTimerFiresIsKept) {
    // A finished operation's value carries progress (bytes it took from a stream): keep it.
    auto kept = quorvex::rt::block_on(quorvex::rt::with_timeout(10ms, finishes_regardless(42)));
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(*kept);
    EXPECT_EQ(**kept, 42);
    // A failure after the limit is the cancellation's doing: the limit is what the caller hears.
    auto failed = quorvex::rt::block_on(
        quorvex::rt::with_timeout(10ms, finishes_regardless(fail(IoError::with(IoKind::Interrupted, "cancelled")))));
    EXPECT_FALSE(failed.has_value());
}

TEST(Timeout, ReadsRacingTheirLimitLoseNoBytes) {
    // Short limits on every read while bytes trickle in: sooner or later a read completes in the
    // same instant as its timer. Every byte must still be seen exactly once and in order.
    constexpr int kBytes = 3000;
    auto received = quorvex::rt::block_on([]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto ex = co_await asio::this_coro::executor;
        asio::local::stream_protocol::socket reader(ex), writer(ex);
        asio::local::connect_pair(reader, writer);
        quorvex::mux::UsbmuxStream stream(quorvex::mux::UsbmuxStream::Variant::Unix,
                                          asio::generic::stream_protocol::socket(
                                              ex, asio::generic::stream_protocol(AF_UNIX, 0), reader.release()));
        std::thread feeder([fd = writer.native_handle()] {
            for (int i = 0; i < kBytes; ++i) {
                const auto byte = static_cast<std::uint8_t>(i);
                if (::write(fd, &byte, 1) != 1) return;
                std::this_thread::sleep_for(std::chrono::microseconds(100 + (i * 37) % 900));
            }
        });
        std::vector<std::uint8_t> got;
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (got.size() < kBytes && std::chrono::steady_clock::now() < give_up) {
            std::uint8_t buf[16];
            const auto limit = std::chrono::microseconds(200 + (got.size() * 53) % 1500);
            auto n = co_await quorvex::rt::with_timeout(limit, stream.read(MutableBytes(buf, sizeof buf)));
            if (n && *n) got.insert(got.end(), buf, buf + **n);
        }
        feeder.join();
        co_return got;
    }());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kBytes));
    for (int i = 0; i < kBytes; ++i) ASSERT_EQ(received[i], static_cast<std::uint8_t>(i)) << "at " << i;
}

TEST(BlockOn, TheOperationsBranchesNeverRunAtTheSameTime) {
    // Both branches of a parallel group (as in every time limit) run on the call's strand, so
    // a cancellation emitted by one never races the other re-arming its slot on another worker.
    auto overlaps = quorvex::rt::block_on([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        auto branch = [](std::atomic<int>* inside, std::atomic<int>* overlaps) -> asio::awaitable<void> {
            for (int i = 0; i < 2000; ++i) {
                if (inside->fetch_add(1) != 0) ++*overlaps;
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
                inside->fetch_sub(1);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        };
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, branch(&inside, &overlaps), quorvex::rt::deferred),
                                                         asio::co_spawn(ex, branch(&inside, &overlaps), quorvex::rt::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        co_return overlaps.load();
    }());
    EXPECT_EQ(overlaps, 0);
}

TEST(BlockOn, InterruptionCancelsAndWaitsForTheOperationToUnwind) {
    std::promise<void> released;
    auto done = released.get_future();
    int polls = 0;
    auto start = std::chrono::steady_clock::now();
    auto out = quorvex::rt::block_on_interruptible(sleep_forever(&released), 20ms, [&] { return ++polls == 3; });
    EXPECT_FALSE(out.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The frame (and all it owned) is gone by the time the call returns.
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);

    auto value = quorvex::rt::block_on_interruptible([]() -> asio::awaitable<int> { co_return 5; }(), 20ms,
                                                     [] { return false; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 5);
}

TEST(Call, TellsItsEndOnARuntimeThreadAndCancelsFromAnyThread) {
    struct Ended {
        std::promise<std::thread::id> on;
    };
    {
        auto ended = std::make_shared<Ended>();
        auto ended_on = ended->on.get_future();
        auto call = quorvex::rt::Call<int>::start([]() -> asio::awaitable<int> { co_return 7; }(),
                                                  [ended] { ended->on.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(ended_on.wait_for(5s), std::future_status::ready);
        EXPECT_NE(ended_on.get(), std::this_thread::get_id());
        auto value = call->take();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, 7);
    }
    std::promise<void> released;
    auto frame_gone = released.get_future();
    auto ended = std::make_shared<Ended>();
    auto ended_on = ended->on.get_future();
    auto call = quorvex::rt::Call<void>::start(sleep_forever(&released),
                                               [ended] { ended->on.set_value(std::this_thread::get_id()); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ended_on.wait_for(0s), std::future_status::timeout);
    std::thread([call] { call->cancel(); }).join();
    ASSERT_EQ(ended_on.wait_for(5s), std::future_status::ready);
    // The end is told once the operation has unwound: its frame is gone by then.
    EXPECT_EQ(frame_gone.wait_for(0s), std::future_status::ready);
    call->discard();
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
