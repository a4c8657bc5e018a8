/*
 * Builds and reads the usbmuxd wire format. Requests are dictionaries written as XML and framed by
 * encode_message(). Replies are framed the same way, checked by received_frame_length() and parsed
 * by parse_payload(). send_plist() and recv_plist() do one send or receive over a stream, while
 * the parse_ functions turn reply dictionaries into plain records and reject any missing or
 * wrongly typed field with a field message. The endpoint helpers choose between a TCP and a Unix
 * socket address from an environment value.
 */
#include "mux/protocol.h"

#include <cstdlib>
#include <limits>

#include "proto/byte_order.h"
#include "rt/text.h"

namespace quorvex::mux {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four, and any other pattern is refused. Example: 0xC3 shifted right by 5
        // is 0x6, so n is 2 and the next byte must have 10 as its top bits.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += n;
    }
    return true;
}

// full adds the two fields that Connect and ReadPairRecord send; ListDevices and Listen send only
// the name and version.
void set_client_identity(plist_t dict, bool full) {
    plist::set_string(dict, "ProgName", kProgName);
    plist::set_string(dict, "ClientVersionString", kClientVersionString);
    if (full) {
        plist::set_string(dict, "BundleId", kBundleId);
        plist::set_uint(dict, "kLibUSBMuxVersion", kLibUSBMuxVersion);
    }
}

template <class T>
Result<T, std::string> required_uint(plist_t dict, const char* key, std::string_view type_name) {
    plist_t node = plist::find(dict, key);
    if (!node) return fail(plist::missing_field(key));
    auto v = plist::as_uint(node);
    // Values above T's range are reported as a wrong type rather than truncated; for u16, 70000
    // fails.
    if (!v || *v > std::numeric_limits<T>::max()) return fail(plist::invalid_field(key, type_name));
    return static_cast<T>(*v);
}

Result<std::string, std::string> required_string(plist_t dict, const char* key) {
    plist_t node = plist::find(dict, key);
    if (!node) return fail(plist::missing_field(key));
    auto v = plist::as_string(node);
    if (!v) return fail(plist::invalid_field(key, "a string"));
    return std::move(*v);
}

Result<DeviceEntryRaw, std::string> parse_entry(plist_t entry) {
    if (!plist::is_dict(entry)) return fail(std::string("invalid type for device entry: expected a dictionary"));
    auto id = required_uint<std::uint32_t>(entry, "DeviceID", "u32");
    if (!id) return fail(std::move(id.error()));
    plist_t props = plist::find(entry, "Properties");
    if (!props) return fail(plist::missing_field("Properties"));
    if (!plist::is_dict(props)) return fail(plist::invalid_field("Properties", "a dictionary"));
    auto serial = required_string(props, "SerialNumber");
    if (!serial) return fail(std::move(serial.error()));
    auto conn = required_string(props, "ConnectionType");
    if (!conn) return fail(std::move(conn.error()));
    // ProductId may be absent, but when present it must be an unsigned integer that fits 16 bits.
    std::optional<std::uint16_t> product;
    if (plist::find(props, "ProductId")) {
        auto p = required_uint<std::uint16_t>(props, "ProductId", "u16");
        if (!p) return fail(std::move(p.error()));
        product = *p;
    }
    return DeviceEntryRaw{*id, DevicePropertiesRaw{std::move(*serial), std::move(*conn), product}};
}

}  // namespace

std::string resolve_endpoint(std::optional<std::string_view> value) {
    if (!value) return std::string(kDefaultEndpoint);
    std::string_view v = *value;
    if (v.starts_with("tcp://") || v.starts_with("unix://")) return std::string(v);
    if (v.find(':') != std::string_view::npos) return cat("tcp://", v);
    return cat("unix://", v);
}

std::string usbmuxd_socket_address() {
    const char* raw = std::getenv(kEndpointEnv);
    // An unset variable or one that is not valid UTF-8 falls back to the default endpoint.
    if (raw == nullptr || !valid_utf8(raw)) return resolve_endpoint(std::nullopt);
    return resolve_endpoint(std::string_view(raw));
}

Result<std::uint32_t, std::string> frame_length(std::uint64_t payload_size) {
    // Computed in 64 bits so adding the header cannot wrap; a payload of 0xFFFFFFEF bytes gives
    // exactly the largest allowed total, one byte more fails.
    std::uint64_t total = payload_size + kHeaderSize;
    if (total > kMaxSendLength) return fail(cat("mux message too large: ", total, " bytes exceeds u32::MAX"));
    return static_cast<std::uint32_t>(total);
}

Result<std::vector<std::uint8_t>, std::string> encode_message(Bytes payload, std::uint32_t tag) {
    auto total = frame_length(payload.size());
    if (!total) return fail(std::move(total.error()));
    std::vector<std::uint8_t> out;
    out.reserve(*total);
    // Header order: total length including these 16 bytes, protocol version, message type, then
    // the caller's tag, each little-endian.
    append_le<std::uint32_t>(out, *total);
    append_le<std::uint32_t>(out, kProtocolVersion);
    append_le<std::uint32_t>(out, kPlistMessageType);
    append_le<std::uint32_t>(out, tag);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

plist::Node to_plist(const ListDevicesRequest&) {
    auto d = plist::new_dict();
    plist::set_string(d.get(), "MessageType", "ListDevices");
    set_client_identity(d.get(), false);
    return d;
}

plist::Node to_plist(const ConnectRequest& r) {
    auto d = plist::new_dict();
    plist::set_string(d.get(), "MessageType", "Connect");
    set_client_identity(d.get(), true);
    plist::set_uint(d.get(), "DeviceID", r.device_id);
    // The two bytes are swapped unconditionally before storing: port 0x1234 is written as 0x3412.
    const std::uint16_t swapped = swap_bytes(r.port);
    plist::set_uint(d.get(), "PortNumber", swapped);
    return d;
}

plist::Node to_plist(const ListenRequest&) {
    auto d = plist::new_dict();
    plist::set_string(d.get(), "MessageType", "Listen");
    set_client_identity(d.get(), false);
    return d;
}

plist::Node to_plist(const ReadPairRecordRequest& r) {
    auto d = plist::new_dict();
    plist::set_string(d.get(), "MessageType", "ReadPairRecord");
    set_client_identity(d.get(), true);
    plist::set_string(d.get(), "PairRecordID", r.pair_record_id);
    return d;
}

Result<DeviceList, std::string> parse_device_list(plist_t root) {
    if (!plist::is_dict(root)) return fail(std::string("invalid type: expected a dictionary"));
    plist_t list = plist::find(root, "DeviceList");
    if (!list) return fail(plist::missing_field("DeviceList"));
    if (!plist::is_array(list)) return fail(plist::invalid_field("DeviceList", "an array"));
    DeviceList out;
    const std::uint32_t n = plist::array_size(list);
    out.device_list.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        auto entry = parse_entry(plist::array_item(list, i));
        // One bad entry fails the whole list; no partial list is returned.
        if (!entry) return fail(std::move(entry.error()));
        out.device_list.push_back(std::move(*entry));
    }
    return out;
}

Result<ConnectResponse, std::string> parse_connect_response(plist_t root) {
    if (!plist::is_dict(root)) return fail(std::string("invalid type: expected a dictionary"));
    auto type = required_string(root, "MessageType");
    if (!type) return fail(std::move(type.error()));
    auto number = required_uint<std::uint32_t>(root, "Number", "u32");
    if (!number) return fail(std::move(number.error()));
    return ConnectResponse{std::move(*type), *number};
}

Result<std::optional<DeviceEventRaw>, std::string> parse_device_event(plist_t root) {
    if (!plist::is_dict(root)) return fail(std::string("invalid type: expected a dictionary"));
    auto type = required_string(root, "MessageType");
    if (!type) return fail(std::move(type.error()));
    if (*type == "Attached") {
        // An Attached message keeps DeviceID and Properties at its top level, so the same entry
        // parser as a device list reads it.
        auto entry = parse_entry(root);
        if (!entry) return fail(std::move(entry.error()));
        return DeviceEventRaw{DeviceAttachedRaw{std::move(*entry)}};
    }
    if (*type == "Detached") {
        auto id = required_uint<std::uint32_t>(root, "DeviceID", "u32");
        if (!id) return fail(std::move(id.error()));
        return DeviceEventRaw{DeviceDetachedRaw{*id}};
    }
    // Other message types yield an empty optional, not an error, so callers can skip them.
    return std::optional<DeviceEventRaw>{};
}

Result<std::uint32_t, MuxError> received_frame_length(const std::uint8_t* header) {
    const std::uint32_t length = load_le<std::uint32_t>(header);
    // Lengths count the header, so anything under 16 cannot frame even an empty payload; the 16
    // MiB cap bounds the buffer a peer can make the reader allocate.
    if (length < kHeaderSize) return fail(MuxError::protocol(cat("invalid message length: ", length)));
    if (length > kMaxRecvLength) {
        return fail(MuxError::protocol(cat("message too large: ", length, " bytes exceeds ", kMaxRecvLength)));
    }
    return length;
}

Result<plist::Node, MuxError> parse_payload(Bytes payload) {
    auto node = plist::parse(payload);
    if (!node) return fail(MuxError::protocol(std::move(node.error())));
    return std::move(*node);
}

asio::awaitable<Result<void, MuxError>> send_plist(ServiceStreamTrait& stream, plist_t record, std::uint32_t tag) {
    auto xml = plist::to_xml(record);
    if (!xml) co_return fail(MuxError::protocol(std::move(xml.error())));
    auto frame = encode_message(
        Bytes(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()), tag);
    // Serialisation and framing errors become protocol errors; only a failed write is reported as
    // an I/O error.
    if (!frame) co_return fail(MuxError::protocol(std::move(frame.error())));
    auto written = co_await write_all(stream, *frame);
    if (!written) co_return fail(MuxError::from_io(std::move(written.error())));
    co_return Result<void, MuxError>{};
}

asio::awaitable<Result<plist::Node, MuxError>> recv_plist(ServiceStreamTrait& stream) {
    std::uint8_t header[kHeaderSize];
    auto got = co_await read_exact(stream, header);
    if (!got) co_return fail(MuxError::from_io(std::move(got.error())));
    auto length = received_frame_length(header);
    if (!length) co_return fail(std::move(length.error()));
    // received_frame_length already refused lengths below kHeaderSize, so this never underflows; a
    // length of 16 gives an empty payload.
    std::vector<std::uint8_t> payload(*length - kHeaderSize, 0);
    got = co_await read_exact(stream, payload);
    if (!got) co_return fail(MuxError::from_io(std::move(got.error())));
    co_return parse_payload(payload);
}

}  // namespace quorvex::mux
