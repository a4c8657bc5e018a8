/*
 * Spawns the simulated endpoint with posix_spawnp, with one pipe feeding its stdin and another
 * carrying its stdout back, and blocks in the constructor until the child prints its port or 20
 * seconds pass. port() stays empty when the pipes, the spawn or the READY wait fail, so a test
 * checks it before connecting. Destruction closes the child's stdin, sends SIGTERM, and polls for
 * up to 3 seconds before escalating to SIGKILL, so a spawned child is reaped however the test
 * ends. Copying is deleted because two objects would signal and reap the same pid.
 */
#pragma once
// Runs the simulated RSD endpoint (python -m quorvex_sim.rsd) as a child process for one test:
// waits for its "READY <port>" line, and terminates and reaps it when the object goes away,
// whichever way the test ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvex::test_support {

class SimRsdPeer {
public:
    // The repository's python/ directory, found from this header's own path.
    static std::string python_dir() {
        std::string here = __FILE__;
        // rfind takes the last match, so a checkout whose own path happens to contain this segment
        // still resolves to the root that holds this header.
        auto cut = here.rfind("/tests/cpp/support/");
        return here.substr(0, cut) + "/python";
    }

    // Whether python3 with the h2 package is available to run the peer at all.
    static bool available() { return std::system("python3 -c 'import h2, hyperframe' >/dev/null 2>&1") == 0; }

    explicit SimRsdPeer(const std::string& behaviour, std::vector<std::string> extra = {}) {
        int out[2], in[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below place
        // copies on fds 0 and 1, and dup2 copies do not carry the flag.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Port 0 lets the peer pick a free port, which it then reports on its READY line.
        std::vector<std::string> args = {"python3", "-m", "quorvex_sim.rsd", "--host", "127.0.0.1",
                                         "--port", "0", "--behaviour", behaviour};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // PYTHONPATH is replaced rather than extended: the inherited entry is filtered out below,
        // so the package is imported from this repository's python/ directory.
        std::vector<std::string> env_store = {"PYTHONPATH=" + python_dir(), "PYTHONDONTWRITEBYTECODE=1"};
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("PYTHONPATH=")) env_store.emplace_back(v);
        }
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        // On spawn failure pid_ goes back to -1 so the destructor neither signals nor waits; the
        // pipe ends are still kept below and closed there.
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends so that a read on stdout_fd_ sees end of file once the
        // child exits, instead of waiting on the parent's own write end.
        close(out[1]);
        close(in[0]);
        stdout_fd_ = out[0];
        stdin_fd_ = in[1];
        if (pid_ > 0) port_ = wait_ready(std::chrono::seconds(20));
    }

    ~SimRsdPeer() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // The blocking waitpid after SIGKILL cannot wait forever, since SIGKILL cannot be
            // caught or ignored.
            if (!reaped_within(std::chrono::seconds(3))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_fd_ >= 0) close(stdout_fd_);
    }

    SimRsdPeer(const SimRsdPeer&) = delete;
    SimRsdPeer& operator=(const SimRsdPeer&) = delete;

    // The listening port, once the peer said READY.
    std::optional<unsigned short> port() const { return port_; }

private:
    // Reads one byte at a time so nothing after the READY line is consumed, and polls in 100 ms
    // slices so the deadline is checked even while the child is silent. Lines without the prefix
    // are dropped. End of file, a read error or the deadline all give an empty result. Example:
    // "READY 41234\n" yields 41234, from stoi on the text after the six-character prefix.
    std::optional<unsigned short> wait_ready(std::chrono::seconds limit) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(stdout_fd_, &c, 1) != 1) return std::nullopt;
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.starts_with("READY ")) return static_cast<unsigned short>(std::stoi(line.substr(6)));
            line.clear();
        }
        return std::nullopt;
    }

    // Non-blocking waitpid every 10 ms; true once the child has been reaped, so the caller only
    // escalates to SIGKILL when the child has not exited within limit.
    bool reaped_within(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    std::optional<unsigned short> port_;
};

}  // namespace quorvex::test_support
