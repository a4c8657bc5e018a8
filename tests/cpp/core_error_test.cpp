#include <gtest/gtest.h>

#include "error.h"
#include "mux/error.h"

using quorvex::CoreError;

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
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}
