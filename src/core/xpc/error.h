#pragma once
// XpcError: the error type of the whole RemoteXPC subsystem (codec, framer users, RSD).
#include <string>

#include "rt/io_error.h"

namespace quorvex::xpc {

class XpcError {
public:
    enum class Kind { Io, NotConnected, ServiceNotFound, Protocol };

    static XpcError io(IoError e) { return XpcError(Kind::Io, std::move(e), {}); }
    static XpcError not_connected() { return XpcError(Kind::NotConnected, {}, {}); }
    static XpcError service_not_found(std::string name) { return XpcError(Kind::ServiceNotFound, {}, std::move(name)); }
    static XpcError protocol(std::string message) { return XpcError(Kind::Protocol, {}, std::move(message)); }

    Kind kind() const { return kind_; }
    // The I/O error of an Io error.
    const IoError& io_error() const { return io_; }
    bool timed_out() const { return kind_ == Kind::Io && io_.kind == IoKind::TimedOut; }
    // The service name of ServiceNotFound, the message of Protocol.
    const std::string& text() const { return text_; }
    std::string to_string() const;

private:
    XpcError(Kind kind, IoError io, std::string text) : kind_(kind), io_(std::move(io)), text_(std::move(text)) {}

    Kind kind_;
    IoError io_;
    std::string text_;
};

}  // namespace quorvex::xpc
