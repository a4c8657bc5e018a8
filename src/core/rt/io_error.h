#pragma once
// An I/O failure: a kind that callers can branch on, and the operating system's text.
#include <string>
#include <system_error>

namespace quorvex {

enum class IoKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;

    // Kind and text from an error code of the OS or of Asio.
    static IoError from(const std::error_code& ec);
    static IoError from_errno(int err);
    static IoError with(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }
    static IoError unexpected_eof() { return IoError{IoKind::UnexpectedEof, "unexpected end of file"}; }
    static IoError write_zero() { return IoError{IoKind::WriteZero, "failed to write whole buffer"}; }

    const std::string& to_string() const { return message; }
};

}  // namespace quorvex
