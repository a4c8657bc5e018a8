// MuxClient against the simulated usbmuxd.
#include <gtest/gtest.h>

#include "lib.h"
#include "mux/client.h"
#include "rt/block_on.h"
#include "support/sim_process.h"

using namespace quorvex;
using quorvex::test_support::SimProcess;

TEST(MuxClient, ListsDevicesInDaemonOrderAndConnectRefusalClosesWithCode) {
    SimProcess sim(nlohmann::json::parse(R"({"devices": [
        {"udid": "u-1", "connection_type": "Network", "device_id": 9},
        {"udid": "u-1", "connection_type": "USB", "device_id": 4, "product_id": null}]})"));
    sim.use_as_usbmuxd();
    auto devices = rt::block_on(list_devices());
    ASSERT_TRUE(devices) << devices.error().to_string();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].device_id, 9u);
    EXPECT_EQ((*devices)[0].connection_type, "Network");
    EXPECT_EQ((*devices)[1].product_id, 0);

    auto refused = rt::block_on([]() -> asio::awaitable<Result<std::unique_ptr<mux::UsbmuxStream>, mux::MuxError>> {
        auto client = co_await mux::MuxClient::connect();
        if (!client) co_return fail(client.error());
        co_return co_await mux::MuxClient::connect_to_port(std::move(*client), 4, 1234);
    }());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "protocol error: usbmuxd connect failed: code 3");
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(MuxClient, TcpEndpointFailuresNameTheEndpoint) {
    // A port nobody listens on: refused, with the endpoint in the text and the kind kept.
    setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1", 1);
    auto r = rt::block_on(mux::MuxClient::connect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io.kind, IoKind::ConnectionRefused);
    EXPECT_EQ(r.error().to_string(), "IO error: usbmuxd TCP connect to tcp://127.0.0.1:1 failed: Connection refused");
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(MuxClient, TcpEndpointServesLikeUnix) {
    SimProcess sim(nlohmann::json::parse(R"({"tcp": "127.0.0.1:0", "devices": [{"udid": "t-1"}]})"));
    sim.use_as_usbmuxd();
    auto devices = rt::block_on(list_devices());
    ASSERT_TRUE(devices) << devices.error().to_string();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].udid, "t-1");
    unsetenv("USBMUXD_SOCKET_ADDRESS");
}
