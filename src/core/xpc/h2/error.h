/*
 * Holds either an I/O error or a protocol message and is built only through the io and protocol
 * factories. The private constructor leaves the unused member default-constructed. to_string picks
 * its prefix from the kind.
 */
#pragma once
// H2Error: what every H2Framer operation fails with.
#include <string>

#include "rt/io_error.h"

namespace quorvex::xpc {

class H2Error {
public:
    enum class Kind { Io, Protocol };

    static H2Error io(IoError e) { return H2Error(Kind::Io, std::move(e), {}); }
    static H2Error protocol(std::string message) { return H2Error(Kind::Protocol, {}, std::move(message)); }

    Kind kind() const { return kind_; }
    const IoError& io_error() const { return io_; }
    // The text of a protocol error.
    const std::string& message() const { return message_; }
    // Protocol is the only kind besides Io, so the else branch covers it.
    std::string to_string() const {
        return kind_ == Kind::Io ? "IO error: " + io_.to_string() : "H2 protocol error: " + message_;
    }

private:
    H2Error(Kind kind, IoError io, std::string message) : kind_(kind), io_(std::move(io)), message_(std::move(message)) {}

    Kind kind_;
    IoError io_;
    std::string message_;
};

}  // namespace quorvex::xpc
