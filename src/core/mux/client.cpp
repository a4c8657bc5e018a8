#include "mux/client.h"

#include "mux/protocol.h"
#include "rt/text.h"

namespace quorvex::mux {

asio::awaitable<Result<MuxClient, MuxError>> MuxClient::connect() {
    auto stream = co_await UsbmuxStream::connect(usbmuxd_socket_address());
    if (!stream) co_return fail(MuxError::from_io(std::move(stream.error())));
    co_return MuxClient(std::move(*stream));
}

asio::awaitable<Result<std::vector<MuxDevice>, MuxError>> MuxClient::list_devices() {
    auto request = to_plist(ListDevicesRequest{});
    auto sent = co_await send_plist(*stream_, request.get(), take_tag());
    if (!sent) co_return fail(std::move(sent.error()));
    auto reply = co_await recv_plist(*stream_);
    if (!reply) co_return fail(std::move(reply.error()));
    auto list = parse_device_list(reply->get());
    if (!list) co_return fail(MuxError::protocol(std::move(list.error())));
    std::vector<MuxDevice> devices;
    devices.reserve(list->device_list.size());
    for (auto& raw : list->device_list) devices.push_back(MuxDevice::from_raw(std::move(raw)));
    co_return devices;
}

asio::awaitable<Result<plist::Node, MuxError>> MuxClient::read_pair_record(std::string_view udid) {
    auto request = to_plist(ReadPairRecordRequest{std::string(udid)});
    auto sent = co_await send_plist(*stream_, request.get(), take_tag());
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await recv_plist(*stream_);
}

asio::awaitable<Result<std::unique_ptr<UsbmuxStream>, MuxError>> MuxClient::connect_to_port(
    MuxClient client, std::uint32_t device_id, std::uint16_t port) {
    auto request = to_plist(ConnectRequest{device_id, port});
    auto sent = co_await send_plist(*client.stream_, request.get(), client.take_tag());
    if (!sent) co_return fail(std::move(sent.error()));
    auto reply = co_await recv_plist(*client.stream_);
    if (!reply) co_return fail(std::move(reply.error()));
    auto response = parse_connect_response(reply->get());
    if (!response) co_return fail(MuxError::protocol(std::move(response.error())));
    if (response->number != 0) {
        // Dropping the client closes the connection.
        co_return fail(MuxError::protocol(cat("usbmuxd connect failed: code ", response->number)));
    }
    co_return std::move(client.stream_);
}

}  // namespace quorvex::mux
