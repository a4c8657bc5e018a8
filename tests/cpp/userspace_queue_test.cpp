// Queues and one-shot notifiers between the tasks of a userspace tunnel: the closing rules.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>

#include "rt/block_on.h"
#include "rt/timeout.h"
#include "rt/queue.h"

using namespace std::chrono_literals;
using namespace quorvex::rt;
using quorvex::rt::block_on;

namespace {
using Item = std::vector<int>;
}

TEST(UserspaceQueue, ReceiverGetsEveryItemAfterTheLastSenderIsGone) {
    auto [tx, rx] = make_queue<Item>(4);
    {
        Sender<Item> copy = tx;
        Item a{1}, b{2}, c{3};
        EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
        EXPECT_EQ(copy.try_send(b), SendStatus::Sent);
        EXPECT_EQ(copy.try_send(c), SendStatus::Sent);
        tx = Sender<Item>();
    }  // the last sender goes here, with three items still queued
    Item out;
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(rx.try_receive(out), ReceiveStatus::Received);
        EXPECT_EQ(out, Item{expected});
    }
    // The end marker is queued from the runtime; a waiting receive sees it.
    auto last = block_on(rx.receive());
    EXPECT_FALSE(last.has_value());
    EXPECT_EQ(rx.try_receive(out), ReceiveStatus::Closed);
}

TEST(UserspaceQueue, FullQueueKeepsTheItemAndClosedQueueRefusesIt) {
    auto [tx, rx] = make_queue<Item>(1);
    Item first{1}, second{2};
    EXPECT_EQ(tx.try_send(first), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(second), SendStatus::Full);
    EXPECT_EQ(second, Item{2});  // not consumed
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_EQ(tx.try_send(second), SendStatus::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(block_on(tx.send(Item{3})));
}

TEST(UserspaceQueue, WaitingSenderAndClosedWaiterWakeWhenTheReceiverGoes) {
    auto [tx, rx] = make_queue<Item>(1);
    Item filler{0};
    ASSERT_EQ(tx.try_send(filler), SendStatus::Sent);
    std::thread closer([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(50ms);
        rx.close();
    });
    // The blocked send completes when the receiver goes (its item is discarded with the
    // rest); after that sends fail and the closed waiter returns.
    EXPECT_TRUE(block_on(quorvex::rt::with_timeout(5s, tx.send(Item{1}))).has_value());
    EXPECT_EQ(block_on(quorvex::rt::with_timeout(5s, tx.send(Item{2}))), std::optional<bool>(false));
    EXPECT_TRUE(block_on(quorvex::rt::with_timeout(5s, tx.closed())));
    closer.join();
}

TEST(UserspaceQueue, WaitingReceiverWakesForAnItemFromAnotherThread) {
    auto [tx, rx] = make_queue<Item>(2);
    std::thread sender([tx]() mutable {
        std::this_thread::sleep_for(30ms);
        Item v{7};
        tx.try_send(v);
    });
    auto got = block_on(quorvex::rt::with_timeout(5s, rx.receive()));
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<Item>(Item{7}));
}

TEST(UserspaceQueue, OneshotTellsFiredFromDroppedUnfired) {
    {
        auto [tx, rx] = make_oneshot();
        EXPECT_TRUE(tx.fire());
        EXPECT_TRUE(block_on(rx.wait()));
    }
    {
        auto [tx, rx] = make_oneshot();
        { OneshotSender gone = std::move(tx); }
        EXPECT_FALSE(block_on(rx.wait()));
    }
    {
        auto [tx, rx] = make_oneshot();
        { OneshotReceiver gone = std::move(rx); }
        EXPECT_FALSE(tx.fire());
    }
}

TEST(UserspaceQueue, QueueNewsWakesASleepingLoop) {
    auto waker = std::make_shared<Waker>(quorvex::rt::executor());
    auto [tx, rx] = make_queue<Item>(4, {.on_send = waker});
    // A poke that came while the loop was busy ends its next sleep at once.
    waker->reset();
    Item v{1};
    ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
    auto start = std::chrono::steady_clock::now();
    block_on(waker->sleep(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // After a reset, a sleep without news lasts its limit; news from another thread ends it.
    waker->reset();
    start = std::chrono::steady_clock::now();
    block_on(waker->sleep(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    std::thread sender([tx]() mutable {
        std::this_thread::sleep_for(30ms);
        Item w{2};
        tx.try_send(w);
    });
    start = std::chrono::steady_clock::now();
    block_on(waker->sleep(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    sender.join();
}

TEST(UserspaceQueue, EitherEndGoingWakesTheLoopAcrossTheQueue) {
    auto waker = std::make_shared<Waker>(quorvex::rt::executor());
    auto slept_briefly = [&] {
        const auto start = std::chrono::steady_clock::now();
        block_on(waker->sleep(10s));
        return std::chrono::steady_clock::now() - start < 5s;
    };
    // The last sender going: the receiving loop is poked and finds the end.
    {
        auto [tx, rx] = make_queue<Item>(4, {.on_send = waker});
        waker->reset();
        tx = Sender<Item>();
        EXPECT_TRUE(slept_briefly());
        Item out;
        EXPECT_EQ(rx.try_receive(out), ReceiveStatus::Closed);
    }
    // The receiver closing: the sending loop is poked and finds the queue closed.
    {
        auto [tx, rx] = make_queue<Item>(4, {.on_receive = waker});
        waker->reset();
        rx.close();
        EXPECT_TRUE(slept_briefly());
        EXPECT_TRUE(tx.is_closed());
    }
}
