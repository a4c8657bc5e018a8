// The lockdown road to CoreDeviceProxy against the simulated device: pair record on disk,
// lockdown session over TLS, StartService, and the ProxyStream (plain or TLS) to a stand-in
// service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "device/load_pair_record.h"
#include "device/lockdown_transport.h"
#include "rt/asio_compat.h"
#include "rt/block_on.h"
#include "rt/log.h"
#include "support/sim_process.h"

using namespace quorvex;
using quorvex::device::ProxyStream;
using quorvex::test_support::SimProcess;

namespace {

using SharedRecord = std::shared_ptr<const lockdown::PairRecord>;

// Skips instead of failing when the test is not running as root, since the simulation writes pair
// records under the system lockdown directory.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "writing pair records to /var/lib/lockdown needs root"

// Builds the mux device from the simulator's JSON description of one device; the last field is
// always zero here.
mux::MuxDevice device_of(const nlohmann::json& d) {
    return mux::MuxDevice{d.at("udid").get<std::string>(), d.at("connection_type").get<std::string>(),
                          d.at("device_id").get<std::uint32_t>(), 0};
}

struct LogEvent {
    log::Level level;
    std::string target;
    std::string message;
};
// The log sink and LogCapture share this vector, and every access to it takes g_log_mutex.
std::mutex g_log_mutex;
std::vector<LogEvent> g_log;

// Installed as the log sink; structured fields are dropped and only level, target and message are
// kept.
void capture(log::Level level, std::string_view target, std::string_view message, std::span<const log::Field>) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back({level, std::string(target), std::string(message)});
}

class LogCapture {
public:
    // Clears earlier events before installing the sink at Trace, so every level is recorded and
    // each capture starts empty.
    LogCapture() {
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
        log::set_sink(capture, log::Level::Trace);
    }
    // Turns logging off entirely; it does not restore any earlier sink.
    ~LogCapture() { log::disable(); }
    // Returns the messages for a single target in the order they were logged.
    std::vector<std::string> messages(std::string_view target) const {
        std::lock_guard lock(g_log_mutex);
        std::vector<std::string> out;
        for (const auto& e : g_log) {
            if (e.target == target) out.push_back(e.message);
        }
        return out;
    }
};

// Sends `total` bytes and reads them back, the writer and the reader running at the same time
// on one strand, as the tunnel's tasks do.
asio::awaitable<Result<void, IoError>> echo_through(ServiceStreamTrait& stream, std::size_t total) {
    std::vector<std::uint8_t> sent(total);
    // i * 131 alone repeats every 256 bytes; XOR with i >> 9 changes the pattern every 512 bytes,
    // so a block delivered in the wrong place is unlikely to compare equal.
    for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    std::vector<std::uint8_t> received(total);
    // Each coroutine records its own outcome; both start as success and are checked only after
    // both have finished.
    Result<void, IoError> wrote{}, read{};
    // Both coroutines run on one strand, so their steps interleave but never run at the same
    // instant, while the write and the read still overlap in time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto writer = [&]() -> asio::awaitable<void> {
        Bytes rest(sent);
        // For the 1 MiB echo the first write offers 7000 + 1048576 % 5000 = 10576 bytes; each
        // later piece is between 7000 and 11999 bytes, or whatever is left.
        while (!rest.empty()) {
            // Uneven pieces, so that writes and reads do not line up with records.
            auto n = co_await stream.write(rest.first(std::min<std::size_t>(rest.size(), 7000 + rest.size() % 5000)));
            if (!n) {
                wrote = fail(n.error());
                co_return;
            }
            // Advances only by what the stream accepted, so a short write is continued on the next
            // pass.
            rest = rest.subspan(*n);
        }
        // Flushes after the last write so that any bytes the stream still buffers are sent before
        // the reader waits for them.
        auto flushed = co_await stream.flush();
        if (!flushed) wrote = fail(flushed.error());
    };
    // read_exact fills all of received or reports an error, such as an early end of file.
    auto reader = [&]() -> asio::awaitable<void> { read = co_await read_exact(stream, received); };
    // wait_for_all waits for both coroutines to finish before the outcomes are examined.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, writer(), rt::deferred),
                                                     asio::co_spawn(strand, reader(), rt::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // A writer error is reported first, then a reader error, then a content mismatch.
    if (!wrote) co_return fail(wrote.error());
    if (!read) co_return fail(read.error());
    if (received != sent) co_return fail(IoError::with(IoKind::InvalidData, "echoed bytes differ"));
    co_return Result<void, IoError>{};
}

struct Observed {
    ProxyStream::Variant variant;
    std::string strategy;
    bool userspace;
    std::string echo;  // empty when the echo worked
};

// Stands in for tunnel activation: shows what it was handed and pushes bytes through the stream.
asio::awaitable<Result<Observed, CoreError>> echo_activation(ProxyStream stream, mux::MuxDevice, std::string_view strategy,
                                                             SharedRecord, bool userspace) {
    // Pushes 1 MiB through the stream both ways and returns what the activation was handed, so the
    // test can check the variant, strategy and userspace flag.
    auto echoed = co_await echo_through(stream, 1 << 20);
    co_return Observed{stream.variant(), std::string(strategy), userspace, echoed ? "" : echoed.error().message};
}

// Loads the pair record for the device's UDID first and returns its error unchanged; otherwise it
// runs the whole connection to completion with userspace set to true and echo_activation as the
// activation.
Result<Observed, CoreError> connect_echo(const nlohmann::json& d) {
    auto record = device::load_pair_record(d.at("udid").get<std::string>());
    if (!record) return fail(record.error());
    return rt::block_on(device::connect_via_lockdown_transport(device_of(d), d.at("device_id").get<std::uint32_t>(),
                                                               true, std::move(*record), echo_activation));
}

constexpr const char* kProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";

// Gives the device only the proxy service, served by the simulator's "echo" handler, nested under
// "lockdown" as the simulator config expects.
nlohmann::json echo_device(nlohmann::json lockdown) {
    lockdown["services"] = {{kProxyService, "echo"}};
    return {{"lockdown", lockdown}};
}

}  // namespace

TEST(LockdownTransport, ReachesCoreDeviceProxyPlainOrTlsAndBytesEchoThroughIt) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        nlohmann::json lockdown;
        ProxyStream::Variant variant;
        const char* ssl_text;
    } cases[] = {
        {"plain, EnableServiceSSL false", {{"service_ssl", false}}, ProxyStream::Variant::Plain, "false"},
        {"plain, EnableServiceSSL absent", {{"service_ssl", nullptr}}, ProxyStream::Variant::Plain, "false"},
        {"TLS 1.3", {{"service_ssl", true}}, ProxyStream::Variant::Tls, "true"},
        {"TLS 1.2", {{"service_ssl", true}, {"tls_max_version", "1.2"}}, ProxyStream::Variant::Tls, "true"},
        {"EC keys, SEC1 host key",
         {{"service_ssl", true}, {"pair_record", {{"key_type", "ec"}, {"host_key_format", "sec1"}}}},
         ProxyStream::Variant::Tls, "true"},
        {"PKCS#8 host key, binary record, certificates as strings",
         {{"service_ssl", true},
          {"pair_record", {{"host_key_format", "pkcs8"}, {"format", "binary"}, {"certificates_as_strings", true}}}},
         ProxyStream::Variant::Tls, "true"},
    };
    // All cases share one simulator, and device i in its config belongs to cases[i].
    nlohmann::json config = {{"devices", nlohmann::json::array()}};
    for (const auto& c : cases) config["devices"].push_back(echo_device(c.lockdown));
    SimProcess sim(config);
    sim.use_as_usbmuxd();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A fresh capture for each case, so only this connection's messages are compared.
        LogCapture logs;
        auto observed = connect_echo(sim.device(i));
        ASSERT_TRUE(observed) << observed.error().to_string();
        EXPECT_EQ(observed->echo, "");
        EXPECT_EQ(observed->variant, cases[i].variant);
        EXPECT_EQ(observed->strategy, "lockdown CoreDeviceProxy");
        EXPECT_TRUE(observed->userspace);

        const bool tls = cases[i].variant == ProxyStream::Variant::Tls;
        // Both a false and an absent EnableServiceSSL log ssl=false and take the plaintext branch;
        // the service port 49152 is the same in every case.
        std::vector<std::string> expected = {
            "tunnel connect: starting lockdown session",
            "tunnel connect: lockdown session established",
            "tunnel connect: requesting CoreDeviceProxy",
            std::string("tunnel connect: CoreDeviceProxy started on port 49152 (ssl=") + cases[i].ssl_text + ")",
            tls ? "tunnel connect: wrapping CoreDeviceProxy with TLS" : "tunnel connect: CoreDeviceProxy is plaintext",
            "tunnel connect: CoreDeviceProxy stream ready",
        };
        // Compares the whole vector, so the order of the messages and the absence of extra ones
        // are both checked.
        EXPECT_EQ(logs.messages("quorvex_core::device"), expected);
        EXPECT_EQ(logs.messages("quorvex_core::lockdown::session"),
                  std::vector<std::string>{std::string("StartService '") + kProxyService +
                                           "': port=49152 enable_ssl=" + cases[i].ssl_text});
    }
    // Clears the variable left by use_as_usbmuxd, so later tests in the process do not use this
    // simulator's socket.
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(LockdownTransport, FailuresOnTheRoadCarryTheirTexts) {
    SKIP_UNLESS_ROOT();
    const std::string service = kProxyService;
    // A mismatched device certificate and a mismatched service certificate give the same text, so
    // both cases expect this one string.
    const std::string tls_mismatch =
        "lockdown error: protocol error: TLS handshake: device certificate does not match the pair record's "
        "DeviceCertificate";
    struct Case {
        const char* name;
        nlohmann::json lockdown;
        std::string text;  // "{udid}" and "{path}" are filled in
    } cases[] = {
        {"no pair record", {{"pair_record", {{"write", false}}}}, "pair record error: pair record not found for UDID: {udid}"},
        {"unreadable pair record", {{"pair_record", {{"unreadable", true}}}},
         "pair record error: failed to read pair record {path}: Is a directory"},
        {"pair record without HostID", {{"pair_record", {{"omit_keys", {"HostID", "SystemBUID"}}}}},
         "pair record error: failed to parse pair record: missing field `HostID`"},
        {"SSL not enabled", {{"session_ssl", false}}, "lockdown error: protocol error: device did not enable SSL"},
        {"bytes after StartSession", {{"extra_bytes_after_start_session", 5}},
         "lockdown error: protocol error: device sent 5 unexpected bytes after the StartSession response; refusing "
         "to start TLS and lose them"},
        {"StartService error", {{"start_service_error", "ServiceProhibited"}},
         "lockdown error: protocol error: StartService '" + service + "' failed: ServiceProhibited"},
        {"missing Port", {{"omit_port", true}},
         "lockdown error: protocol error: StartService '" + service + "': response missing Port field"},
        {"device certificate not the pair record's", {{"device_certificate_mismatch", true}}, tls_mismatch},
        {"service certificate not the pair record's", {{"service_ssl", true}, {"service_certificate_mismatch", true}},
         tls_mismatch},
    };
    nlohmann::json config = {{"devices", nlohmann::json::array()}};
    for (const auto& c : cases) {
        // EC keys: quick to make, and nothing here depends on the key type.
        auto lockdown = c.lockdown;
        // Sets the key type on a copy, so a case's own pair_record options are kept and only
        // key_type is added.
        lockdown["pair_record"]["key_type"] = "ec";
        config["devices"].push_back(echo_device(lockdown));
    }
    // An extra device without the proxy service, appended last so its index is std::size(cases).
    config["devices"].push_back({{"lockdown", {{"pair_record", {{"key_type", "ec"}}}}}});
    SimProcess sim(config);
    sim.use_as_usbmuxd();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& d = sim.device(i);
        std::string text = cases[i].text;
        auto fill = [&](std::string_view key, const std::string& value) {
            // Replaces only the first occurrence of a placeholder; each expected text contains at
            // most one of each.
            if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
        };
        fill("{udid}", d.at("udid").get<std::string>());
        fill("{path}", d.at("pair_record_path").get<std::string>());
        auto observed = connect_echo(d);
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error().to_string(), text);
    }
    // A device that offers no CoreDeviceProxy at all.
    auto missing = connect_echo(sim.device(std::size(cases)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "lockdown error: protocol error: StartService '" + service + "' failed: InvalidService");
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

namespace {

// Asks the simulated device's status service how many lockdown connections it has open.
asio::awaitable<Result<int, IoError>> lockdown_connections(ServiceStreamTrait& status) {
    // The status service answers "?\n" with a single JSON line that holds lockdown_connections.
    const std::string query = "?\n";
    auto sent = co_await write_all(status, Bytes(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
    if (!sent) co_return fail(sent.error());
    std::string line;
    std::uint8_t c = 0;
    // Reads one byte at a time so nothing after the newline is taken from the stream, which leaves
    // it ready for the next query.
    while (c != '\n') {
        auto got = co_await read_exact(status, MutableBytes(&c, 1));
        if (!got) co_return fail(got.error());
        line.push_back(static_cast<char>(c));
    }
    // A malformed line or a missing key throws here instead of returning an error result.
    co_return nlohmann::json::parse(line).at("lockdown_connections").get<int>();
}

}  // namespace

TEST(LockdownTransport, LockdownSessionLivesExactlyAsLongAsActivation) {
    SKIP_UNLESS_ROOT();
    // usbmuxd refusing the preflight ReadPairRecord does not stop the road.
    SimProcess sim(nlohmann::json::parse(R"({"usbmux": {"refuse_read_pair_record": true},
        "devices": [{"lockdown": {"services": {"com.apple.internal.devicecompute.CoreDeviceProxy": "status"}}}]})"));
    sim.use_as_usbmuxd();
    const auto& d = sim.device(0);
    auto record = device::load_pair_record(d.at("udid").get<std::string>());
    ASSERT_TRUE(record) << record.error().to_string();

    // Keeps the proxy stream alive after activation so the device can still be asked after
    // connect_via_lockdown_transport returns.
    std::optional<ProxyStream> kept;
    int open_during_activation = -1;
    // Counts connections while the lockdown session is still up, keeps the stream, then fails, so
    // the overall result should be this error unchanged.
    auto failing_activation = [&](ProxyStream stream, mux::MuxDevice, std::string_view, SharedRecord,
                                  bool) -> asio::awaitable<Result<int, CoreError>> {
        auto open = co_await lockdown_connections(stream);
        if (open) open_during_activation = *open;
        kept.emplace(std::move(stream));
        co_return fail(CoreError::other("activation failed"));
    };
    auto result = rt::block_on(device::connect_via_lockdown_transport(
        device_of(d), d.at("device_id").get<std::uint32_t>(), false, *record, failing_activation));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "activation failed");
    // Exactly one lockdown connection was open during activation, the session held for it.
    EXPECT_EQ(open_during_activation, 1);
    ASSERT_TRUE(kept);

    // The lockdown connection was dropped on return; the device notices within moments.
    int open_after = -1;
    // Polls up to 100 times, 50 ms apart, about five seconds in all, because the device sees the
    // close some time after it happens.
    for (int attempt = 0; attempt < 100 && open_after != 0; ++attempt) {
        auto open = rt::block_on(lockdown_connections(*kept));
        ASSERT_TRUE(open) << open.error().message;
        open_after = *open;
        if (open_after != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(open_after, 0);
    // Closes the proxy stream before the environment variable is cleared.
    kept.reset();
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(LockdownTransport, ConnectLockdownPortWithPreflight) {
    SKIP_UNLESS_ROOT();
    SimProcess sim(nlohmann::json::parse(R"({"devices": [{"lockdown": {}}]})"));
    sim.use_as_usbmuxd();
    const auto& d = sim.device(0);
    const auto udid = d.at("udid").get<std::string>();
    const auto id = d.at("device_id").get<std::uint32_t>();
    for (bool preflight : {true, false}) {
        // Connecting to the lockdown port must succeed both with and without the preflight.
        auto stream = rt::block_on(device::connect_lockdown_port(udid, id, device::kLockdownPort, preflight));
        ASSERT_TRUE(stream) << stream.error().to_string();
    }
    // Port 1 is refused, and usbmuxd's numeric refusal code comes through in the error text.
    auto refused = rt::block_on(device::connect_lockdown_port(udid, id, 1, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "usbmuxd error: protocol error: usbmuxd connect failed: code 3");
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}
