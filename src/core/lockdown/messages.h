#pragma once
// The lockdown request and response records. Requests serialise with their keys in a fixed
// order; responses ignore unknown keys and refuse a known key of the wrong type.
#include <cstdint>
#include <optional>
#include <string>

#include "proto/plist.h"
#include "rt/result.h"

namespace quorvex::lockdown {

inline constexpr const char* kLabel = "quorvex";

struct QueryTypeRequest {};
struct StartSessionRequest {
    std::string host_id;
    std::string system_buid;
};
struct StartServiceRequest {
    std::string service;
};

plist::Node to_plist(const QueryTypeRequest& request);
plist::Node to_plist(const StartSessionRequest& request);
plist::Node to_plist(const StartServiceRequest& request);

struct QueryTypeResponse {
    std::string type;
};
struct StartSessionResponse {
    std::string session_id;
    bool enable_session_ssl = false;
};
struct StartServiceResponse {
    std::optional<std::uint16_t> port;
    std::optional<bool> enable_service_ssl;
    std::optional<std::string> error;
};

// Decodes a parsed response body; the error is the reader's message.
template <class Response>
Result<Response, std::string> decode_response(plist_t root);

}  // namespace quorvex::lockdown
