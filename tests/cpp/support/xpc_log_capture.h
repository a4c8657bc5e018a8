/*
 * Installs a static sink at Trace level. The sink adds each event to one vector shared by the
 * whole process, under a shared mutex. Construction clears earlier events and destruction disables
 * logging, so captures that are alive together share a single list.
 */
#pragma once
// Captures log events of the core's facade for the lifetime of the object.
#include <mutex>
#include <string>
#include <vector>

#include "rt/log.h"

namespace quorvex::test_support {

class LogCapture {
public:
    struct Event {
        log::Level level;
        std::string target;
        std::string message;
    };

    LogCapture() {
        std::lock_guard lock(mutex());
        events().clear();
        log::set_sink(&sink, log::Level::Trace);
    }
    ~LogCapture() { log::disable(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Copies the list under the lock, so contains() scans the copy without holding it.
    std::vector<Event> snapshot() const {
        std::lock_guard lock(mutex());
        return events();
    }
    bool contains(log::Level level, std::string_view target, std::string_view message) const {
        for (const auto& e : snapshot()) {
            if (e.level == level && e.target == target && e.message == message) return true;
        }
        return false;
    }

private:
    // This is static so it can be passed as a plain function pointer. The fields are dropped.
    static void sink(log::Level level, std::string_view target, std::string_view message, std::span<const log::Field>) {
        std::lock_guard lock(mutex());
        events().push_back(Event{level, std::string(target), std::string(message)});
    }
    // Function-local statics are created on first use.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Event>& events() {
        static std::vector<Event> e;
        return e;
    }
};

}  // namespace quorvex::test_support
