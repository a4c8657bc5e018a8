// A deterministic random-mutation driver for targets written for libFuzzer's interface, for
// machines without clang. Starts from the target's seeds, mutates inputs (bit flips, byte
// changes, interesting values, insertions, deletions, splices), and keeps a small pool of
// recent inputs to mutate further. An input that crashes is written to crash-<target>.bin.
//
//   driver [--seconds N] [--seed S] [--max-len L]      fuzz
//   driver FILE...                                    replay inputs
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

// The input being run is kept in a global so that the sanitizer death callback and the signal
// handler, which take no arguments, can write out exactly what was being tested when the process
// died.
std::vector<std::uint8_t> g_current;
// This points at a string literal or at an argv entry set by --crash-file, and both stay valid for
// the whole run.
const char* g_crash_file = "crash.bin";

// Writes the raw bytes of g_current and nothing more. If the file cannot be opened it returns
// quietly. The note goes out through write() on descriptor 2 rather than through stdio.
void dump_current() {
    FILE* f = std::fopen(g_crash_file, "wb");
    if (f == nullptr) return;
    std::fwrite(g_current.data(), 1, g_current.size(), f);
    std::fclose(f);
    const char note[] = "fuzz: crashing input written\n";
    (void)!write(2, note, sizeof note - 1);
}

// After dumping the input, it restores the default action and raises the same signal again, so the
// process still dies by that signal and its exit status shows it.
void on_signal(int sig) {
    dump_current();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every choice comes from rng_, so the same seed and the same inputs give the same sequence of
// mutations.
class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    // The input is taken by value and edited in place. It gets 1 to 8 steps: for example, pick(8)
    // returning 3 gives 4 steps. It is then cut to max_len_, because insertions and splices can
    // grow it.
    std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, const std::vector<std::uint8_t>& other) {
        int rounds = 1 + static_cast<int>(pick(8));
        for (int r = 0; r < rounds; ++r) step(in, other);
        if (in.size() > max_len_) in.resize(max_len_);
        return in;
    }

private:
    // Draws uniformly from 0 to n-1. For n of 0 it returns 0 without drawing.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void step(std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& other) {
        static const std::uint32_t kInteresting[] = {0,          1,          3,          4,          8,
                                                     24,         0x7F,       0x80,       0xFF,       0x100,
                                                     0x3FFF,     0x4000,     0x4001,     0xFFFF,     0x10000,
                                                     0x10001,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x1000,
                                                     0xE000,     0xF000,     0x1A000,    0x29B00B92, 0x42133742,
                                                     0x00100001, 0x00300000, 0x800000,   0x4000000};
        // There are eight cases, and 7 falls to the default, which truncates.
        switch (pick(8)) {
            case 0:
                if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:
                if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(pick(256));
                break;
            case 2: {  // an interesting 32-bit value, either byte order
                if (in.size() < 4) break;
                std::uint32_t v = kInteresting[pick(std::size(kInteresting))];
                // at stays at or below size-4 so all four bytes fit. With 4 bytes, at is always 0.
                std::size_t at = pick(in.size() - 3);
                bool big = pick(2) == 0;
                // Big-endian writes the high byte first: 0x100 becomes 00 00 01 00, and
                // little-endian gives 00 01 00 00.
                for (int i = 0; i < 4; ++i) in[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? 3 - i : i)));
                break;
            }
            case 3: {  // insert random bytes
                std::size_t n = 1 + pick(16);
                // at may equal size, so the bytes can also be appended at the end.
                std::size_t at = pick(in.size() + 1);
                for (std::size_t i = 0; i < n; ++i) in.insert(in.begin() + at, static_cast<std::uint8_t>(pick(256)));
                break;
            }
            case 4: {  // delete a range
                if (in.empty()) break;
                std::size_t at = pick(in.size());
                // n runs from 1 to min(32, size-at), so the range stays inside the vector. With
                // size 10 and at 9, n is 1.
                std::size_t n = 1 + pick(std::min<std::size_t>(32, in.size() - at));
                in.erase(in.begin() + at, in.begin() + at + n);
                break;
            }
            case 5: {  // duplicate a range
                if (in.empty()) break;
                std::size_t at = pick(in.size());
                std::size_t n = 1 + pick(std::min<std::size_t>(64, in.size() - at));
                // The range is copied out first because inserting a vector's own elements into
                // itself would use invalidated iterators.
                std::vector<std::uint8_t> copy(in.begin() + at, in.begin() + at + n);
                in.insert(in.begin() + pick(in.size() + 1), copy.begin(), copy.end());
                break;
            }
            case 6: {  // splice with another input
                if (other.empty()) break;
                std::size_t from = pick(other.size());
                // n runs from 1 to the bytes left after from, so the splice never reads past the
                // end of other.
                std::size_t n = 1 + pick(other.size() - from);
                std::size_t at = pick(in.size() + 1);
                in.insert(in.begin() + at, other.begin() + from, other.begin() + from + n);
                break;
            }
            default:  // truncate
                // pick(size) is below size, so at least one byte goes, and the input may become
                // empty.
                if (!in.empty()) in.resize(pick(in.size()));
                break;
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
};

// A file that cannot be opened reads as an empty input.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::uint64_t seed = 1;
    std::size_t max_len = 70000;
    std::vector<const char*> files;
    // A flag missing its value, or any unknown argument, is taken as a file to replay. stod and
    // stoull throw on text that is not a number.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
        else if (a == "--max-len" && i + 1 < argc) max_len = std::stoul(argv[++i]);
        else if (a == "--crash-file" && i + 1 < argc) g_crash_file = argv[++i];
        else files.push_back(argv[i]);
    }
    // Both sanitizer reports and fatal signals write the current input before the process exits.
    __sanitizer_set_death_callback(dump_current);
    for (int sig : {SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS}) signal(sig, on_signal);

    // Given any files, each one runs once with no mutation and the driver exits.
    if (!files.empty()) {
        for (const char* path : files) {
            g_current = read_file(path);
            LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
            std::cout << "replayed " << path << " (" << g_current.size() << " bytes)\n";
        }
        return 0;
    }

    std::vector<std::vector<std::uint8_t>> pool = fuzz_seeds();
    const std::size_t seeds = pool.size();
    constexpr std::size_t kPoolSize = 256;
    Mutator mutator(seed, max_len);
    std::mt19937_64 choose(seed ^ 0x9E3779B97F4A7C15ull);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    // Each seed runs once, unmutated, before any mutation starts.
    for (const auto& s : pool) {
        g_current = s;
        LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
        ++runs;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is checked only once every 64 runs, so fuzzing can run up to 63 inputs past
        // the deadline.
        for (int batch = 0; batch < 64; ++batch) {
            const auto& base = pool[choose() % pool.size()];
            const auto& other = pool[choose() % pool.size()];
            g_current = mutator.mutate(base, other);
            LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
            ++runs;
            // Keep seeds forever; recent inputs rotate through the rest of the pool.
            if (pool.size() < seeds + kPoolSize) pool.push_back(g_current);
            else pool[seeds + choose() % kPoolSize] = g_current;
        }
    }
    // This is reached only when no input crashed, since a crash ends the process inside a run.
    std::cout << "fuzz: " << runs << " runs, no crash (seed " << seed << ")\n";
    return 0;
}
