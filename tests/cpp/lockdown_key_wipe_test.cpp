// Nothing of a pair record's private key may survive in memory once the record is released,
// also when parsing fails half-way. The key is made by a separate Python process, which
// hands over only masked copies, so that this process never holds the key in clear except
// where the code under test puts it. The test then scans every writable anonymous mapping of
// the process (heap, thread arenas, stacks; freed chunks included) through /proc/self/mem.
// (Key parsing inside the TLS library is not covered: OpenSSL 3.0 frees its own copy of the
// key's DER without clearing it.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lockdown/pair_record.h"

extern char** environ;

using namespace quorvex;

namespace {

constexpr std::uint8_t kMask = 0x5A;
constexpr std::size_t kScanChunk = 1 << 20;
// Larger mappings are reservations (sanitizer shadow memory), not data.
constexpr std::size_t kMaxScannedMapping = std::size_t{1} << 30;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's low shadow on x86-64: poisoning marks, not data, and slow to read.
constexpr std::uintptr_t kAsanLowShadowBegin = 0x7fff7000;
constexpr std::uintptr_t kAsanLowShadowEnd = 0x8fff7000;
#endif

const char* const kMaker = R"PY(
import base64, json, plistlib, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

host_key = ec.generate_private_key(ec.SECP256R1())
cert = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
pem = host_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
der = host_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
scalar = host_key.private_numbers().private_value.to_bytes(32, "big")
out = sys.argv[1]
for form in ("xml-data", "xml-string", "binary", "no-host-id"):
    text = form == "xml-string"
    record = {"DeviceCertificate": cert, "HostCertificate": cert,
              "HostPrivateKey": pem.decode() if text else pem, "RootCertificate": cert,
              "HostID": "H", "SystemBUID": "B"}
    if form == "no-host-id":
        del record["HostID"]
    fmt = plistlib.FMT_BINARY if form == "binary" else plistlib.FMT_XML
    with open(f"{out}/{form}.plist", "wb") as f:
        f.write(plistlib.dumps(record, fmt=fmt))
def inner_base64(data, start, end):
    """The base64 characters of `data` that depend on bytes [start, end) only."""
    first, last = -(-start // 3), end // 3
    return base64.b64encode(data).decode()[4 * first:4 * last]

# Only the secret scalar counts: the rest of the key (algorithm, public point) is public.
assert der[36:68] == scalar
secret_text = inner_base64(der, 36, 68)
pem_text = pem.decode()
pieces = [p for p in (secret_text[i:i + 16] for i in range(0, len(secret_text) - 15, 4)) if p in pem_text]
needles = {"scalar": scalar, "scalar_le": scalar[::-1]}
for i, piece in enumerate(pieces):
    at = pem_text.index(piece)
    needles[f"pem:{i}"] = piece.encode()
    needles[f"base64:{i}"] = inner_base64(pem, at, at + len(piece)).encode()
mask = lambda b: bytes(x ^ 0x5A for x in b).hex()
print(json.dumps({"pem": mask(pem), "needles": {k: mask(v) for k, v in needles.items() if len(v) >= 12}}))
)PY";

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Runs the key maker; its standard output (masked key forms) or nothing when it cannot run.
std::optional<std::string> make_records(const std::filesystem::path& dir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* py = std::getenv("QUORVEX_PYTHON");
    std::string python = py ? py : "python3";
    std::string code = kMaker, dir_text = dir.string(), dash_c = "-c";
    std::vector<char*> argv = {python.data(), dash_c.data(), code.data(), dir_text.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Masked needles: the secret scalar in both byte orders, and the parts of the PEM text (and of
// its base64 form, as an XML data value holds it) that encode nothing but the scalar. Masked copies never match clear memory by
// accident, and the scan unmasks nothing: it masks what it reads instead.
struct Needles {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> items;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, _] : items) out.push_back(name);
        return out;
    }
    std::size_t longest() const {
        std::size_t n = 0;
        for (const auto& [_, bytes] : items) n = std::max(n, bytes.size());
        return n;
    }
};

// Names of the needles found in the process's writable anonymous memory.
std::vector<std::string> scan_memory(const Needles& needles) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode >> path;
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            if (!path.empty() && path.front() != '[') continue;
            if (path == "[vvar]" || path == "[vsyscall]") continue;
            const auto dash = range.find('-');
            const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
            if (end - start > kMaxScannedMapping) continue;
#if defined(__SANITIZE_ADDRESS__)
            if (start < kAsanLowShadowEnd && end > kAsanLowShadowBegin) continue;
#endif
            regions.emplace_back(start, end);
        }
    }
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {"<cannot open /proc/self/mem>"};
    const std::size_t overlap = needles.longest();
    std::vector<std::uint8_t> chunk(kScanChunk + overlap);
    std::vector<std::string> found;
    for (auto [start, end] : regions) {
        for (std::uintptr_t at = start; at < end; at += kScanChunk) {
            const std::size_t want = std::min<std::uintptr_t>(end - at, kScanChunk + overlap);
            const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) continue;
            for (ssize_t i = 0; i < got; ++i) chunk[static_cast<std::size_t>(i)] ^= kMask;
            for (const auto& [name, bytes] : needles.items) {
                if (memmem(chunk.data(), static_cast<std::size_t>(got), bytes.data(), bytes.size()) &&
                    std::find(found.begin(), found.end(), name) == found.end()) {
                    found.push_back(name);
                }
            }
            std::memset(chunk.data(), 0, chunk.size());
        }
    }
    close(mem);
    return found;
}

bool any_starts_with(const std::vector<std::string>& names, std::string_view prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

}  // namespace

TEST(PairRecordKeyWipe, NoCopyOfTheKeySurvivesRelease) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-wipe-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(pattern.data());
    auto made = make_records(dir);
    if (!made) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "needs python3 with the cryptography package";
    }
    auto masked = nlohmann::json::parse(*made);
    made->assign(made->size(), '\0');
    const auto pem = from_hex(masked.at("pem").get<std::string>());
    Needles needles;
    for (const auto& [name, hex] : masked.at("needles").items()) needles.items.emplace_back(name, from_hex(hex));
    ASSERT_TRUE(any_starts_with(needles.names(), "pem:"));

    {
        std::vector<lockdown::PairRecord> records;
        for (const char* form : {"xml-data", "xml-string", "binary"}) {
            SCOPED_TRACE(form);
            auto loaded = lockdown::PairRecord::load_from_path(dir / (std::string(form) + ".plist"), "U");
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            auto key = loaded->host_private_key.bytes();
            ASSERT_EQ(key.size(), pem.size());
            for (std::size_t i = 0; i < key.size(); ++i) ASSERT_EQ(key[i] ^ kMask, pem[i]) << "at " << i;
            records.push_back(std::move(*loaded));
        }
        EXPECT_TRUE(any_starts_with(scan_memory(needles), "pem:")) << "the live key is not seen";
    }
    {
        const auto left = scan_memory(needles);
        EXPECT_TRUE(left.empty()) << "key material left in memory: " << testing::PrintToString(left);
    }

    // A parse that fails after the key was taken wipes it too.
    auto broken = lockdown::PairRecord::load_from_path(dir / "no-host-id.plist", "U");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "failed to parse pair record: missing field `HostID`");
    const auto left = scan_memory(needles);
    EXPECT_TRUE(left.empty()) << "key material left in memory: " << testing::PrintToString(left);

    // Last, as it leaves a copy behind on purpose: the scan does see freed memory.
    {
        std::ifstream in(dir / "xml-string.plist", std::ios::binary);
        std::vector<char> careless((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(careless.empty());
    }
    auto control = scan_memory(needles);
    EXPECT_TRUE(any_starts_with(control, "pem:")) << "the scan does not see freed memory";

    std::filesystem::remove_all(dir);
}
