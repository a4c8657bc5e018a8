#include "rt/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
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

// All leaked on purpose: worker threads outlive static destruction at process exit, and a
// forked child must not run the parent's destructors (their locks may be held by threads
// that do not exist in the child).
std::atomic<Runtime*> g_runtime{nullptr};
std::mutex* g_create_mutex = new std::mutex;
bool g_fork_handler_installed = false;  // guarded by g_create_mutex
std::atomic<std::uint64_t> g_generation{0};

void forget_runtime_in_child() {
    // Only the forking thread exists here. The parent's io_context may have been mid-operation
    // on another thread, with its locks held for ever in this copy: never touch it again.
    g_runtime.store(nullptr, std::memory_order_relaxed);
    g_create_mutex = new std::mutex;
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

Runtime& runtime() {
    if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
    std::lock_guard lock(*g_create_mutex);
    Runtime* r = g_runtime.load(std::memory_order_relaxed);
    if (r == nullptr) {
        if (!g_fork_handler_installed) {
            pthread_atfork(nullptr, nullptr, forget_runtime_in_child);
            g_fork_handler_installed = true;
        }
        r = new Runtime();
        g_runtime.store(r, std::memory_order_release);
    }
    return *r;
}

}  // namespace

asio::io_context& context() { return runtime().io; }
std::size_t worker_count() { return runtime().workers; }
std::uint64_t process_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace quorvex::rt
