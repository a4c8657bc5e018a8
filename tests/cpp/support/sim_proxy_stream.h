#pragma once
// The CoreDeviceProxy stream of a simulated device, reached with a plain usbmuxd Connect to the
// port where the simulator serves it directly (no lockdown session), for tunnel tests and
// benchmarks. The simulator's configuration names that port as "direct_port".
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "mux/client.h"
#include "rt/block_on.h"
#include "rt/stream.h"

namespace quorvex::test_support {

inline constexpr std::uint16_t kSimDirectPort = 49999;

// Throws with the error text when usbmuxd refuses.
inline BoxedStream open_sim_proxy_stream(std::uint32_t device_id) {
    auto stream = rt::block_on([](std::uint32_t id) -> asio::awaitable<Result<std::unique_ptr<mux::UsbmuxStream>, mux::MuxError>> {
        auto client = co_await mux::MuxClient::connect();
        if (!client) co_return fail(std::move(client.error()));
        co_return co_await mux::MuxClient::connect_to_port(std::move(*client), id, kSimDirectPort);
    }(device_id));
    if (!stream) throw std::runtime_error(stream.error().to_string());
    return std::move(*stream);
}

}  // namespace quorvex::test_support
