// Lockdown framing, request and response records, and the plaintext part of the session,
// against scripted in-memory streams.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lockdown/protocol.h"
#include "lockdown/session.h"
#include "support/scripted_stream.h"

using namespace quorvex;
using namespace quorvex::lockdown;
using quorvex::test_support::run_on;
using quorvex::test_support::ScriptedStream;

namespace {

// Builds the big-endian four-byte length prefix by hand, so a test can claim any length without
// also supplying a matching body; for example n = 3 gives {0, 0, 0, 3}.
std::vector<std::uint8_t> header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

// Frames the string's raw bytes with the production encoder, so the prefix is exactly what
// recv_frame and written_requests expect.
std::vector<std::uint8_t> frame_of(const std::string& xml_body) {
    return encode_frame(Bytes(reinterpret_cast<const std::uint8_t*>(xml_body.data()), xml_body.size()));
}

// A framed XML property list dictionary with the given entries (strings, booleans, integers).
struct Entry {
    std::string key;
    // Holds exactly one alternative, and response() writes it with the plist setter that matches
    // that alternative.
    std::variant<std::string, bool, std::uint64_t> value;
};
// Builds the dictionary in the order the entries are listed and frames its XML text; an empty list
// gives an empty dictionary, which the "no Type" session case relies on.
std::vector<std::uint8_t> response(std::initializer_list<Entry> entries) {
    auto dict = plist::new_dict();
    for (const auto& e : entries) {
        // The three get_if checks exclude each other because a variant holds one alternative, so
        // each entry sets exactly one key.
        if (auto s = std::get_if<std::string>(&e.value)) plist::set_string(dict.get(), e.key.c_str(), *s);
        if (auto b = std::get_if<bool>(&e.value)) plist::set_bool(dict.get(), e.key.c_str(), *b);
        if (auto u = std::get_if<std::uint64_t>(&e.value)) plist::set_uint(dict.get(), e.key.c_str(), *u);
    }
    return frame_of(*plist::to_xml(dict.get()));
}

// The keys of each framed XML dictionary in `bytes`, in the order they were written.
std::vector<std::vector<std::pair<std::string, std::string>>> written_requests(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    std::size_t at = 0;
    // Walks the bytes frame by frame: it reads the big-endian length, copies that many bytes as
    // XML, then steps past them; a tail shorter than four bytes ends the loop.
    while (at + 4 <= bytes.size()) {
        const std::size_t n = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                              (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        std::string xml(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
        std::vector<std::pair<std::string, std::string>> entries;
        // Pairs each <key> with the first <string> after it, so only string values are recovered;
        // this is why the expected ProtocolVersion is the string "2".
        for (std::size_t k = xml.find("<key>"); k != std::string::npos; k = xml.find("<key>", k + 1)) {
            auto key_end = xml.find("</key>", k);
            auto v = xml.find("<string>", key_end);
            auto v_end = xml.find("</string>", v);
            // The offsets 5 and 8 are the lengths of "<key>" and "<string>", skipped to reach the
            // text inside each tag.
            entries.emplace_back(xml.substr(k + 5, key_end - k - 5), xml.substr(v + 8, v_end - v - 8));
        }
        out.push_back(std::move(entries));
        at += 4 + n;
    }
    return out;
}

// Lends a stream to code that wants to own one, so the test can still inspect it.
struct Borrowed final : ServiceStreamTrait {
    // Keeps only a raw pointer, so the wrapped stream must outlive this wrapper; every override
    // forwards unchanged to it.
    explicit Borrowed(ServiceStreamTrait& s) : inner(&s) {}
    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes b) override { return inner->read(b); }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes d) override { return inner->write(d); }
    asio::awaitable<Result<void, IoError>> flush() override { return inner->flush(); }
    asio::awaitable<Result<void, IoError>> shutdown() override { return inner->shutdown(); }
    asio::any_io_executor get_executor() override { return inner->get_executor(); }
    ServiceStreamTrait* inner;
};

// Only the two identifiers are set; the session test expects exactly these values in the
// StartSession request it inspects.
PairRecord test_record() {
    PairRecord r;
    r.host_id = "HOST-1";
    r.system_buid = "BUID-1";
    return r;
}

}  // namespace

TEST(LockdownFrames, LengthLimitIsCheckedBeforeAnyBodyByte) {
    // A three-byte body gets a big-endian prefix of 3 in front of it.
    EXPECT_EQ(encode_frame(std::vector<std::uint8_t>{'a', 'b', 'c'}), (std::vector<std::uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}));

    asio::io_context io;
    {
        ScriptedStream s(io.get_executor());
        // A header announcing exactly the limit, followed by a full body, is accepted, so the
        // limit is inclusive.
        s.push(header(kMaxFrameLength));
        s.push(std::vector<std::uint8_t>(kMaxFrameLength, 'x'));
        BufferedReader reader(s);
        auto body = run_on(io, recv_frame(reader));
        ASSERT_TRUE(body) << body.error().to_string();
        EXPECT_EQ(body->size(), kMaxFrameLength);
    }
    {
        ScriptedStream s(io.get_executor());
        // One byte over the limit: the reader must fail after the four header bytes, before it
        // consumes any of the 16 body bytes queued behind them.
        s.push(header(kMaxFrameLength + 1));
        s.push(std::vector<std::uint8_t>(16, 'x'));
        BufferedReader reader(s);
        auto body = run_on(io, recv_frame(reader));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().to_string(), "protocol error: frame too large: 4194305 bytes exceeds 4194304");
        EXPECT_EQ(s.bytes_read(), 4u);
    }
    // Streams that end early, whether inside the header or inside a body announced as four bytes
    // but given only two, both surface as an I/O unexpected-EOF error rather than a protocol
    // error.
    struct Eof {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"2 of 4 header bytes", {0, 0}}, {"half the body", {0, 0, 0, 4, 'a', 'b'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream s(io.get_executor());
        s.push(c.bytes);
        BufferedReader reader(s);
        auto body = run_on(io, recv_frame(reader));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, LockdownError::Kind::Io);
        EXPECT_EQ(body.error().io.kind, IoKind::UnexpectedEof);
    }
}

TEST(LockdownMessages, RequestsKeepTheirKeyOrder) {
    asio::io_context io;
    ScriptedStream s(io.get_executor());
    // All three requests go to one stream, so written() holds three frames back to back for
    // written_requests to split.
    const QueryTypeRequest query;
    const StartSessionRequest start{"HOST", "BUID"};
    const StartServiceRequest service{"com.example.svc"};
    ASSERT_TRUE(run_on(io, send_lockdown(s, query)));
    ASSERT_TRUE(run_on(io, send_lockdown(s, start)));
    ASSERT_TRUE(run_on(io, send_lockdown(s, service)));
    using Entries = std::vector<std::pair<std::string, std::string>>;
    auto requests = written_requests(s.written());
    ASSERT_EQ(requests.size(), 3u);
    // Comparing vectors of pairs checks key order as well as presence: Label comes first in every
    // request, and Request comes after ProtocolVersion.
    EXPECT_EQ(requests[0], (Entries{{"Label", "quorvex"}, {"Request", "QueryType"}}));
    EXPECT_EQ(requests[1], (Entries{{"Label", "quorvex"},
                                    {"ProtocolVersion", "2"},
                                    {"Request", "StartSession"},
                                    {"HostID", "HOST"},
                                    {"SystemBUID", "BUID"}}));
    EXPECT_EQ(requests[2], (Entries{{"Label", "quorvex"}, {"Request", "StartService"}, {"Service", "com.example.svc"}}));
    // Skipping only the first four bytes checks that the first frame's body starts with the XML
    // declaration and the plist doctype.
    const std::string xml(s.written().begin() + 4, s.written().end());
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
}

TEST(LockdownMessages, ResponsesAreDecodedStrictly) {
    // The tag argument only selects the response type; parsing starts four bytes in to skip the
    // frame's length prefix.
    auto decode = [](auto tag, std::vector<std::uint8_t> frame) {
        using R = decltype(tag);
        auto root = plist::parse(Bytes(frame).subspan(4));
        return decode_response<R>(root->get());
    };
    // An empty string still counts as a present Type and decodes; only an absent key is an error.
    auto type = decode(QueryTypeResponse{}, response({{"Type", std::string()}}));
    ASSERT_TRUE(type);
    EXPECT_EQ(type->type, "");
    // An unrelated key does not satisfy the required one.
    EXPECT_EQ(decode(QueryTypeResponse{}, response({{"Request", std::string("QueryType")}})).error(),
              "missing field `Type`");
    EXPECT_EQ(decode(StartSessionResponse{}, response({{"EnableSessionSSL", true}})).error(), "missing field `SessionID`");
    // A string where a boolean is expected is rejected, not converted.
    EXPECT_EQ(decode(StartSessionResponse{}, response({{"SessionID", std::string("s")}, {"EnableSessionSSL", std::string("yes")}}))
                  .error(),
              "invalid type for field `EnableSessionSSL`: expected boolean");

    // An absent EnableServiceSSL decodes as nullopt, which is kept distinct from false.
    auto plain = decode(StartServiceResponse{}, response({{"Port", std::uint64_t{1234}}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, 1234);
    EXPECT_EQ(plain->enable_service_ssl, std::nullopt);
    // 65536 is one past the 16-bit range, and the string "1" is not read as a number; both give
    // the same message.
    EXPECT_EQ(decode(StartServiceResponse{}, response({{"Port", std::uint64_t{65536}}})).error(),
              "invalid type for field `Port`: expected an unsigned 16-bit integer");
    EXPECT_EQ(decode(StartServiceResponse{}, response({{"Port", std::string("1")}})).error(),
              "invalid type for field `Port`: expected an unsigned 16-bit integer");
    // An Error field does not make decoding fail; it comes back alongside Port, and the caller
    // decides what to do with it.
    auto both = decode(StartServiceResponse{}, response({{"Error", std::string("E")}, {"Port", std::uint64_t{1}}}));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->error, "E");
}

TEST(LockdownSessionStart, PlaintextPhaseFailures) {
    const auto query_ok = response({{"Type", std::string("com.apple.mobile.lockdown")}});
    auto session_reply = [](bool ssl) {
        return response({{"SessionID", std::string("S")}, {"EnableSessionSSL", ssl}});
    };
    // Appends n zero bytes after a valid StartSession reply with SSL on, modelling a device that
    // sends data before TLS begins.
    auto with_extra = [&](std::size_t n) {
        auto frame = session_reply(true);
        frame.insert(frame.end(), n, 0);
        return frame;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> chunks;
        const char* text;
    } cases[] = {
        {"no Type", {response({}), session_reply(true)}, "protocol error: missing field `Type`"},
        {"SSL off", {query_ok, session_reply(false)}, "protocol error: device did not enable SSL"},
        {"no SessionID", {query_ok, response({{"EnableSessionSSL", true}})}, "protocol error: missing field `SessionID`"},
        {"5 bytes after the reply", {query_ok, with_extra(5)},
         "protocol error: device sent 5 unexpected bytes after the StartSession response; refusing to start TLS and "
         "lose them"},
        {"closed", {query_ok}, "IO error: unexpected end of file"},
    };
    const auto record = test_record();
    // Each case gets a fresh io_context and device with its replies queued in order; the session
    // reads the QueryType reply and then the StartSession reply, so "no Type" fails on the first
    // and "closed" runs out of bytes at the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedStream device(io.get_executor());
        for (const auto& chunk : c.chunks) device.push(chunk);
        // Borrowed gives the session a stream it can own, while the test keeps the device so it
        // can read what was written after the session is gone.
        auto result = run_on(io, start_lockdown_session(std::make_unique<Borrowed>(device), record));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.text);
        // Only the trailing-bytes case goes on to check the bytes written to the device.
        if (std::string_view(c.name) != "5 bytes after the reply") continue;
        // The request carried the record's identifiers, and no TLS record followed the refusal.
        using Entries = std::vector<std::pair<std::string, std::string>>;
        auto requests = written_requests(device.written());
        // Two frames means QueryType and StartSession; a third would mean more bytes followed the
        // StartSession request.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1], (Entries{{"Label", "quorvex"},
                                        {"ProtocolVersion", "2"},
                                        {"Request", "StartSession"},
                                        {"HostID", "HOST-1"},
                                        {"SystemBUID", "BUID-1"}}));
    }
}
