/*
 * Starts the simulator as a child process that gets its JSON configuration on the command line.
 * The constructor connects the child's standard input and output to two pipes, then waits for a
 * line of the form "READY <json>" on the child's output. That JSON becomes info(), which
 * endpoint() and device() read with at(), so a missing key throws. stop() can be called more than
 * once because it resets each handle to -1. Each of its two polling waits lasts at most 150 × 100
 * ms, about 15 s, before the next signal.
 */
#pragma once
// Runs the simulated device (python -m quorvex_sim) as a child process for integration tests.
// The child stops when its standard input closes; the destructor closes it and waits, then asks
// with SIGTERM, and kills the child only if that does not end it either.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The parent's environment is copied entry by entry for the child.
extern char** environ;

namespace quorvex::test_support {

inline std::filesystem::path source_python_dir() {
    // Four parent_path steps lead from the support directory up through cpp and tests to the
    // directory above, whose python folder holds the simulator package; this relies on __FILE__
    // carrying the header's full path.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "python";
}

// True when the process may create network namespaces and TUN devices.
inline bool have_net_admin() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

class SimProcess {
public:
    // `config` is the simulator's JSON configuration; throws when it does not come up.
    explicit SimProcess(const nlohmann::json& config, std::chrono::seconds ready_limit = std::chrono::seconds(60)) {
        int in_pipe[2], out_pipe[2];
        // With close-on-exec, the child keeps only the descriptors made by dup2 onto 0 and 1,
        // since a dup2 target does not inherit the flag.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // QUORVEX_PYTHON picks the interpreter; otherwise posix_spawnp looks up python3 in PATH.
        const char* py = std::getenv("QUORVEX_PYTHON");
        std::string python = py ? py : "python3";
        std::string text = config.dump();
        std::vector<std::string> args = {python, "-m", "quorvex_sim", "--config-json", text};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store;
        // Any inherited PYTHONPATH is dropped and replaced below, so quorvex_sim is imported from
        // the source tree.
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).starts_with("PYTHONPATH=")) continue;
            env_store.emplace_back(*e);
        }
        env_store.push_back("PYTHONPATH=" + source_python_dir().string());
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawnp returns an error number instead of setting errno; zero means the child
        // started.
        int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's pipe ends so that closing stdin_fd_ gives the child end of
        // input, and a read on stdout_fd_ returns 0 once the child is gone.
        close(in_pipe[0]);
        close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        stdout_fd_ = out_pipe[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the simulator");
        }
        // The text after the six-character "READY " prefix is parsed as JSON.
        auto line = read_line(ready_limit);
        if (!line || !line->starts_with("READY ")) {
            // A constructor that throws never runs the destructor, so the child is stopped here.
            stop();
            throw std::runtime_error("simulator did not become ready: " + line.value_or("<no output>"));
        }
        info_ = nlohmann::json::parse(line->substr(6));
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    const nlohmann::json& info() const { return info_; }
    std::string endpoint() const { return info_.at("socket").get<std::string>(); }
    const nlohmann::json& device(std::size_t i = 0) const { return info_.at("devices").at(i); }

    // Points this process's usbmuxd client at the simulator.
    void use_as_usbmuxd() const { setenv("USBMUXD_SOCKET_ADDRESS", endpoint().c_str(), 1); }

    void stop() {
        if (stdin_fd_ >= 0) {
            close(stdin_fd_);
            stdin_fd_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            // Reaping with WNOHANG lets the child exit on its own after its input closes.
            for (int i = 0; i < 150; ++i) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // SIGTERM still runs the simulator's clean-up; SIGKILL would leave its namespaces.
            if (pid_ > 0) kill(pid_, SIGTERM);
            for (int i = 0; i < 150 && pid_ > 0; ++i) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
                else std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                // After SIGKILL, a blocking waitpid reaps the child, so no zombie is left behind.
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
        }
    }

private:
    std::optional<std::string> read_line(std::chrono::seconds limit) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Non-blocking reads let the loop check the deadline; when no byte is ready the read
        // fails, and the loop sleeps 10 ms.
        fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            char c;
            // Reading one byte at a time consumes nothing past the newline.
            ssize_t n = ::read(stdout_fd_, &c, 1);
            if (n == 1) {
                if (c == '\n') return line;
                line.push_back(c);
            } else if (n == 0) {
                // A read of 0 means the child closed its output without a full line.
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return std::nullopt;
    }

    // -1 means there is no child left to wait for.
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    nlohmann::json info_;
};

}  // namespace quorvex::test_support
