/*
 * Tests the CDTunnel handshake against a scripted in-memory stream. Each test builds a response
 * frame with response_frame, queues it on a ScriptedStream and runs exchange_tunnel_parameters
 * through exchange_with or run_on. The tests check the exact request bytes, the order in which
 * response fields are validated, and how bad magic, split and large frames, stream failures and a
 * silent device are reported. Each case gets its own io_context and stream, so no state is shared
 * between cases.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_stream.h"
#include "tunnel/handshake.h"
#include "tunnel_test_support.h"

namespace quorvex::tunnel {
namespace {

using test_support::ScriptedStream;
using test_support::run_on;

// Builds a frame: the magic bytes, then the body length in two bytes, high byte first, then the
// body. For example, a 300-byte body gets the length bytes 0x01 and 0x2C.
std::vector<std::uint8_t> response_frame(std::string_view body, std::string_view magic = kCdTunnelMagic) {
    std::vector<std::uint8_t> frame(magic.begin(), magic.end());
    frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// A valid response. Each case in kResponseCases edits a copy of it, so a case that fails shows
// only the effect of its own change.
nlohmann::json good_response() {
    return nlohmann::json::parse(R"({"serverAddress": "fd00::1", "serverRSDPort": 58783,
        "clientParameters": {"address": "fd00::2", "mtu": 16000, "netmask": "ffff:ffff:ffff:ffff::"},
        "type": "serverHandshakeResponse"})");
}

// Every exchange in these tests allows five seconds, which is far longer than a scripted stream
// needs. Only the timeout test passes its own shorter limit.
Result<TunnelInfo, TunnelError> exchange_with(ScriptedStream& stream, asio::io_context& io) {
    return run_on(io, exchange_tunnel_parameters(stream, std::chrono::seconds(5)));
}

TEST(CdTunnelHandshake, RequestIsTheFixedFiftyFourBytes) {
    const std::string body = R"({"mtu":1280,"type":"clientHandshakeRequest"})";
    // Ten header bytes followed by the 44-byte body. The last two header bytes, 0x00 and 0x2C,
    // give that length, so 10 + 44 = 54.
    std::vector<std::uint8_t> expected = {0x43, 0x44, 0x54, 0x75, 0x6E, 0x6E, 0x65, 0x6C, 0x00, 0x2C};
    expected.insert(expected.end(), body.begin(), body.end());
    ASSERT_EQ(expected.size(), 54u);

    auto encoded = encode_handshake_request(kHandshakeRequestMtu);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected);

    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    stream.limit_writes(7);  // the request must survive partial writes
    stream.push(response_frame(good_response().dump()));
    auto info = exchange_with(stream, io);
    ASSERT_TRUE(info) << info.error().to_string();
    // Across all the short writes, the bytes written must equal the encoded request exactly. The
    // handshake must therefore carry on from where each write stopped, without repeating or
    // dropping bytes.
    EXPECT_EQ(stream.written(), expected);
    // The result holds the server address, the RSD port, the client address and the MTU. The
    // netmask and "type" in the response are not part of it.
    EXPECT_EQ(*info, (TunnelInfo{"fd00::1", 58783, "fd00::2", 16000}));
}

// The request encoder applies the same bounds as incoming MTUs: 1280 through 65535, with both ends
// accepted.
TEST(CdTunnelHandshake, RequestMtuIsCheckedLikeValidatedMtu) {
    EXPECT_EQ(encode_handshake_request(1279).error().to_string(),
              "protocol error: invalid tunnel MTU 1279: IPv6 requires at least 1280 bytes");
    EXPECT_EQ(encode_handshake_request(65536).error().to_string(),
              "protocol error: invalid tunnel MTU 65536: exceeds the supported maximum 65535 bytes");
    auto largest = encode_handshake_request(65535);
    ASSERT_TRUE(largest);
    // Byte 9 is the low length byte. The 65535 body is 45 bytes long, one digit more than the
    // 44-byte body for 1280, so its length fits entirely in that byte.
    EXPECT_EQ((*largest)[9], std::string(R"({"mtu":65535,"type":"clientHandshakeRequest"})").size());
}

// Each case edits the good response; "" as the expected text means success.
struct ResponseCase {
    const char* name;
    // In a merge patch, a null member removes that member from the good response, which is how the
    // "absent" cases are built.
    const char* patch;  // JSON merge patch applied to the good response, or a raw body when `raw`
    bool raw;
    // Compared as a prefix, so cases such as the JSON parse errors do not pin the parser's detail
    // text.
    const char* error;
};

// Order matters. Floats, negative numbers and strings in integer fields are reported as missing,
// not as out of range. An MTU above the 32-bit range fails before the tunnel MTU check runs. The
// multi-fault cases show that serverRSDPort is checked before clientParameters, and that the
// client address is checked before the MTU.
const ResponseCase kResponseCases[] = {
    {"empty body", "", true, "protocol error: invalid CDTunnel JSON: "},
    {"not json", "{serverAddress", true, "protocol error: invalid CDTunnel JSON: "},
    {"array", "[1, 2]", true, "protocol error: missing serverAddress"},
    {"string", "\"fd00::1\"", true, "protocol error: missing serverAddress"},
    {"server address absent", R"({"serverAddress": null})", false, "protocol error: missing serverAddress"},
    {"server address number", R"({"serverAddress": 1})", false, "protocol error: missing serverAddress"},
    {"rsd port absent", R"({"serverRSDPort": null})", false, "protocol error: missing serverRSDPort"},
    {"rsd port zero", R"({"serverRSDPort": 0})", false,
     "protocol error: invalid serverRSDPort: expected integer in 1..=65535"},
    {"rsd port 65536", R"({"serverRSDPort": 65536})", false,
     "protocol error: invalid serverRSDPort: expected integer in 1..=65535"},
    {"rsd port float", R"({"serverRSDPort": 49152.0})", false, "protocol error: missing serverRSDPort"},
    {"rsd port negative", R"({"serverRSDPort": -1})", false, "protocol error: missing serverRSDPort"},
    {"rsd port text", R"({"serverRSDPort": "49152"})", false, "protocol error: missing serverRSDPort"},
    {"rsd port 1", R"({"serverRSDPort": 1})", false, ""},
    {"rsd port 65535", R"({"serverRSDPort": 65535})", false, ""},
    {"client parameters absent", R"({"clientParameters": null})", false,
     "protocol error: missing clientParameters.address"},
    {"client parameters array", R"({"clientParameters": [1]})", false,
     "protocol error: missing clientParameters.address"},
    {"client address number", R"({"clientParameters": {"address": 7}})", false,
     "protocol error: missing clientParameters.address"},
    {"mtu absent", R"({"clientParameters": {"mtu": null}})", false,
     "protocol error: missing or invalid clientParameters.mtu"},
    {"mtu float", R"({"clientParameters": {"mtu": 1500.0}})", false,
     "protocol error: missing or invalid clientParameters.mtu"},
    {"mtu negative", R"({"clientParameters": {"mtu": -1}})", false,
     "protocol error: missing or invalid clientParameters.mtu"},
    {"mtu 1000", R"({"clientParameters": {"mtu": 1000}})", false,
     "protocol error: invalid clientParameters.mtu: protocol error: invalid tunnel MTU 1000: IPv6 requires at least "
     "1280 bytes"},
    {"mtu 1279", R"({"clientParameters": {"mtu": 1279}})", false,
     "protocol error: invalid clientParameters.mtu: protocol error: invalid tunnel MTU 1279: IPv6 requires at least "
     "1280 bytes"},
    {"mtu 1280", R"({"clientParameters": {"mtu": 1280}})", false, ""},
    {"mtu 65535", R"({"clientParameters": {"mtu": 65535}})", false, ""},
    {"mtu 65536", R"({"clientParameters": {"mtu": 65536}})", false,
     "protocol error: invalid clientParameters.mtu: protocol error: invalid tunnel MTU 65536: exceeds the supported "
     "maximum 65535 bytes"},
    {"mtu 2^32", R"({"clientParameters": {"mtu": 4294967296}})", false,
     "protocol error: invalid clientParameters.mtu: value 4294967296 exceeds 4294967295"},
    {"first of several faults", R"({"serverRSDPort": 0, "clientParameters": {"address": null, "mtu": 1}})", false,
     "protocol error: invalid serverRSDPort: expected integer in 1..=65535"},
    {"address before mtu", R"({"clientParameters": {"address": null, "mtu": 1}})", false,
     "protocol error: missing clientParameters.address"},
    {"unknown members ignored", R"({"extra": {"deep": [1, 2, 3]}, "type": 5})", false, ""},
};

TEST(CdTunnelHandshake, ResponsesAreValidatedInOrder) {
    for (const auto& c : kResponseCases) {
        SCOPED_TRACE(c.name);
        // Raw cases are sent as they are. This is required for the empty and malformed bodies,
        // which nlohmann::json::parse would reject before any frame was built.
        std::string body = c.raw ? std::string(c.patch) : [&] {
            auto doc = good_response();
            doc.merge_patch(nlohmann::json::parse(c.patch));
            return doc.dump();
        }();
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        stream.push(response_frame(body));
        auto info = exchange_with(stream, io);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(info) << info.error().to_string();
        } else {
            ASSERT_FALSE(info);
            // Every response failure is a Protocol error, not an Io error.
            EXPECT_EQ(info.error().kind, TunnelError::Kind::Protocol);
            EXPECT_TRUE(info.error().to_string().starts_with(c.error)) << info.error().to_string();
        }
    }
}

TEST(CdTunnelHandshake, BadMagicListsTheEightBytes) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    // The length is given explicitly because a string_view built from this literal alone would end
    // at its first NUL and be empty.
    stream.push(response_frame(good_response().dump(), std::string_view("\0\0\0\0\0\0\0\0", 8)));
    auto info = exchange_with(stream, io);
    ASSERT_FALSE(info);
    // The error lists the eight bytes received, in decimal.
    EXPECT_EQ(info.error().to_string(), "protocol error: invalid CDTunnel magic: [0, 0, 0, 0, 0, 0, 0, 0]");

    asio::io_context io2;
    ScriptedStream lower(io2.get_executor());
    lower.push(response_frame(good_response().dump(), "cdtunnel"));
    EXPECT_EQ(exchange_with(lower, io2).error().to_string(),
              "protocol error: invalid CDTunnel magic: [99, 100, 116, 117, 110, 110, 101, 108]");
}

TEST(CdTunnelHandshake, SplitAndLargeResponsesAreReadWhole) {
    // One byte per read.
    asio::io_context io;
    ScriptedStream split(io.get_executor());
    // Each byte is pushed as its own chunk, so every read returns a single byte and the header and
    // body must be assembled across many reads.
    for (auto b : response_frame(good_response().dump())) split.push(std::vector<std::uint8_t>{b});
    auto info = exchange_with(split, io);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->mtu, 16000u);

    // The 255-byte limit is only for what the host sends: a 65535-byte body is honoured.
    auto doc = good_response();
    // The body is first dumped with an empty padding member to measure it. The padding is then set
    // to 65535 minus that size. Plain 'x' characters need no JSON escaping, so the final dump is
    // exactly 65535 bytes.
    doc["padding"] = "";
    std::string body = doc.dump();
    doc["padding"] = std::string(65535 - body.size(), 'x');
    body = doc.dump();
    ASSERT_EQ(body.size(), 65535u);
    asio::io_context io2;
    ScriptedStream large(io2.get_executor());
    large.push(response_frame(body));
    // Bytes queued after the frame stand in for tunnel traffic that follows the handshake. They
    // must be left unread.
    large.push("trailing packet bytes");
    auto big = exchange_with(large, io2);
    ASSERT_TRUE(big) << big.error().to_string();
    // The read count stops at the header size plus 65535, which proves the handshake reads no
    // further than the frame length.
    EXPECT_EQ(large.bytes_read(), kCdTunnelHeaderSize + 65535);  // nothing beyond the frame consumed
}

TEST(CdTunnelHandshake, StreamFailuresAreIoErrors) {
    const auto frame = response_frame(good_response().dump());
    struct Case {
        const char* name;
        // How many leading bytes of a good frame arrive before the stream ends.
        std::size_t bytes_before_end;
        IoKind kind;
    } cases[] = {
        {"end before any byte", 0, IoKind::UnexpectedEof},
        {"end inside the header", 5, IoKind::UnexpectedEof},
        {"end inside the body", kCdTunnelHeaderSize + 3, IoKind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedStream stream(io.get_executor());
        // Nothing is pushed in the zero case, so the stream ends before the first read.
        if (c.bytes_before_end) stream.push(std::vector<std::uint8_t>(frame.begin(), frame.begin() + c.bytes_before_end));
        auto info = exchange_with(stream, io);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, TunnelError::Kind::Io);
        EXPECT_EQ(info.error().io.kind, c.kind);
        // All three truncation points give the same text, so the error does not say where the
        // frame was cut.
        EXPECT_EQ(info.error().to_string(), "IO error: unexpected end of file");
    }

    asio::io_context io;
    ScriptedStream failing(io.get_executor());
    failing.fail_next_read(IoError::with(IoKind::ConnectionReset, "Connection reset by peer"));
    // The read error's own message is passed through into the error text.
    EXPECT_EQ(exchange_with(failing, io).error().to_string(), "IO error: Connection reset by peer");

    asio::io_context io2;
    test_support::WriteFaultStream refusing(io2.get_executor(), test_support::WriteFaultStream::Fault::AcceptNothing);
    auto refused = run_on(io2, exchange_tunnel_parameters(refusing, std::chrono::seconds(5)));
    ASSERT_FALSE(refused);
    // A write that accepts zero bytes becomes WriteZero. It is not retried forever.
    EXPECT_EQ(refused.error().io.kind, IoKind::WriteZero);
    EXPECT_EQ(refused.error().to_string(), "IO error: failed to write whole buffer");
}

TEST(CdTunnelHandshake, SilentDeviceTimesOutEvenAfterPartOfTheHeader) {
    using clock = std::chrono::steady_clock;
    // With zero bytes the device sends nothing. With five bytes it sends part of the header and
    // then goes silent. Both cases must hit the same 300 ms limit, so the timeout covers the whole
    // exchange rather than each read.
    for (std::size_t partial : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE(partial);
        asio::io_context io;
        // Hang makes an empty stream wait instead of reporting end of file, so only the timeout
        // can end the exchange.
        ScriptedStream stream(io.get_executor(), ScriptedStream::AtEnd::Hang);
        if (partial) stream.push(std::string_view("CDTun"));
        auto start = clock::now();
        auto info = run_on(io, exchange_tunnel_parameters(stream, std::chrono::milliseconds(300)));
        auto elapsed = clock::now() - start;
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().to_string(), "protocol error: CDTunnel handshake timed out after 300 ms");
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
        // The upper bound allows for scheduling slack while still catching a timeout that never
        // fires.
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    }
}

}  // namespace
}  // namespace quorvex::tunnel
