/*
 * Opens a stream to the CoreDeviceProxy service through usbmuxd and lockdown.
 * connect_lockdown_port dials a fresh usbmuxd connection and switches it to one device port.
 * open_core_device_proxy uses it twice. The first connection goes to the lockdown port with the
 * preflight, and over it a session is started and the service is requested. The second goes,
 * without preflight, to the port that StartService reported. The session comes back together with
 * the service stream, so a caller can keep the session open while it uses the stream.
 */
#include "device/lockdown_transport.h"

#include "mux/client.h"
#include "rt/log.h"
#include "rt/text.h"

namespace quorvex::device {

namespace {
constexpr const char* kLogTarget = "quorvex_core::device";
}

asio::awaitable<Result<BoxedStream, CoreError>> connect_lockdown_port(std::string_view udid, std::uint32_t device_id,
                                                                      std::uint16_t port, bool preflight) {
    auto client = co_await mux::MuxClient::connect();
    if (!client) co_return fail(CoreError::mux(client.error()));
    if (preflight) {
        // usbmuxd refusing the request is fine; only a broken connection or reply stops us.
        auto record = co_await client->read_pair_record(udid);
        if (!record) co_return fail(CoreError::mux(record.error()));
    }
    // The client is moved in, so the connection that carried the preflight becomes the stream to
    // `port` and cannot be used for anything else.
    auto stream = co_await mux::MuxClient::connect_to_port(std::move(*client), device_id, port);
    if (!stream) co_return fail(CoreError::mux(stream.error()));
    co_return BoxedStream(std::move(*stream));
}

asio::awaitable<Result<CoreDeviceProxyRoad, CoreError>> open_core_device_proxy(
    const mux::MuxDevice& device, std::uint32_t device_id, const lockdown::PairRecord& pair_record) {
    auto lockdown_stream = co_await connect_lockdown_port(device.udid, device_id, kLockdownPort, true);
    if (!lockdown_stream) co_return fail(std::move(lockdown_stream.error()));

    QLOG_INFO(kLogTarget, "tunnel connect: starting lockdown session");
    auto session = co_await lockdown::start_lockdown_session(std::move(*lockdown_stream), pair_record);
    if (!session) co_return fail(CoreError::lockdown(session.error()));
    QLOG_INFO(kLogTarget, "tunnel connect: lockdown session established");

    QLOG_INFO(kLogTarget, "tunnel connect: requesting CoreDeviceProxy");
    auto service = co_await lockdown::start_service(*session, kCoreDeviceProxyService);
    if (!service) co_return fail(CoreError::lockdown(service.error()));
    QLOG_INFO(kLogTarget, cat("tunnel connect: CoreDeviceProxy started on port ", service->port,
                              " (ssl=", service->enable_ssl, ")"));

    // A second usbmuxd connection to the port from the StartService reply, this time without
    // preflight. The lockdown session stays on the first connection.
    auto service_stream = co_await connect_lockdown_port(device.udid, device_id, service->port, false);
    if (!service_stream) co_return fail(std::move(service_stream.error()));
    // enable_ssl comes from the StartService reply. TLS is set up with the same pair record that
    // opened the session.
    if (service->enable_ssl) {
        QLOG_INFO(kLogTarget, "tunnel connect: wrapping CoreDeviceProxy with TLS");
        auto wrapped = co_await lockdown::wrap_service_tls(std::move(*service_stream), pair_record);
        if (!wrapped) co_return fail(CoreError::lockdown(wrapped.error()));
        QLOG_INFO(kLogTarget, "tunnel connect: CoreDeviceProxy stream ready");
        co_return CoreDeviceProxyRoad{std::move(*session), ProxyStream::tls(std::move(*wrapped))};
    }
    QLOG_INFO(kLogTarget, "tunnel connect: CoreDeviceProxy is plaintext");
    QLOG_INFO(kLogTarget, "tunnel connect: CoreDeviceProxy stream ready");
    co_return CoreDeviceProxyRoad{std::move(*session), ProxyStream::plain(std::move(*service_stream))};
}

}  // namespace quorvex::device
