/*
 * Holds a usbmuxd client error as either an I/O error or a protocol message. Only the field
 * matching kind is filled.
 */
#pragma once
#include <string>

#include "rt/io_error.h"

namespace quorvex::mux {

// Errors of the usbmuxd client.
struct MuxError {
    enum class Kind { Io, Protocol };
    Kind kind;
    IoError io;           // for Io
    std::string message;  // for Protocol

    static MuxError from_io(IoError e) { return MuxError{Kind::Io, std::move(e), {}}; }
    static MuxError protocol(std::string m) { return MuxError{Kind::Protocol, {}, std::move(m)}; }

    // This is true only for an I/O error of kind TimedOut, the case after which MuxClient drops
    // its stream.
    bool timed_out() const { return kind == Kind::Io && io.kind == IoKind::TimedOut; }

    std::string to_string() const {
        return kind == Kind::Io ? "IO error: " + io.to_string() : "protocol error: " + message;
    }
};

}  // namespace quorvex::mux
