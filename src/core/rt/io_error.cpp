/*
 * Turns errno values and Asio or system error codes into an IoKind that callers can branch on,
 * keeping the operating system's message text.
 */
#include "rt/io_error.h"

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace quorvex {

namespace {

// Several errnos share a kind (EACCES and EPERM both give PermissionDenied); any errno not listed
// becomes Other.
IoKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case ECONNABORTED: return IoKind::ConnectionAborted;
        case ENOTCONN: return IoKind::NotConnected;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
        case EPIPE: return IoKind::BrokenPipe;
        case EEXIST: return IoKind::AlreadyExists;
        case EAGAIN: return IoKind::WouldBlock;
        case EINVAL: return IoKind::InvalidInput;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINTR: return IoKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoKind::Unsupported;
        case ENOMEM: return IoKind::OutOfMemory;
        default: return IoKind::Other;
    }
}

}  // namespace

IoError IoError::from_errno(int err) {
    return IoError{kind_of_errno(err), std::strerror(err)};
}

IoError IoError::from(const std::error_code& ec) {
    // These two are checked before the category test, so end of stream reads as UnexpectedEof and
    // an aborted operation as Interrupted rather than being looked up as an errno.
    if (ec == asio::error::eof) return unexpected_eof();
    if (ec == asio::error::operation_aborted) return IoError{IoKind::Interrupted, ec.message()};
    // Codes of these categories carry errno values, so the errno table applies; for example
    // ECONNRESET from a read gives ConnectionReset.
    if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
        return IoError{kind_of_errno(ec.value()), ec.message()};
    }
    // Resolver failures are not errnos, so host-not-found is matched by comparison here.
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
        return IoError{IoKind::NotFound, ec.message()};
    }
    return IoError{IoKind::Other, ec.message()};
}

}  // namespace quorvex
