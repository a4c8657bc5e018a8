#pragma once
#include <string>

#include "rt/io_error.h"

namespace quorvex::tunnel {

// Errors of the tunnel subsystem.
struct TunnelError {
    enum class Kind { Io, Protocol, Tun };
    Kind kind;
    IoError io;           // for Io
    std::string message;  // for Protocol and Tun
    bool out_of_time = false;  // a Protocol error telling that a time limit ran out

    static TunnelError from_io(IoError e) { return TunnelError{Kind::Io, std::move(e), {}}; }
    static TunnelError protocol(std::string m) { return TunnelError{Kind::Protocol, {}, std::move(m)}; }
    static TunnelError protocol_timeout(std::string m) { return TunnelError{Kind::Protocol, {}, std::move(m), true}; }
    static TunnelError tun(std::string m) { return TunnelError{Kind::Tun, {}, std::move(m)}; }

    bool timed_out() const { return out_of_time || (kind == Kind::Io && io.kind == IoKind::TimedOut); }

    std::string to_string() const {
        switch (kind) {
            case Kind::Io: return "IO error: " + io.to_string();
            case Kind::Protocol: return "protocol error: " + message;
            case Kind::Tun: return "TUN device error: " + message;
        }
        return message;
    }
};

}  // namespace quorvex::tunnel
