/*
 * Sends plist requests to usbmuxd over one stream and reads each reply before the next request.
 * Every request takes the next tag and runs under the client's request time limit. A time-out
 * drops the stream, and from then on every request fails without sending. connect_to_port and
 * listen take the client by value. After a zero result code, they hand its stream on as a device
 * connection or as an event stream.
 */
#include "mux/client.h"

#include "mux/protocol.h"
#include "rt/text.h"
#include "rt/timeout.h"

namespace quorvex::mux {

namespace {

// Send and receive form one awaitable so that a single time limit covers both.
asio::awaitable<Result<plist::Node, MuxError>> round_trip(UsbmuxStream& stream, plist_t request, std::uint32_t tag) {
    auto sent = co_await send_plist(stream, request, tag);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await recv_plist(stream);
}

}  // namespace

asio::awaitable<Result<plist::Node, MuxError>> MuxClient::exchange(const plist::Node& request, std::string_view name) {
    if (!stream_) {
        co_return fail(MuxError::protocol(cat("usbmuxd connection unusable after a timed-out request; cannot send ", name)));
    }
    // The tag is consumed before sending, so a request that times out does not have its tag
    // reused.
    const std::uint32_t tag = take_tag();
    auto reply = co_await rt::with_timeout(request_timeout_, round_trip(*stream_, request.get(), tag));
    if (!reply) {
        // A late reply could otherwise be read as the answer to the next request. With no stream,
        // later calls fail at the check above.
        stream_.reset();
        co_return fail(MuxError::from_io(IoError::with(
            IoKind::TimedOut, cat("usbmuxd ", name, " request timed out after ", request_timeout_.count(), " ms"))));
    }
    co_return std::move(*reply);
}

asio::awaitable<Result<MuxClient, MuxError>> MuxClient::connect() {
    auto stream = co_await UsbmuxStream::connect(usbmuxd_socket_address());
    if (!stream) co_return fail(MuxError::from_io(std::move(stream.error())));
    co_return MuxClient(std::move(*stream));
}

asio::awaitable<Result<std::vector<MuxDevice>, MuxError>> MuxClient::list_devices() {
    const auto request = to_plist(ListDevicesRequest{});
    auto reply = co_await exchange(request, "ListDevices");
    if (!reply) co_return fail(std::move(reply.error()));
    auto list = parse_device_list(reply->get());
    if (!list) co_return fail(MuxError::protocol(std::move(list.error())));
    std::vector<MuxDevice> devices;
    devices.reserve(list->device_list.size());
    for (auto& raw : list->device_list) devices.push_back(MuxDevice::from_raw(std::move(raw)));
    co_return devices;
}

asio::awaitable<Result<plist::Node, MuxError>> MuxClient::read_pair_record(std::string_view udid) {
    const auto request = to_plist(ReadPairRecordRequest{std::string(udid)});
    auto reply = co_await exchange(request, "ReadPairRecord");
    co_return reply;
}

asio::awaitable<Result<std::unique_ptr<UsbmuxStream>, MuxError>> MuxClient::connect_to_port(
    MuxClient client, std::uint32_t device_id, std::uint16_t port) {
    const auto request = to_plist(ConnectRequest{device_id, port});
    auto reply = co_await client.exchange(request, "Connect");
    if (!reply) co_return fail(std::move(reply.error()));
    auto response = parse_connect_response(reply->get());
    if (!response) co_return fail(MuxError::protocol(std::move(response.error())));
    // A nonzero Number is the daemon's refusal and goes into the text as it is; for example, 3
    // gives "usbmuxd connect failed: code 3".
    if (response->number != 0) {
        // Dropping the client closes the connection.
        co_return fail(MuxError::protocol(cat("usbmuxd connect failed: code ", response->number)));
    }
    co_return std::move(client.stream_);
}

asio::awaitable<Result<MuxEventStream, MuxError>> MuxClient::listen(MuxClient client) {
    const auto request = to_plist(ListenRequest{});
    auto reply = co_await client.exchange(request, "Listen");
    if (!reply) co_return fail(std::move(reply.error()));
    auto response = parse_connect_response(reply->get());
    if (!response) co_return fail(MuxError::protocol(std::move(response.error())));
    if (response->number != 0) co_return fail(MuxError::protocol(cat("usbmuxd listen failed: code ", response->number)));
    // The descriptor is read before the move, since client.stream_ is null afterwards.
    const int fd = client.stream_->socket().native_handle();
    co_return MuxEventStream(std::move(client.stream_), fd);
}

}  // namespace quorvex::mux
