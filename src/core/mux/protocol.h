#pragma once
// usbmuxd wire protocol: endpoint, 16-byte little-endian frame header, plist records.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/error.h"
#include "proto/plist.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::mux {

inline constexpr std::string_view kDefaultEndpoint = "unix:///var/run/usbmuxd";
inline constexpr const char* kEndpointEnv = "USBMUXD_SOCKET_ADDRESS";
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kPlistMessageType = 8;
inline constexpr std::uint64_t kMaxSendLength = 0xFFFFFFFFull;
inline constexpr std::uint32_t kMaxRecvLength = 16 * 1024 * 1024;

inline constexpr std::string_view kProgName = "quorvex";
inline constexpr std::string_view kClientVersionString = "quorvex-0.1";
inline constexpr std::string_view kBundleId = "quorvex";
inline constexpr std::uint64_t kLibUSBMuxVersion = 3;

// The endpoint to use now; reads USBMUXD_SOCKET_ADDRESS on every call.
std::string usbmuxd_socket_address();
// Same rules applied to a given value (nullopt: unset or not valid Unicode).
std::string resolve_endpoint(std::optional<std::string_view> env_value);

// Frame length check separate from the copy, so the limit is testable without 4 GiB buffers.
Result<std::uint32_t, std::string> frame_length(std::uint64_t payload_size);
Result<std::vector<std::uint8_t>, std::string> encode_message(Bytes payload, std::uint32_t tag);

// Request records; keys are written in a fixed order.
struct ListDevicesRequest {};
struct ConnectRequest {
    std::uint32_t device_id;
    std::uint16_t port;  // host order; sent byte-swapped
};
struct ReadPairRecordRequest {
    std::string pair_record_id;
};
// Turns the connection into a stream of device events; same client fields as ListDevices.
struct ListenRequest {};
plist::Node to_plist(const ListDevicesRequest&);
plist::Node to_plist(const ConnectRequest&);
plist::Node to_plist(const ReadPairRecordRequest&);
plist::Node to_plist(const ListenRequest&);

// Reply records.
struct DevicePropertiesRaw {
    std::string serial_number;
    std::string connection_type;
    std::optional<std::uint16_t> product_id;
};
struct DeviceEntryRaw {
    std::uint32_t device_id;
    DevicePropertiesRaw properties;
};
struct DeviceList {
    std::vector<DeviceEntryRaw> device_list;
};
struct ConnectResponse {
    std::string message_type;
    std::uint32_t number;
};
// Messages of a Listen connection after its result.
struct DeviceAttachedRaw {
    DeviceEntryRaw entry;  // the message's "DeviceID" and "Properties", as in a device list
};
struct DeviceDetachedRaw {
    std::uint32_t device_id;
};
using DeviceEventRaw = std::variant<DeviceAttachedRaw, DeviceDetachedRaw>;

Result<DeviceList, std::string> parse_device_list(plist_t root);
// Also the record of the result that answers Listen.
Result<ConnectResponse, std::string> parse_connect_response(plist_t root);
// Nothing for message types without meaning here ("Paired", ...).
Result<std::optional<DeviceEventRaw>, std::string> parse_device_event(plist_t root);

// The length field of a received frame header (kHeaderSize bytes), within the receive limits.
Result<std::uint32_t, MuxError> received_frame_length(const std::uint8_t* header);
// A received frame's payload as a free-form property-list value.
Result<plist::Node, MuxError> parse_payload(Bytes payload);

asio::awaitable<Result<void, MuxError>> send_plist(ServiceStreamTrait& stream, plist_t record, std::uint32_t tag);
// Reads one frame and parses its payload as a free-form property-list value.
asio::awaitable<Result<plist::Node, MuxError>> recv_plist(ServiceStreamTrait& stream);

}  // namespace quorvex::mux
