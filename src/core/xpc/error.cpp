/*
 * Renders an XpcError as text, with a prefix chosen by its kind followed by the I/O error's text,
 * the service name or the protocol message.
 */
#include "xpc/error.h"

namespace quorvex::xpc {

std::string XpcError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "IO error: " + io_.to_string();
        case Kind::NotConnected: return "not connected";
        case Kind::ServiceNotFound: return "service not found: " + text_;
        case Kind::Protocol: return "TLS / protocol error: " + text_;
    }
    return {};
}

}  // namespace quorvex::xpc
