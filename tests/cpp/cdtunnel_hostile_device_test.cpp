// A simulated device whose CDTunnel reply is a JSON error quoting bytes that are not UTF-8: the
// exchange fails with a protocol error that carries those bytes for the Python layer to render.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rt/block_on.h"
#include "support/sim_process.h"
#include "support/sim_proxy_stream.h"
#include "tunnel/handshake.h"

using namespace std::chrono_literals;
using namespace quorvex;
using namespace quorvex::tunnel;

TEST(CdTunnelHostileDevice, ErrorReplyWithNonUtf8BytesIsAProtocolError) {
    test_support::SimProcess sim(nlohmann::json::parse(
        R"({"devices":[{"cdtunnel":{"direct_port":49999,"behaviour":"non_utf8_error"}}]})"));
    sim.use_as_usbmuxd();
    auto stream = test_support::open_sim_proxy_stream(sim.device().at("device_id").get<std::uint32_t>());
    auto info = rt::block_on(exchange_tunnel_parameters(*stream, 5000ms));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, TunnelError::Kind::Protocol);
    const std::string text = info.error().to_string();
    EXPECT_TRUE(text.starts_with("protocol error: invalid CDTunnel JSON: ")) << text;
    EXPECT_NE(text.find('\xff'), std::string::npos) << text;
}
