// Fuzz target: the device's side of the CDTunnel parameter exchange (framed JSON response),
// read after the host's request has been written. The first byte sets how it is split into reads.
#include "fuzz_support.h"
#include "tunnel/handshake.h"

using namespace quorvex;

namespace {

asio::awaitable<void> exchange(std::shared_ptr<ServiceStreamTrait> stream) {
    auto info = co_await tunnel::exchange_tunnel_parameters_inner(*stream);
    // Accepted parameters are usable as given: a nonzero port and a supported MTU.
    if (info && (info->server_rsd_port == 0 || info->mtu == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0];
    fuzz::run([&](asio::any_io_executor ex) { return exchange(fuzz::stream_of(ex, data + 1, size - 1, chunk)); });
    return 0;
}
