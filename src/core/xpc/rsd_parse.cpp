// The handshake message: a dictionary naming the device and its services.
#include "rt/log.h"
#include "rt/text.h"
#include "xpc/rsd.h"

namespace quorvex::xpc {

namespace {

constexpr std::string_view kLogTarget = "quorvex_core::xpc::rsd";

// An unsigned 16-bit decimal: optional '+', then at least one digit, nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
    // "+80" and "0080" both give 80, while "+", "", "-1" and "65536" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the value never exceeds 65535 * 10 + 9 and cannot wrap.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Only a uint64 or a numeric string is accepted; any other type, int64 included, counts as
// missing.
std::optional<std::uint16_t> port_of(const XpcDictionary& entry) {
    const XpcValue* port = entry.find("Port");
    if (port == nullptr) return std::nullopt;
    if (const auto* n = port->get_if<std::uint64_t>()) {
        if (*n < 65536) return static_cast<std::uint16_t>(*n);
        return std::nullopt;
    }
    if (const auto* text = port->as_string()) return parse_u16(*text);
    return std::nullopt;
}

// A missing Properties or Features key, or a wrong type at any level, gives an empty list;
// non-string elements are skipped.
std::vector<std::string> features_of(const XpcDictionary& entry) {
    std::vector<std::string> features;
    const XpcValue* properties = entry.find("Properties");
    const XpcDictionary* dict = properties ? properties->as_dict() : nullptr;
    const XpcValue* list = dict ? dict->find("Features") : nullptr;
    const XpcArray* array = list ? list->as_array() : nullptr;
    if (array == nullptr) return features;
    for (const auto& element : *array) {
        if (const auto* text = element.as_string()) features.push_back(*text);
    }
    return features;
}

}  // namespace

// Fails only on the envelope: a body that is not a dict, a MessageType other than the string
// "Handshake", or no string UniqueDeviceID under Properties. Problems with services never fail the
// parse.
Result<RsdHandshake, XpcError> parse_handshake_message(const std::optional<XpcValue>& body) {
    const XpcDictionary* root = body ? body->as_dict() : nullptr;
    if (root == nullptr) return fail(XpcError::protocol("RSD: expected XPC dict body"));
    const XpcValue* type = root->find("MessageType");
    if (type == nullptr || type->as_string() == nullptr) {
        return fail(XpcError::protocol("RSD: missing Handshake MessageType"));
    }
    if (*type->as_string() != "Handshake") {
        return fail(XpcError::protocol("RSD: unexpected MessageType; expected Handshake"));
    }
    const XpcValue* properties = root->find("Properties");
    const XpcDictionary* props = properties ? properties->as_dict() : nullptr;
    const XpcValue* udid = props ? props->find("UniqueDeviceID") : nullptr;
    if (udid == nullptr || udid->as_string() == nullptr) return fail(XpcError::protocol("RSD: missing UniqueDeviceID"));

    RsdHandshake handshake;
    handshake.udid = *udid->as_string();
    const XpcValue* services = root->find("Services");
    // A missing or non-dictionary Services still returns success, with an empty service map.
    if (services == nullptr) {
        QLOG_DEBUG(kLogTarget, "RSD handshake missing Services key");
        return handshake;
    }
    const XpcDictionary* entries = services->as_dict();
    if (entries == nullptr) {
        QLOG_DEBUG(kLogTarget, cat("RSD handshake Services has unexpected XPC type: ", type_name(services->type())));
        return handshake;
    }
    QLOG_DEBUG(kLogTarget, cat("RSD handshake exposed ", entries->size(), " service entries"));
    // Non-dictionary entries are skipped silently and bad ports with a log line. A later entry
    // with a name already seen replaces the earlier one.
    for (const auto& [name, value] : entries->entries()) {
        const XpcDictionary* entry = value.as_dict();
        if (entry == nullptr) continue;
        auto port = port_of(*entry);
        if (!port) {
            QLOG_DEBUG(kLogTarget, "RSD service has an invalid or missing Port");
            continue;
        }
        handshake.services[name] = ServiceDescriptor{*port, features_of(*entry)};
    }
    return handshake;
}

}  // namespace quorvex::xpc
