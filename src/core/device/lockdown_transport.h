#pragma once
// The lockdown road to CoreDeviceProxy: a lockdown session over usbmuxd, StartService, and a
// second usbmuxd connection to the service port (TLS when the device asks for it).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "device/proxy_stream.h"
#include "error.h"
#include "lockdown/pair_record.h"
#include "lockdown/session.h"
#include "mux/device.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::device {

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr std::string_view kCoreDeviceProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr std::string_view kLockdownStrategy = "lockdown CoreDeviceProxy";

// A fresh usbmuxd connection switched to `port` on the device. With `preflight`, a
// ReadPairRecord goes first on the same connection; only its transport failures matter.
asio::awaitable<Result<BoxedStream, CoreError>> connect_lockdown_port(std::string_view udid, std::uint32_t device_id,
                                                                      std::uint16_t port, bool preflight);

// The open lockdown session and the stream to CoreDeviceProxy it led to.
struct CoreDeviceProxyRoad {
    lockdown::LockdownSession session;
    ProxyStream stream;
};

asio::awaitable<Result<CoreDeviceProxyRoad, CoreError>> open_core_device_proxy(
    const mux::MuxDevice& device, std::uint32_t device_id, const lockdown::PairRecord& pair_record);

// Opens CoreDeviceProxy and hands the stream to `activate` (ProxyStream, MuxDevice, strategy,
// shared pair record, userspace) -> awaitable<Result<T, CoreError>>. The lockdown session
// stays open while activation runs and is closed once it returns, before its result is.
template <class Activate>
auto connect_via_lockdown_transport(mux::MuxDevice device, std::uint32_t device_id, bool userspace,
                                    std::shared_ptr<const lockdown::PairRecord> pair_record, Activate activate)
    -> std::invoke_result_t<Activate&, ProxyStream, mux::MuxDevice, std::string_view,
                            std::shared_ptr<const lockdown::PairRecord>, bool> {
    auto road = co_await open_core_device_proxy(device, device_id, *pair_record);
    if (!road) co_return fail(std::move(road.error()));
    auto result = co_await activate(std::move(road->stream), std::move(device), kLockdownStrategy,
                                    std::move(pair_record), userspace);
    road->session.close();
    co_return result;
}

}  // namespace quorvex::device
