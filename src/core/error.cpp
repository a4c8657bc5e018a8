/*
 * Builds CoreError's display text as a per-kind prefix followed by the wrapped text. Other has an
 * empty prefix, so its text shows unchanged.
 */
#include "error.h"

namespace quorvex {

namespace {
std::string_view prefix(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::Io: return "IO error: ";
        case CoreError::Kind::Mux: return "usbmuxd error: ";
        case CoreError::Kind::Lockdown: return "lockdown error: ";
        case CoreError::Kind::PairRecord: return "pair record error: ";
        case CoreError::Kind::Tunnel: return "tunnel error: ";
        case CoreError::Kind::Xpc: return "XPC error: ";
        case CoreError::Kind::Json: return "JSON error: ";
        case CoreError::Kind::Protocol: return "protocol error: ";
        case CoreError::Kind::DeviceNotFound: return "device not found: ";
        case CoreError::Kind::Unsupported: return "operation not supported: ";
        case CoreError::Kind::Other: return "";
    }
    // Reached only for a value outside the declared enumerators, such as one cast from an integer;
    // the text then has no prefix.
    return "";
}
}  // namespace

std::string CoreError::to_string() const {
    std::string out(prefix(kind_));
    out += inner_;
    return out;
}

}  // namespace quorvex
