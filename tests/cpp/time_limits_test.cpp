// Time limits on the exchanges with usbmuxd and the device's lockdown service, against the
// simulated device stalling at each step. The limits are shortened here; their texts name the
// step and the limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "device/load_pair_record.h"
#include "device/lockdown_transport.h"
#include "lockdown/session.h"
#include "mux/client.h"
#include "rt/block_on.h"
#include "support/sim_process.h"

using namespace quorvex;
using namespace std::chrono_literals;
using quorvex::test_support::SimProcess;

namespace {

// Every expected text below says "after 400 ms", so changing this value means changing those
// strings as well.
constexpr auto kShortLimit = 400ms;
// Generous on a loaded machine: the point is that the call ends, and not long after its limit.
constexpr auto kLateBy = 5s;

// The error's text, marked when the error says that a time limit ran out.
template <class Error>
std::string as_seen(const Error& e) {
    // The marker makes each expected string check timed_out() as well as the wording, so an error
    // whose text mentions a timeout but is not flagged as one fails the comparison.
    return e.to_string() + (e.timed_out() ? " (timed out)" : "");
}

// Starts timing when constructed; calling it gives the time since then.
struct Elapsed {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration operator()() const { return std::chrono::steady_clock::now() - start; }
};

}  // namespace

TEST(TimeLimits, SilentUsbmuxdFailsTheRequestAndTheClientStaysClosed) {
    SimProcess sim(nlohmann::json::parse(R"({"usbmux": {"silent": true}, "devices": [{"udid": "s-1"}]})"));
    sim.use_as_usbmuxd();
    Elapsed elapsed;
    // The coroutine hands back both outcomes as text, and every check runs after block_on has
    // returned.
    auto outcome = rt::block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto client = co_await mux::MuxClient::connect();
        if (!client) co_return std::pair{client.error().to_string(), std::string()};
        client->set_request_timeout(kShortLimit);
        auto listed = co_await client->list_devices();
        // This second request is expected to be refused at once, without waiting out another 400
        // ms, so the total time stays near a single limit.
        auto again = co_await client->read_pair_record("s-1");
        co_return std::pair{listed ? std::string("listed") : as_seen(listed.error()),
                            again ? std::string("answered") : as_seen(again.error())};
    }());
    EXPECT_EQ(outcome.first, "IO error: usbmuxd ListDevices request timed out after 400 ms (timed out)");
    // The connection is out of step after a cut-off request: later requests are refused at once.
    EXPECT_EQ(outcome.second,
              "protocol error: usbmuxd connection unusable after a timed-out request; cannot send ReadPairRecord");
    // The lower bound shows the call really waited out its limit; the upper bound shows it did not
    // hang past it.
    EXPECT_GE(elapsed(), kShortLimit);
    EXPECT_LT(elapsed(), kShortLimit + kLateBy);
    // Clears the variable so that later tests in this process do not reach a simulator that has
    // already gone.
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(TimeLimits, DeviceStallingInLockdownFailsWithTheStepsTimeOut) {
    // The check runs before the simulator starts, so a non-root run skips without spawning
    // anything.
    if (geteuid() != 0) GTEST_SKIP() << "writing pair records to /var/lib/lockdown needs root";
    const std::string service(device::kCoreDeviceProxyService);
    struct Case {
        const char* stall;
        std::string text;
    } cases[] = {
        {"QueryType", "IO error: lockdown QueryType request timed out after 400 ms (timed out)"},
        {"StartSession", "IO error: lockdown StartSession request timed out after 400 ms (timed out)"},
        {"session_tls", "protocol error: TLS handshake: timed out after 400 ms (timed out)"},
        {"StartService", "IO error: StartService '" + service + "' timed out after 400 ms (timed out)"},
        {"service_tls", "protocol error: TLS handshake: timed out after 400 ms (timed out)"},
    };
    // One simulated device per case, pushed in case order, so sim.device(i) below is the device
    // that stalls at cases[i].stall.
    nlohmann::json config = {{"devices", nlohmann::json::array()}};
    for (const auto& c : cases) {
        config["devices"].push_back({{"lockdown",
                                      {{"stall", c.stall},
                                       {"service_ssl", true},
                                       {"pair_record", {{"key_type", "ec"}}},
                                       {"services", {{service, "echo"}}}}}});
    }
    SimProcess sim(config);
    sim.use_as_usbmuxd();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stall);
        const auto& d = sim.device(i);
        const auto udid = d.at("udid").get<std::string>();
        const auto id = d.at("device_id").get<std::uint32_t>();
        // The record is read from disk for this device's udid; a missing record stops the test
        // here instead of producing a misleading timeout text.
        auto record = device::load_pair_record(udid);
        ASSERT_TRUE(record) << record.error().to_string();
        Elapsed elapsed;
        // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
        // frame for as long as block_on runs it.
        auto text = rt::block_on([](std::string udid, std::uint32_t id,
                                    std::shared_ptr<const lockdown::PairRecord> record) -> asio::awaitable<std::string> {
            // Connection failures come back without as_seen, so they never carry the "(timed out)"
            // marker and cannot match any expected text; only a stall in the intended step can.
            auto stream = co_await device::connect_lockdown_port(udid, id, device::kLockdownPort, true);
            if (!stream) co_return stream.error().to_string();
            auto session = co_await lockdown::start_lockdown_session(std::move(*stream), *record,
                                                                     lockdown::SessionLimits{kShortLimit, kShortLimit});
            if (!session) co_return as_seen(session.error());
            auto started = co_await lockdown::start_service(*session, device::kCoreDeviceProxyService, kShortLimit);
            if (!started) co_return as_seen(started.error());
            auto service_stream = co_await device::connect_lockdown_port(udid, id, started->port, false);
            if (!service_stream) co_return service_stream.error().to_string();
            auto wrapped = co_await lockdown::wrap_service_tls(std::move(*service_stream), *record, kShortLimit);
            // A device that stalls nowhere yields "no stall", which matches no case.
            co_return wrapped ? std::string("no stall") : as_seen(wrapped.error());
        }(udid, id, *record));
        EXPECT_EQ(text, cases[i].text);
        EXPECT_GE(elapsed(), kShortLimit);
        EXPECT_LT(elapsed(), kShortLimit + kLateBy);
    }
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}
