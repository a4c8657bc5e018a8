#pragma once
#include <string>

#include "rt/io_error.h"

namespace quorvex::lockdown {

// Why a pair record could not be loaded.
struct PairRecordError {
    enum class Kind { NotFound, Read, Parse };
    Kind kind;
    std::string subject;  // the UDID (NotFound), the file path (Read), the reader's message (Parse)
    IoError io;           // for Read

    static PairRecordError not_found(std::string udid) { return {Kind::NotFound, std::move(udid), {}}; }
    static PairRecordError read(std::string path, IoError e) { return {Kind::Read, std::move(path), std::move(e)}; }
    static PairRecordError parse(std::string message) { return {Kind::Parse, std::move(message), {}}; }

    std::string to_string() const {
        switch (kind) {
            case Kind::NotFound: return "pair record not found for UDID: " + subject;
            case Kind::Read: return "failed to read pair record " + subject + ": " + io.to_string();
            case Kind::Parse: return "failed to parse pair record: " + subject;
        }
        return subject;
    }
};

}  // namespace quorvex::lockdown
