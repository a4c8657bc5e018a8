// RSD: handshake parsing, reading XPC messages from stream 1, the bootstraps' exact frames,
// and the markers that make a half-read message fatal.
#include "support/xpc_framer_fixture.h"
#include "support/xpc_log_capture.h"
#include "xpc/message.h"
#include "xpc/rsd.h"

using namespace quorvex;
using namespace quorvex::xpc;
using namespace quorvex::test_support;

namespace {

// Log target the RSD parser writes under; every LogCapture lookup below filters on it, so only the
// parser's own entries are matched.
constexpr std::string_view kRsdTarget = "quorvex_core::xpc::rsd";

// Builds an XpcDictionary by inserting each pair in list order, so nested bodies can be written
// inline in a single expression.
XpcDictionary dict(std::initializer_list<std::pair<const char*, XpcValue>> entries) {
    XpcDictionary d;
    for (const auto& [k, v] : entries) d.insert(k, v);
    return d;
}

// Shapes one service entry as the parser reads it: a Port plus Properties.Features. Features
// default to an empty array, so the resulting descriptor has no features.
XpcDictionary service(XpcValue port, XpcArray features = {}) {
    return dict({{"Port", std::move(port)}, {"Properties", dict({{"Features", std::move(features)}})}});
}

// A complete handshake body with the fixed UniqueDeviceID "00008030-TEST" that tests compare
// against. Services is taken as any XpcValue, so mistyped or missing Services can also be tested.
XpcDictionary handshake_body(XpcValue services) {
    return dict({{"MessageType", "Handshake"},
                 {"Properties", dict({{"UniqueDeviceID", "00008030-TEST"}})},
                 {"Services", std::move(services)}});
}

// Encodes body as an XpcMessage with the given flags (1 unless stated) and a zero second field;
// the encoding is expected to succeed.
ByteVec message_bytes(XpcValue body, std::uint32_t flags = 1) {
    auto bytes = encode_message(XpcMessage{flags, 0, std::move(body)});
    EXPECT_TRUE(bytes);
    return *bytes;
}

// DATA frames on `stream` carrying `bytes`, at most `max` bytes each.
void feed_data(GatedStream& peer, std::uint32_t stream, const ByteVec& bytes, std::size_t max = 16384) {
    // Splits bytes into chunks of at most max. For example, 2500 bytes with max 1000 give frames
    // of 1000, 1000 and 500. An empty vector yields no frame at all, because the loop condition
    // fails at once.
    for (std::size_t at = 0; at < bytes.size(); at += max) {
        std::size_t n = std::min(max, bytes.size() - at);
        // Frame type 0 with flags 0 is DATA without END_STREAM, so the stream stays open for the
        // next chunk or message.
        peer.push(h2_frame(0, 0, stream, ByteVec(bytes.begin() + at, bytes.begin() + at + n)));
    }
}

// Flattens a result to one string, "<ok>" on success, so each expected error can be checked with a
// single EXPECT_EQ.
std::string error_of(const Result<RsdHandshake, XpcError>& r) { return r ? "<ok>" : r.error().to_string(); }

}  // namespace

// Checks which Port forms survive. Decimal strings and unsigned integers up to 65535 are kept,
// with an optional leading '+' ("+80" gives 80). A signed integer, "-80", "", "+", "65536", "80a",
// unsigned 65536 and a non-dictionary entry are all dropped. A non-string feature (the integer 5)
// is skipped, and a Properties or Features of the wrong type leaves the feature list empty without
// dropping the service.
TEST(RsdParse, ServicesPortsAndFeatures) {
    XpcDictionary services;
    services.insert("com.apple.string.port",
                    service(XpcValue("443"), XpcArray{XpcValue("A"), XpcValue(std::int64_t{5}), XpcValue("B")}));
    services.insert("max", service(XpcValue(std::uint64_t{65535})));
    services.insert("plus", service(XpcValue("+80")));
    services.insert("too.big", service(XpcValue(std::uint64_t{65536})));
    services.insert("signed", service(XpcValue(std::int64_t{1234})));
    services.insert("minus", service(XpcValue("-80")));
    services.insert("empty", service(XpcValue("")));
    services.insert("plus.only", service(XpcValue("+")));
    services.insert("overflow", service(XpcValue("65536")));
    services.insert("letters", service(XpcValue("80a")));
    services.insert("not.a.dict", XpcValue(std::uint64_t{5}));
    services.insert("no.features", dict({{"Port", XpcValue(std::uint64_t{7})}, {"Properties", XpcValue("x")}}));
    services.insert("features.not.array",
                    dict({{"Port", XpcValue(std::uint64_t{8})}, {"Properties", dict({{"Features", "x"}})}}));

    LogCapture logs;
    auto parsed = parse_handshake_message(XpcValue(handshake_body(XpcValue(services))));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->udid, "00008030-TEST");
    std::unordered_map<std::string, ServiceDescriptor> expected = {
        {"com.apple.string.port", {443, {"A", "B"}}}, {"max", {65535, {}}}, {"plus", {80, {}}},
        {"no.features", {7, {}}}, {"features.not.array", {8, {}}},
    };
    EXPECT_EQ(parsed->services, expected);
    // The count covers all 13 entries before any are filtered out.
    EXPECT_TRUE(logs.contains(log::Level::Debug, kRsdTarget, "RSD handshake exposed 13 service entries"));
    // Of the 13 entries, 8 are dropped, yet only 7 log the invalid-Port message.
    int invalid_ports = 0;
    for (const auto& e : logs.snapshot()) invalid_ports += e.message == "RSD service has an invalid or missing Port";
    EXPECT_EQ(invalid_ports, 7);
}

// An absent or non-dictionary Services is not an error. The parse succeeds with no services, and
// only a debug line names the problem, including the XPC type it saw.
TEST(RsdParse, ServicesMissingOrMistyped) {
    LogCapture logs;
    auto as_array = parse_handshake_message(XpcValue(handshake_body(XpcValue(XpcArray{}))));
    ASSERT_TRUE(as_array);
    EXPECT_TRUE(as_array->services.empty());
    EXPECT_TRUE(logs.contains(log::Level::Debug, kRsdTarget, "RSD handshake Services has unexpected XPC type: array"));

    auto body = dict({{"MessageType", "Handshake"}, {"Properties", dict({{"UniqueDeviceID", "u"}})}});
    auto missing = parse_handshake_message(XpcValue(body));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->services.empty());
    EXPECT_TRUE(logs.contains(log::Level::Debug, kRsdTarget, "RSD handshake missing Services key"));
}

// A MessageType that is present but not a string counts as missing. A Properties that is not a
// dictionary, or a UniqueDeviceID holding a default-constructed XpcValue, counts as a missing
// UniqueDeviceID.
TEST(RsdParse, RejectedMessages) {
    struct Case {
        // std::nullopt stands for a message without a body, which is rejected the same way as a
        // non-dictionary body.
        std::optional<XpcValue> body;
        const char* error;
    } cases[] = {
        {std::nullopt, "RSD: expected XPC dict body"},
        {XpcValue(XpcArray{}), "RSD: expected XPC dict body"},
        {XpcValue(dict({{"Properties", dict({{"UniqueDeviceID", "u"}})}})), "RSD: missing Handshake MessageType"},
        {XpcValue(dict({{"MessageType", XpcValue(std::uint64_t{1})}})), "RSD: missing Handshake MessageType"},
        {XpcValue(dict({{"MessageType", "Heartbeat"}})), "RSD: unexpected MessageType; expected Handshake"},
        {XpcValue(dict({{"MessageType", "Handshake"}})), "RSD: missing UniqueDeviceID"},
        {XpcValue(dict({{"MessageType", "Handshake"}, {"Properties", "x"}})), "RSD: missing UniqueDeviceID"},
        {XpcValue(dict({{"MessageType", "Handshake"}, {"Properties", dict({{"UniqueDeviceID", XpcValue()}})}})),
         "RSD: missing UniqueDeviceID"},
    };
    for (const auto& c : cases) {
        auto r = parse_handshake_message(c.body);
        // Every parse failure is wrapped as a protocol error, so its text gains the "TLS /
        // protocol error: " prefix.
        EXPECT_EQ(error_of(r), std::string("TLS / protocol error: ") + c.error);
    }
}

// Five non-handshake messages precede the handshake: four Heartbeats and one bodyless wrapper.
// Each is skipped with a debug line naming its error, and the sixth message is the handshake. The
// next test shows that a sixth non-handshake message ends the search instead.
TEST_F(FramerTest, HandshakeFoundAfterFiveOtherMessages) {
    LogCapture logs;
    for (int i = 0; i < 4; ++i) feed_data(*peer, 1, message_bytes(XpcValue(dict({{"MessageType", "Heartbeat"}}))));
    // xpc_wrapper's second argument is the announced body length, here 0.
    feed_data(*peer, 1, xpc_wrapper(1, 0));  // no body: not a dictionary
    XpcDictionary services;
    services.insert("com.apple.x", service(XpcValue(std::uint64_t{58783}), XpcArray{XpcValue("f")}));
    // Large enough to span several DATA frames, delivered in small ones.
    services.insert("padding", dict({{"Blob", XpcValue(SharedBytes(ByteVec(100000, 0x5A)))}}));
    feed_data(*peer, 1, message_bytes(XpcValue(handshake_body(XpcValue(services)))), 1000);

    auto handshake = run(handshake_on_framer(*framer));
    ASSERT_TRUE(handshake) << handshake.error().to_string();
    EXPECT_EQ(handshake->udid, "00008030-TEST");
    ASSERT_EQ(handshake->services.size(), 1u);
    // Only the service with a valid Port is kept. "padding" has no Port and is dropped, leaving
    // size 1.
    EXPECT_EQ(handshake->services.at("com.apple.x"), (ServiceDescriptor{58783, {"f"}}));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kRsdTarget,
                              "RSD: skipping non-handshake stream-1 message: TLS / protocol error: RSD: unexpected "
                              "MessageType; expected Handshake"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, kRsdTarget,
                              "RSD: skipping non-handshake stream-1 message: TLS / protocol error: RSD: expected XPC "
                              "dict body"));
    // Once a whole message has been read, the in-progress marker is clear again, so the framer
    // stays usable.
    EXPECT_FALSE(framer->state().xpc_read_in_progress);
}

// Five Heartbeats plus the bad-magic message make six non-handshake messages. The search stops
// there and returns that last message's error, and the handshake queued after it is never read.
TEST_F(FramerTest, SixOtherMessagesEndTheSearchWithTheLastError) {
    for (int i = 0; i < 5; ++i) feed_data(*peer, 1, message_bytes(XpcValue(dict({{"MessageType", "Heartbeat"}}))));
    // A wrapper announcing an 8-byte body; the two 32-bit words put after it fill that body. The
    // whole message is therefore read and then rejected while decoding the object magic.
    ByteVec bad_magic = xpc_wrapper(1, 8);
    put_le32(bad_magic, 0xDEADBEEF);
    put_le32(bad_magic, 5);
    feed_data(*peer, 1, bad_magic);
    feed_data(*peer, 1, message_bytes(XpcValue(handshake_body(XpcValue(XpcDictionary())))));  // never read
    auto r = run(read_rsd_handshake(*framer));
    EXPECT_EQ(error_of(r), "TLS / protocol error: XPC: bad object magic 0xDEADBEEF");
}

// A declared body of 9000000 bytes is rejected from the header alone, without waiting for body
// bytes. Since the header was consumed, the framer counts as mid-message, and the next read fails
// with the alignment error instead of trying again.
TEST_F(FramerTest, OversizedBodyFailsAtOnceAndIsNotRetried) {
    feed_data(*peer, 1, xpc_wrapper(0x00000001, 9000000));
    auto first = run(read_raw_xpc_message(*framer, 1));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "TLS / protocol error: XPC body length 9000000 exceeds limit 8388608");
    auto second = run(read_rsd_handshake(*framer));
    EXPECT_EQ(error_of(second),
              "TLS / protocol error: a previous XPC read was cancelled mid-message; the connection is no longer "
              "frame-aligned and must be re-established");
    // Only the header chunk was ever fed, and the first read took it all.
    EXPECT_EQ(peer->pending_chunks(), 0u);
}

// Once the header has been consumed, abandoning the read leaves xpc_read_in_progress set. Every
// later read then fails, even after the missing bytes arrive.
TEST_F(FramerTest, AbandonedMessageReadMakesTheConnectionUnusable) {
    // Header complete, body cut short: abandoned while waiting for the rest.
    auto message = message_bytes(XpcValue(dict({{"MessageType", "Heartbeat"}})));
    // Everything except the last 4 bytes: the header is complete, but the body is 4 bytes short.
    feed_data(*peer, 1, ByteVec(message.begin(), message.end() - 4));
    EXPECT_FALSE(run_abandoning(read_raw_xpc_message(*framer, 1)));
    EXPECT_TRUE(framer->state().xpc_read_in_progress);
    feed_data(*peer, 1, ByteVec(message.end() - 4, message.end()));
    auto again = run(read_raw_xpc_message(*framer, 1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "TLS / protocol error: a previous XPC read was cancelled mid-message; the connection is no longer "
              "frame-aligned and must be re-established");

    // Abandoned before the header was complete: nothing was taken, the next read works.
    H2Framer fresh(std::make_unique<GatedStream>(io.get_executor()));
    // The cast recovers the GatedStream the framer was built on, so DATA can still be pushed after
    // the framer owns it.
    auto* s = static_cast<GatedStream*>(&fresh.stream());
    feed_data(*s, 1, ByteVec(message.begin(), message.begin() + 10));
    EXPECT_FALSE(run_abandoning(read_raw_xpc_message(fresh, 1)));
    EXPECT_FALSE(fresh.state().xpc_read_in_progress);
    feed_data(*s, 1, ByteVec(message.begin() + 10, message.end()));
    auto whole = run(read_raw_xpc_message(fresh, 1));
    ASSERT_TRUE(whole);
    // The 10 bytes seen by the abandoned read were not lost; the next read returns the message
    // byte for byte.
    EXPECT_EQ(whole->bytes, message);
}

// Each read error names its step. "read header" applies when EOF comes after 10 of the header's
// bytes. "read body" applies when flag 1 (END_STREAM) closes stream 1 after 50 of the 100
// announced body bytes.
TEST_F(FramerTest, ReadErrorsNameTheirStep) {
    peer->push(h2_frame(0, 0, 1, ByteVec(10, 0)));
    peer->end_after_script();
    auto header = run(read_raw_xpc_message(*framer, 1));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().to_string(), "TLS / protocol error: read header: IO error: unexpected end of file");

    H2Framer fresh(std::make_unique<GatedStream>(io.get_executor()));
    auto* s = static_cast<GatedStream*>(&fresh.stream());
    s->push(h2_frame(0, 0, 1, xpc_wrapper(1, 100)));
    s->push(h2_frame(0, 1, 1, ByteVec(50, 0)));
    auto body = run(read_raw_xpc_message(fresh, 1));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().to_string(),
              "TLS / protocol error: read body: H2 protocol error: stream 1 ended before 100 bytes were available");
}

// The queued bootstrap writes everything without waiting for any reply. The order is HEADERS on
// stream 1, one 44-byte DATA frame, HEADERS on stream 3, then wrapper-only DATA on streams 1 and
// 3.
TEST_F(FramerTest, QueuedBootstrapFramesAreExact) {
    ASSERT_TRUE(run(queue_rsd_handshake_bootstrap_on_framer(*framer)));
    ByteVec first = hex("92 0B B0 29 01 00 00 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                        "42 37 13 42 05 00 00 00 00 F0 00 00 04 00 00 00 00 00 00 00");
    ByteVec expected = cat_bytes({build_headers_frame(1), build_data_frame(1, first), build_headers_frame(3),
                                  build_data_frame(1, xpc_wrapper(0x201, 0)), build_data_frame(3, xpc_wrapper(0x00400001, 0))});
    EXPECT_EQ(take_written(), expected);
    // The size check catches a dropped or extra byte in the hand-written hex.
    EXPECT_EQ(first.size(), 44u);
}

// The legacy bootstrap writes the same layout, but its first DATA frame carries an encoded empty
// dictionary, and it reads replies between writes. All three replies are fed up front, and
// pending_chunks shows every one was consumed.
TEST_F(FramerTest, LegacyBootstrapReadsTheAnswersInBetween) {
    feed_data(*peer, 1, message_bytes(XpcValue(XpcDictionary())));
    feed_data(*peer, 1, xpc_wrapper(0x201, 0));
    feed_data(*peer, 3, xpc_wrapper(0x00400001, 0));
    ASSERT_TRUE(run(initialize_xpc_connection_on_framer(*framer)));
    ByteVec expected = cat_bytes({build_headers_frame(1), build_data_frame(1, message_bytes(XpcValue(XpcDictionary()))),
                                  build_headers_frame(3), build_data_frame(1, xpc_wrapper(0x201, 0)),
                                  build_data_frame(3, xpc_wrapper(0x00400001, 0))});
    EXPECT_EQ(take_written(), expected);
    EXPECT_EQ(peer->pending_chunks(), 0u);
}

// With a connection-level error already recorded, the first write fails. Each bootstrap wraps the
// framer's message with its own name and step. The returned value of connection_protocol_error is
// discarded.
TEST_F(FramerTest, BootstrapFailuresNameTheirStep) {
    (void)framer->connection_protocol_error("dead");
    auto queued = run(queue_rsd_handshake_bootstrap_on_framer(*framer));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().to_string(), "TLS / protocol error: rsd bootstrap write 1: H2 protocol error: dead");
    auto legacy = run(initialize_xpc_connection_on_framer(*framer));
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().to_string(), "TLS / protocol error: xpc init write 1: H2 protocol error: dead");

    // The reply stream was reset by the peer: the third step says so.
    H2Framer fresh(std::make_unique<GatedStream>(io.get_executor()));
    auto* s = static_cast<GatedStream*>(&fresh.stream());
    // Frame type 3 is RST_STREAM, carrying error code 8 as its 4-byte payload. Reading and
    // dispatching it by hand records stream 3 as reset before the bootstrap starts.
    s->push(h2_frame(3, 0, 3, be32(8)));
    ASSERT_TRUE(run(fresh.dispatch_frame(*run(fresh.read_raw_frame()))));
    auto reset = run(queue_rsd_handshake_bootstrap_on_framer(fresh));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().to_string(),
              "TLS / protocol error: rsd bootstrap open stream 3: H2 protocol error: stream 3 was reset by peer (error code 8)");
}

// IPv6 addresses are bracketed so the port's colon is not confused with the address's own colons.
// IPv4 addresses are written plainly.
TEST(RsdEndpoint, TextOfAddresses) {
    EXPECT_EQ(endpoint_text({asio::ip::make_address("fd00::1"), 58783}), "[fd00::1]:58783");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("127.0.0.1"), 80}), "127.0.0.1:80");
}
