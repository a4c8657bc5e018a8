/*
 * Encodes the three lockdown requests as plist dictionaries and decodes their responses. Each
 * decoder first checks that the root is a dictionary. It then reads each known key through
 * optional_* helpers, which return an empty optional for an absent key and an error for a present
 * key of the wrong type. required turns an absent key into a missing-field error. Keys that are
 * never looked up are ignored.
 */
#include "lockdown/messages.h"

#include <limits>

namespace quorvex::lockdown {

namespace {

// Each decoder calls this before any field lookup, so a body that is not a dictionary fails with
// this one message.
Result<void, std::string> expect_dict(plist_t root) {
    if (!plist::is_dict(root)) return fail(std::string("invalid type: expected a dictionary"));
    return {};
}

Result<std::optional<std::string>, std::string> optional_string(plist_t root, const char* key) {
    plist_t node = plist::find(root, key);
    if (!node) return std::optional<std::string>();
    auto value = plist::as_string(node);
    if (!value) return fail(plist::invalid_field(key, "string"));
    return std::optional<std::string>(std::move(*value));
}

Result<std::optional<bool>, std::string> optional_bool(plist_t root, const char* key) {
    plist_t node = plist::find(root, key);
    if (!node) return std::optional<bool>();
    auto value = plist::as_bool(node);
    if (!value) return fail(plist::invalid_field(key, "boolean"));
    return std::optional<bool>(*value);
}

// Values above 65535 are refused rather than truncated: 70000 fails as invalid, while 443 yields
// 443.
Result<std::optional<std::uint16_t>, std::string> optional_u16(plist_t root, const char* key) {
    plist_t node = plist::find(root, key);
    if (!node) return std::optional<std::uint16_t>();
    auto value = plist::as_uint(node);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
        return fail(plist::invalid_field(key, "an unsigned 16-bit integer"));
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// Takes an optional_* result: a type error passes through unchanged, an absent key becomes
// missing-field, and otherwise the value is unwrapped.
template <class T>
Result<T, std::string> required(Result<std::optional<T>, std::string> field, const char* key) {
    if (!field) return fail(std::move(field.error()));
    if (!*field) return fail(plist::missing_field(key));
    return std::move(**field);
}

}  // namespace

plist::Node to_plist(const QueryTypeRequest&) {
    auto dict = plist::new_dict();
    plist::set_string(dict.get(), "Label", kLabel);
    plist::set_string(dict.get(), "Request", "QueryType");
    return dict;
}

plist::Node to_plist(const StartSessionRequest& request) {
    auto dict = plist::new_dict();
    plist::set_string(dict.get(), "Label", kLabel);
    // ProtocolVersion is sent as the string "2", not as an integer.
    plist::set_string(dict.get(), "ProtocolVersion", "2");
    plist::set_string(dict.get(), "Request", "StartSession");
    plist::set_string(dict.get(), "HostID", request.host_id);
    plist::set_string(dict.get(), "SystemBUID", request.system_buid);
    return dict;
}

plist::Node to_plist(const StartServiceRequest& request) {
    auto dict = plist::new_dict();
    plist::set_string(dict.get(), "Label", kLabel);
    plist::set_string(dict.get(), "Request", "StartService");
    plist::set_string(dict.get(), "Service", request.service);
    return dict;
}

template <>
Result<QueryTypeResponse, std::string> decode_response<QueryTypeResponse>(plist_t root) {
    if (auto ok = expect_dict(root); !ok) return fail(std::move(ok.error()));
    auto type = required(optional_string(root, "Type"), "Type");
    if (!type) return fail(std::move(type.error()));
    return QueryTypeResponse{std::move(*type)};
}

template <>
Result<StartSessionResponse, std::string> decode_response<StartSessionResponse>(plist_t root) {
    if (auto ok = expect_dict(root); !ok) return fail(std::move(ok.error()));
    // SessionID and EnableSessionSSL are both required, and the first failure found is the one
    // returned.
    auto session_id = required(optional_string(root, "SessionID"), "SessionID");
    if (!session_id) return fail(std::move(session_id.error()));
    auto ssl = required(optional_bool(root, "EnableSessionSSL"), "EnableSessionSSL");
    if (!ssl) return fail(std::move(ssl.error()));
    return StartSessionResponse{std::move(*session_id), *ssl};
}

template <>
Result<StartServiceResponse, std::string> decode_response<StartServiceResponse>(plist_t root) {
    if (auto ok = expect_dict(root); !ok) return fail(std::move(ok.error()));
    // Every field is optional here, so an empty dictionary decodes to a response with all three
    // unset. A present Error string does not make decoding fail; it is returned in the record for
    // the caller to check.
    auto port = optional_u16(root, "Port");
    if (!port) return fail(std::move(port.error()));
    auto ssl = optional_bool(root, "EnableServiceSSL");
    if (!ssl) return fail(std::move(ssl.error()));
    auto error = optional_string(root, "Error");
    if (!error) return fail(std::move(error.error()));
    return StartServiceResponse{*port, *ssl, std::move(*error)};
}

}  // namespace quorvex::lockdown
