#pragma once
// MuxClient: one connection to usbmuxd with strictly sequential requests.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mux/connection.h"
#include "mux/device.h"
#include "mux/error.h"
#include "mux/event_stream.h"
#include "proto/plist.h"
#include "rt/result.h"

namespace quorvex::mux {

// Bounds one request and its reply; a daemon that accepts and never answers fails with a
// timed-out I/O error naming the request.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

class MuxClient {
public:
    explicit MuxClient(std::unique_ptr<UsbmuxStream> stream) : stream_(std::move(stream)) {}

    static asio::awaitable<Result<MuxClient, MuxError>> connect();

    asio::awaitable<Result<std::vector<MuxDevice>, MuxError>> list_devices();
    // The daemon's reply, not inspected.
    asio::awaitable<Result<plist::Node, MuxError>> read_pair_record(std::string_view udid);
    // Consumes the client: on success its stream carries the device port's bytes.
    static asio::awaitable<Result<std::unique_ptr<UsbmuxStream>, MuxError>> connect_to_port(
        MuxClient client, std::uint32_t device_id, std::uint16_t port);
    // Consumes the client: on success its connection carries device events, the devices
    // present first.
    static asio::awaitable<Result<MuxEventStream, MuxError>> listen(MuxClient client);

    std::uint32_t next_tag() const { return tag_; }
    // Tests shorten the limit so that a silent daemon needs no half-minute wait.
    void set_request_timeout(std::chrono::milliseconds limit) { request_timeout_ = limit; }

private:
    std::uint32_t take_tag() { return tag_++; }
    // Sends `request` and reads its reply within the request limit. A request cut off by the
    // limit leaves the connection out of step, so the client drops it.
    asio::awaitable<Result<plist::Node, MuxError>> exchange(const plist::Node& request, std::string_view name);

    std::unique_ptr<UsbmuxStream> stream_;
    std::uint32_t tag_ = 1;
    std::chrono::milliseconds request_timeout_ = kRequestTimeout;
};

}  // namespace quorvex::mux
