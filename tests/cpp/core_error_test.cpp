/*
 * Checks the user-facing text and the timeout flag of CoreError, built over each layer's own error
 * type (usbmuxd, lockdown, CDTunnel, XPC, plain I/O). The first test fixes how each layer prefixes
 * the text of the error it wraps. The second shows that timed_out() is decided by how an error was
 * built, not by its message. Either an IoKind::TimedOut somewhere in the chain or a
 * protocol_timeout constructor sets it, while a plain protocol error whose text says "timed out"
 * leaves it false.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "lockdown/error.h"
#include "mux/error.h"
#include "tunnel/error.h"
#include "xpc/error.h"

using quorvex::CoreError;

// Each wrapping layer adds its own prefix in front of the inner error's full text. A usbmuxd I/O
// error therefore reads "usbmuxd error: IO error: " followed by the system message for ENOENT.
TEST(CoreError, DisplayTextsChainPrefixes) {
    struct Case {
        CoreError error;
        const char* text;
    } cases[] = {
        {CoreError::other("x"), "x"},
        {CoreError::device_not_found("abc"), "device not found: abc"},
        {CoreError::mux(quorvex::mux::MuxError::from_io(quorvex::IoError::from_errno(ENOENT))),
         "usbmuxd error: IO error: No such file or directory"},
        {CoreError::mux(quorvex::mux::MuxError::protocol("invalid message length: 3")),
         "usbmuxd error: protocol error: invalid message length: 3"},
        {CoreError::protocol("invalid IPv6 addr: x"), "protocol error: invalid IPv6 addr: x"},
        {CoreError::unsupported("y"), "operation not supported: y"},
        {CoreError::json("z"), "JSON error: z"},
        {CoreError::io(quorvex::IoError::unexpected_eof()), "IO error: unexpected end of file"},
    };
    // Compares the whole string, so any change to a prefix or its separator fails here.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The same texts appear in timed-out and not-timed-out cases on purpose. Only the kind of the
// inner IoError, or a protocol_timeout constructor, may turn the flag on.
TEST(CoreError, TellsATimeOutApartWithoutReadingTheText) {
    using quorvex::IoError;
    using quorvex::IoKind;
    // A TimedOut I/O error whose message is never examined; the "protocol" cases below reuse only
    // the words "timed out" to prove the text is ignored.
    const auto timed_out_io = IoError::with(IoKind::TimedOut, "usbmuxd ListDevices request timed out after 400 ms");
    const auto refused_io = IoError::with(IoKind::ConnectionRefused, "Connection refused");
    // Each case has a label that is printed when it fails, so a failure in this long table names
    // its row.
    struct Case {
        const char* what;
        CoreError error;
        bool timed_out;
    } cases[] = {
        {"usbmuxd request", CoreError::mux(quorvex::mux::MuxError::from_io(timed_out_io)), true},
        {"usbmuxd refused", CoreError::mux(quorvex::mux::MuxError::from_io(refused_io)), false},
        {"usbmuxd protocol", CoreError::mux(quorvex::mux::MuxError::protocol("timed out")), false},
        {"lockdown exchange", CoreError::lockdown(quorvex::lockdown::LockdownError::from_io(timed_out_io)), true},
        {"lockdown TLS handshake",
         CoreError::lockdown(quorvex::lockdown::LockdownError::protocol_timeout("TLS handshake: timed out after 1 ms")),
         true},
        {"lockdown protocol", CoreError::lockdown(quorvex::lockdown::LockdownError::protocol("timed out")), false},
        {"CDTunnel handshake",
         CoreError::tunnel(quorvex::tunnel::TunnelError::protocol_timeout("CDTunnel handshake timed out after 5000 ms")),
         true},
        {"tunnel I/O", CoreError::tunnel(quorvex::tunnel::TunnelError::from_io(timed_out_io)), true},
        {"tunnel protocol", CoreError::tunnel(quorvex::tunnel::TunnelError::protocol("timed out")), false},
        {"XPC I/O", CoreError::xpc(quorvex::xpc::XpcError::io(timed_out_io)), true},
        {"XPC protocol", CoreError::xpc(quorvex::xpc::XpcError::protocol("timed out")), false},
        {"I/O", CoreError::io(timed_out_io), true},
        {"I/O refused", CoreError::io(refused_io), false},
        {"protocol", CoreError::protocol("timed out"), false},
    };
    // Checks every row in turn; a failing row prints its label through the stream operator.
    for (const auto& c : cases) EXPECT_EQ(c.error.timed_out(), c.timed_out) << c.what;
    // The flag changes no text.
    EXPECT_EQ(cases[4].error.to_string(), "lockdown error: protocol error: TLS handshake: timed out after 1 ms");
    // Index 6 is the CDTunnel handshake row; as with index 4, the timeout flag leaves the
    // displayed text unchanged.
    EXPECT_EQ(cases[6].error.to_string(), "tunnel error: protocol error: CDTunnel handshake timed out after 5000 ms");
}
