/*
 * Adapts usbmuxd's event stream into the library's own types. watch_devices opens a usbmuxd
 * client, switches it to listening and hands the resulting stream to a DeviceWatch. Each call to
 * next() then translates one mux event into a DeviceEvent, or a mux error into CoreError.
 */
#include "device_watch.h"

#include "mux/client.h"
#include "mux/event_stream.h"

namespace quorvex {

DeviceWatch::DeviceWatch(std::unique_ptr<mux::MuxEventStream> events) : events_(std::move(events)) {}
DeviceWatch::DeviceWatch(DeviceWatch&&) noexcept = default;
DeviceWatch& DeviceWatch::operator=(DeviceWatch&&) noexcept = default;
DeviceWatch::~DeviceWatch() = default;

asio::awaitable<Result<DeviceEvent, CoreError>> DeviceWatch::next() {
    auto event = co_await events_->next();
    if (!event) co_return fail(CoreError::mux(event.error()));
    // Any mux kind other than Attached becomes Detached, and the device summary is copied field by
    // field through DeviceInfo::from_mux.
    const auto kind =
        event->kind == mux::MuxDeviceEvent::Kind::Attached ? DeviceEvent::Kind::Attached : DeviceEvent::Kind::Detached;
    co_return DeviceEvent{kind, DeviceInfo::from_mux(event->device)};
}

void DeviceWatch::interrupt() { events_->interrupt(); }

asio::awaitable<Result<DeviceWatch, CoreError>> watch_devices() {
    auto client = co_await mux::MuxClient::connect();
    if (!client) co_return fail(CoreError::mux(client.error()));
    auto events = co_await mux::MuxClient::listen(std::move(*client));
    if (!events) co_return fail(CoreError::mux(events.error()));
    co_return DeviceWatch(std::make_unique<mux::MuxEventStream>(std::move(*events)));
}

}  // namespace quorvex
