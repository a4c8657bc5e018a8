#pragma once
#include <string>

#include "lockdown/pair_record_error.h"
#include "rt/io_error.h"

namespace quorvex::lockdown {

// Errors of the lockdown client.
struct LockdownError {
    enum class Kind { Io, Protocol, PairRecord };
    Kind kind;
    IoError io;           // for Io
    std::string message;  // for Protocol; the pair-record error's text for PairRecord
    bool out_of_time = false;  // a Protocol error telling that a time limit ran out

    static LockdownError from_io(IoError e) { return {Kind::Io, std::move(e), {}}; }
    static LockdownError protocol(std::string m) { return {Kind::Protocol, {}, std::move(m)}; }
    static LockdownError protocol_timeout(std::string m) { return {Kind::Protocol, {}, std::move(m), true}; }
    static LockdownError pair_record(const PairRecordError& e) { return {Kind::PairRecord, {}, e.to_string()}; }

    bool timed_out() const { return out_of_time || (kind == Kind::Io && io.kind == IoKind::TimedOut); }

    std::string to_string() const {
        switch (kind) {
            case Kind::Io: return "IO error: " + io.to_string();
            case Kind::Protocol: return "protocol error: " + message;
            case Kind::PairRecord: return "pair record error: " + message;
        }
        return message;
    }
};

}  // namespace quorvex::lockdown
