#pragma once
// What a tunnel has carried, for an operator to watch. The tasks that do the work count as they
// go (one relaxed add per stream write or read, never per byte); anyone reads at any time. Each
// counter is exact; a set of them read together is not one instant.
#include <atomic>
#include <cstdint>

namespace quorvex::tunnel {

struct TunnelStats {
    // IPv6 packet bytes written to and read from the device's stream.
    std::atomic<std::uint64_t> bytes_to_device{0};
    std::atomic<std::uint64_t> bytes_from_device{0};
    // Local proxy connections holding a place now, given one since the start, and turned away
    // (no place left, or not a user the proxy serves). Zero in kernel mode.
    std::atomic<std::uint64_t> connections_open{0};
    std::atomic<std::uint64_t> connections_total{0};
    std::atomic<std::uint64_t> connections_refused{0};

    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    static std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    }
};

}  // namespace quorvex::tunnel
