// A userspace tunnel whose in-process stack cannot be created: activation reports the stack's
// failure instead of a tunnel without a packet path, and leaves nothing running.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "device/tunnel_activation.h"
#include "rt/block_on.h"
#include "rt/queue.h"
#include "rt/runtime.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "tunnel/tun/userspace/lwip_device.h"
#include "tunnel_test_support.h"

using namespace quorvex;
using namespace quorvex::tunnel::userspace;
using test_support::SimProcess;

namespace {

// Runs `fn` on the lwIP strand and returns its value.
template <class Fn>
auto on_lwip(Fn fn) {
    using T = decltype(fn());
    return rt::block_on(asio::co_spawn(lwip_strand(), [fn = std::move(fn)]() -> asio::awaitable<T> { co_return fn(); },
                                       asio::use_awaitable));
}

// Interfaces held by the test, which only the lwIP strand may remove.
struct HeldInterfaces {
    std::vector<std::unique_ptr<ChannelDevice>> devices;
    void release(std::size_t count) {
        on_lwip([&] {
            for (std::size_t i = 0; i < count && !devices.empty(); ++i) devices.pop_back();
            return 0;
        });
    }
    ~HeldInterfaces() { release(devices.size()); }
};

}  // namespace

TEST(UserspaceStartFailure, StackWithoutRoomForTheInterfaceFailsActivationUntilRoomIsMade) {
    if (!test_support::have_net_admin()) GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    SimProcess sim(nlohmann::json::parse(R"({"devices":[{"cdtunnel":{"direct_port":49999}}]})"));
    sim.use_as_usbmuxd();
    const mux::MuxDevice device{sim.device().at("udid").get<std::string>(), "USB",
                                sim.device().at("device_id").get<std::uint32_t>(), 0};

    // Every interface the stack can number, held by other (here: idle) owners.
    HeldInterfaces held;
    const Ipv6Bytes address{0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const auto waker = std::make_shared<rt::Waker>(rt::executor());
    held.devices = on_lwip([&] {
        std::vector<std::unique_ptr<ChannelDevice>> devices;
        while (lwip_census().interfaces < kMaxStackInterfaces) {
            auto d = ChannelDevice::create(address, 1280, waker);
            if (!d) break;
            devices.push_back(std::move(*d));
        }
        return devices;
    });
    ASSERT_EQ(on_lwip([] { return lwip_census().interfaces; }), kMaxStackInterfaces);

    struct Case {
        std::size_t released;  // interfaces given back before this start
        bool starts;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.released);
        held.release(c.released);
        auto stream_dropped = std::make_shared<std::atomic<bool>>(false);
        auto stream = std::make_unique<test_support::StreamRef>(
            std::shared_ptr<ServiceStreamTrait>(test_support::open_sim_proxy_stream(device.device_id)), stream_dropped);
        auto connected = rt::block_on(device::activate_tunnel(std::move(stream), device, "test", nullptr, true));
        if (!c.starts) {
            ASSERT_FALSE(connected);
            EXPECT_EQ(connected.error().kind(), CoreError::Kind::Tunnel);
            EXPECT_NE(connected.error().inner().find("cannot start the in-process stack"), std::string::npos)
                << connected.error().to_string();
            // No task kept the stream, and the stack holds nothing of this tunnel.
            EXPECT_TRUE(stream_dropped->load());
            EXPECT_EQ(on_lwip([] { return lwip_census().interfaces; }), kMaxStackInterfaces);
        } else {
            ASSERT_TRUE(connected) << connected.error().to_string();
            EXPECT_FALSE(stream_dropped->load());
            EXPECT_EQ(on_lwip([] { return lwip_census().interfaces; }), kMaxStackInterfaces);
        }
    }
}
