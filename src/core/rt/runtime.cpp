#include "rt/runtime.h"

#include <sched.h>

#include <mutex>
#include <thread>

namespace quorvex::rt {

namespace {

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::size_t workers = available_cpus();

    Runtime() {
        for (std::size_t i = 0; i < workers; ++i) {
            std::thread([this] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        // A handler that throws must not take a worker down with it.
                    }
                }
            }).detach();
        }
    }
};

Runtime* g_runtime = nullptr;
std::once_flag g_once;

Runtime& runtime() {
    // Leaked on purpose: worker threads outlive static destruction at process exit.
    std::call_once(g_once, [] { g_runtime = new Runtime(); });
    return *g_runtime;
}

}  // namespace

asio::io_context& context() { return runtime().io; }
std::size_t worker_count() { return runtime().workers; }

}  // namespace quorvex::rt
