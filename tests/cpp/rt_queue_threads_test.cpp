// The bounded queue between tasks on different strands of the multi-threaded runtime, where a
// send or a receive is often resumed on another thread at once (what the userspace tunnel's
// tasks do all the time). Under the sanitizers this is where coroutine frames used after their
// release would show.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "rt/queue.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace quorvex;

namespace {

asio::awaitable<void> produce(rt::Sender<int> tx, int count) {
    for (int i = 0; i < count; ++i) {
        if (!co_await tx.send(i)) co_return;
    }
}

// True when every item came, in order.
asio::awaitable<bool> consume(rt::Receiver<int> rx, int count) {
    int next = 0;
    bool in_order = true;
    while (auto item = co_await rx.receive()) in_order = in_order && *item == next++;
    co_return in_order && next == count;
}

}  // namespace

TEST(RtQueue, ItemsCrossStrandsInOrderWithNothingLost) {
    constexpr int kPairs = 8;
    constexpr int kItems = 2000;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<bool>> results;
        for (int pair = 0; pair < kPairs; ++pair) {
            // A small queue, so that senders often wait for room and receivers for items.
            auto [tx, rx] = rt::make_queue<int>(2);
            auto result = std::make_shared<std::promise<bool>>();
            results.push_back(result->get_future());
            asio::co_spawn(asio::make_strand(rt::executor()), consume(std::move(rx), kItems),
                           [result](std::exception_ptr e, bool ok) {
                               if (e) result->set_exception(e);
                               else result->set_value(ok);
                           });
            asio::co_spawn(asio::make_strand(rt::executor()), produce(std::move(tx), kItems), [](std::exception_ptr) {});
        }
        for (auto& r : results) {
            ASSERT_EQ(r.wait_for(120s), std::future_status::ready);
            EXPECT_TRUE(r.get());
        }
    }
}
