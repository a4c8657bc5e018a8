// Pure parts of the stack loop: the idle sleep, local port choice, non-waiting queue flushes;
// and the stack's own parts: initial sequence numbers, the checksum.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "tunnel/tun/userspace/stack_loop.h"
// The stack's headers go last: they define byte-order macros that clash with the system's
// declarations of the same names.
#include "tcp_isn.h"

using namespace std::chrono_literals;
using namespace quorvex::tunnel::userspace;

TEST(UserspaceStackLoop, IdleSleepLastsUntilTheStacksNextTimerOrAPoke) {
    using us = std::chrono::microseconds;
    const us forever = kIdleSleepLimit;
    struct Case {
        bool connections;
        std::optional<us> delay;
        us sleep;
    };
    const Case cases[] = {
        // Connections: exactly until the stack's next timer, however near or far.
        {true, 0us, 0us},
        {true, 700us, 700us},
        {true, 250000us, 250000us},
        {true, forever + 1s, forever},
        {true, std::nullopt, forever},
        // None: the stack's housekeeping timers wait for the next poke.
        {false, std::nullopt, forever},
        {false, 0us, forever},
        {false, 1000000us, forever},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stack_poll_sleep_duration(c.delay, c.connections), c.sleep)
            << "connections=" << c.connections << " delay=" << (c.delay ? c.delay->count() : -1);
    }
}

TEST(UserspaceStackLoop, RandomLocalPortsStayInTheRangeAndVary) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 16; ++i) {
        std::uint16_t p = random_local_port();
        EXPECT_GE(p, kFirstLocalPort);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(UserspaceStackLoop, LocalPortsCountFrom40000AndWrapPastPortsInUse) {
    std::set<std::uint16_t> in_use;
    auto used = [&](std::uint16_t p) { return in_use.contains(p); };
    std::uint16_t next = kFirstLocalPort;

    // Two connections on a fresh tunnel.
    EXPECT_EQ(choose_local_port(next, used), 40000);
    EXPECT_EQ(choose_local_port(next, used), 40001);
    EXPECT_EQ(next, 40002);

    // Near the top: 65535 is used, then the counter wraps and skips ports still held.
    next = 65534;
    in_use = {65535, 40000, 40001};
    EXPECT_EQ(choose_local_port(next, used), 65534);
    EXPECT_EQ(choose_local_port(next, used), 40002);
    EXPECT_EQ(next, 40003);

    // The last port of the range is handed out and the counter wraps to the first.
    next = 65535;
    in_use.clear();
    EXPECT_EQ(choose_local_port(next, used), 65535);
    EXPECT_EQ(next, 40000);

    // Every port held: nothing, after one full round.
    next = 41234;
    EXPECT_EQ(choose_local_port(next, [](std::uint16_t) { return true; }), std::nullopt);
    std::size_t asked = 0;
    choose_local_port(next, [&](std::uint16_t) { return ++asked, true; });
    EXPECT_EQ(asked, kLocalPortCount);
    EXPECT_EQ(kLocalPortCount, 25536u);
}

TEST(UserspaceStackLoop, FlushChannelQueueMovesWhatFitsAndDiscardsWhenClosed) {
    auto [tx, rx] = quorvex::rt::make_queue<Chunk>(2);
    std::deque<Chunk> fifo{Chunk{1}, Chunk{2}, Chunk{3}};
    EXPECT_TRUE(flush_channel_queue(tx, fifo));
    ASSERT_EQ(fifo.size(), 1u);
    EXPECT_EQ(fifo.front(), Chunk{3});
    EXPECT_FALSE(flush_channel_queue(tx, fifo));  // still full: nothing moved

    Chunk out;
    ASSERT_EQ(rx.try_receive(out), quorvex::rt::ReceiveStatus::Received);
    EXPECT_EQ(out, Chunk{1});
    EXPECT_TRUE(flush_channel_queue(tx, fifo));
    EXPECT_TRUE(fifo.empty());

    fifo = {Chunk{4}, Chunk{5}};
    rx.close();
    EXPECT_FALSE(flush_channel_queue(tx, fifo));
    EXPECT_TRUE(fifo.empty());
}

namespace {

ip_addr_t test_address(std::uint32_t last) {
    ip_addr_t a{};
    ip_2_ip6(&a)->addr[0] = PP_HTONL(0xfd000000u);
    ip_2_ip6(&a)->addr[3] = PP_HTONL(last);
    return a;
}

std::uint32_t distance(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t d = a - b;
    return std::min(d, static_cast<std::uint32_t>(0u - d));
}

// Whether any of `a` is far from its counterpart in `b`: for unrelated numbers all four would
// be near by a 1 in 2^44 chance.
bool any_far(const std::array<std::uint32_t, 4>& a, const std::array<std::uint32_t, 4>& b) {
    constexpr std::uint32_t kFar = 1u << 20;  // 4 s of the 4 µs clock
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (distance(a[i], b[i]) > kFar) return true;
    }
    return false;
}

}  // namespace

TEST(UserspaceTcpIsn, NumbersFollowTheClockPerConnectionAndDifferBetweenConnectionsAndProcesses) {
    const ip_addr_t local = test_address(2);
    const ip_addr_t remote = test_address(1);
    auto numbers = [&](std::uint16_t first_port) {
        std::array<std::uint32_t, 4> n{};
        for (std::size_t i = 0; i < n.size(); ++i) {
            n[i] = quorvex_tcp_isn(&local, static_cast<std::uint16_t>(first_port + i), &remote, 7);
        }
        return n;
    };
    const auto mine = numbers(40000);
    // The same connections a moment later: only the clock has moved.
    EXPECT_FALSE(any_far(numbers(40000), mine));
    // Other local ports: unrelated numbers.
    EXPECT_TRUE(any_far(numbers(40004), mine));

    // A forked child (and any other process) numbers the same connections afresh.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto theirs = numbers(40000);
        _exit(::write(fds[1], theirs.data(), sizeof theirs) == sizeof theirs ? 0 : 1);
    }
    ::close(fds[1]);
    std::array<std::uint32_t, 4> theirs{};
    const ssize_t got = ::read(fds[0], theirs.data(), sizeof theirs);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof theirs));
    EXPECT_TRUE(any_far(theirs, numbers(40000)));
}

TEST(UserspaceChecksum, EqualsTheInternetChecksumForEveryLengthAndAlignment) {
    // The definition, two bytes at a time, paired from the first byte as read in host order.
    auto reference = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < n; i += 2) {
            std::uint8_t pair[2] = {p[i], i + 1 < n ? p[i + 1] : std::uint8_t{0}};
            std::uint16_t word;
            std::memcpy(&word, pair, 2);
            sum += word;
            sum = (sum & 0xffffu) + (sum >> 16);
        }
        return static_cast<std::uint16_t>(sum);
    };
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(70000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // All 0xff bytes carry at every step.
    std::vector<std::uint8_t> ones(4096, 0xff);
    for (const auto* buffer : {&data, &ones}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1499, 1500, 4000}) {
                const std::uint8_t* p = buffer->data() + offset;
                EXPECT_EQ(quorvex_chksum(p, static_cast<int>(length)), reference(p, length))
                    << "offset " << offset << ", length " << length;
            }
        }
    }
    EXPECT_EQ(quorvex_chksum(data.data() + 3, 65535), reference(data.data() + 3, 65535));
}
