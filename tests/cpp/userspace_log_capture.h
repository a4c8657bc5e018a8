/*
 * Gathers log messages into one process-wide vector guarded by a static mutex. The constructor
 * clears it and installs `sink` at the chosen level, and the destructor calls `log::disable()`.
 * Every instance shares that one store, so a new instance erases what an earlier one gathered.
 */
#pragma once
// Collects the core's log events for the userspace tunnel tests while it is alive.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/log.h"

namespace quorvex::test_support {

class UserspaceLogs {
public:
    explicit UserspaceLogs(log::Level level = log::Level::Debug) {
        std::lock_guard lock(mutex());
        lines().clear();
        log::set_sink(&UserspaceLogs::sink, level);
    }
    UserspaceLogs(const UserspaceLogs&) = delete;
    ~UserspaceLogs() { log::disable(); }

    // Messages containing `text` so far.
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex());
        // Counts matching lines, not occurrences: a line that contains `text` twice still adds
        // one.
        return static_cast<std::size_t>(std::count_if(lines().begin(), lines().end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Waits until a message containing `text` has been seen.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms until the limit passes. With a zero limit the loop never runs, so it
        // returns false without checking.
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(text) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    // Keeps only the message text. The level, the second view and the fields are dropped.
    static void sink(log::Level, std::string_view, std::string_view message, std::span<const log::Field>) {
        std::lock_guard lock(mutex());
        lines().emplace_back(message);
    }
};

}  // namespace quorvex::test_support
