#pragma once
// MuxClient: one connection to usbmuxd with strictly sequential requests.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mux/connection.h"
#include "mux/device.h"
#include "mux/error.h"
#include "proto/plist.h"
#include "rt/result.h"

namespace quorvex::mux {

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

    std::uint32_t next_tag() const { return tag_; }

private:
    std::uint32_t take_tag() { return tag_++; }

    std::unique_ptr<UsbmuxStream> stream_;
    std::uint32_t tag_ = 1;
};

}  // namespace quorvex::mux
