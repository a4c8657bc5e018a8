// usbmuxd device events: the Listen request, event messages in pieces, skipped and malformed
// messages, the daemon going away, and waits that are cancelled or interrupted.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <future>
#include <thread>

#include "device_watch.h"
#include "mux/client.h"
#include "mux/connection.h"
#include "mux/event_stream.h"
#include "mux/protocol.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/mux_frames.h"
#include "support/scripted_stream.h"
#include "support/sim_process.h"

using namespace quorvex;
using namespace quorvex::mux;
using test_support::ScriptedStream;

namespace {

std::vector<std::uint8_t> framed(std::string_view payload, std::uint32_t length = 0) {
    if (length == 0) length = static_cast<std::uint32_t>(payload.size() + kHeaderSize);
    return test_support::mux_frame(length, payload);
}

std::string message(std::string_view dict_body) { return test_support::plist_xml(dict_body); }

std::string attached(int id, std::string_view udid, std::string_view type) {
    return message("<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>" +
                   std::to_string(id) + "</integer><key>Properties</key><dict><key>SerialNumber</key><string>" +
                   std::string(udid) + "</string><key>ConnectionType</key><string>" + std::string(type) +
                   "</string></dict>");
}

std::string detached(int id) {
    return message("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>" +
                   std::to_string(id) + "</integer>");
}

std::string describe(const Result<MuxDeviceEvent, MuxError>& e) {
    if (!e) return "error: " + e.error().to_string();
    return std::string(e->kind == MuxDeviceEvent::Kind::Attached ? "attached " : "detached ") + e->device.udid + " " +
           e->device.connection_type + " " + std::to_string(e->device.device_id);
}

// Runs `count` next() calls over a scripted daemon that sends `bytes` in chunks of `piece` bytes.
std::vector<std::string> events_of(const std::vector<std::uint8_t>& bytes, std::size_t piece, int count) {
    asio::io_context io;
    auto stream = std::make_unique<ScriptedStream>(io.get_executor());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        stream->push(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece))));
    }
    MuxEventStream events(std::move(stream));
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(describe(test_support::run_on(io, events.next())));
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(MuxEvents, ListenRequestCarriesTheListingClientFields) {
    auto xml = plist::to_xml(to_plist(ListenRequest{}).get());
    ASSERT_TRUE(xml);
    const auto type = xml->find("<key>MessageType</key>\n\t<string>Listen</string>");
    const auto prog = xml->find("<key>ProgName</key>\n\t<string>quorvex</string>");
    const auto version = xml->find("<key>ClientVersionString</key>\n\t<string>quorvex-0.1</string>");
    EXPECT_NE(type, std::string::npos) << *xml;
    EXPECT_LT(type, prog);
    EXPECT_LT(prog, version);
    EXPECT_EQ(xml->find("BundleId"), std::string::npos);
    EXPECT_EQ(xml->find("kLibUSBMuxVersion"), std::string::npos);
}

TEST(MuxEvents, AttachAndDetachInAnyPiecesOtherTypesSkippedDetachNamesTheAttachedDevice) {
    const auto bytes = concat({framed(attached(1, "A", "USB")), framed(attached(2, "B", "Network")),
                               framed(message("<key>MessageType</key><string>Paired</string>"
                                              "<key>DeviceID</key><integer>1</integer>")),
                               framed(detached(7)),  // never announced: skipped
                               framed(detached(1)), framed(attached(3, "A", "USB"))});
    const std::vector<std::string> expected = {"attached A USB 1", "attached B Network 2", "detached A USB 1",
                                               "attached A USB 3", "error: IO error: unexpected end of file",
                                               "error: IO error: unexpected end of file"};
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
        EXPECT_EQ(events_of(bytes, piece, 6), expected) << "pieces of " << piece;
    }
}

TEST(MuxEvents, MalformedMessagesEndTheStreamAsProtocolErrors) {
    std::string nested = "<array>";
    for (int i = 0; i < 80; ++i) nested += "<array>";
    for (int i = 0; i < 80; ++i) nested += "</array>";
    nested += "</array>";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error_part;
    } cases[] = {
        {"length below the header", framed("", 15), "protocol error: invalid message length: 15"},
        {"length above the limit", framed("", kMaxRecvLength + 1), "protocol error: message too large: 16777217"},
        {"not a property list", framed("garbage"), "protocol error: "},
        {"no message type", framed(message("<key>DeviceID</key><integer>1</integer>")),
         "protocol error: missing field `MessageType`"},
        {"attached without properties",
         framed(message("<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>1</integer>")),
         "protocol error: missing field `Properties`"},
        {"device number above 32 bits", framed(detached(0).replace(detached(0).find("<integer>0"), 10,
                                                                     "<integer>4294967296")),
         "protocol error: invalid type"},
        {"nested too deep", framed(message("<key>MessageType</key><string>Attached</string><key>X</key>" + nested)),
         "protocol error: property list nesting exceeds 64 levels"},
    };
    for (const auto& c : cases) {
        auto got = events_of(c.bytes, c.bytes.size(), 2);
        EXPECT_NE(got[0].find(c.error_part), std::string::npos) << c.name << ": " << got[0];
        EXPECT_EQ(got[1], got[0]) << c.name << ": an ended stream stays ended";
    }
}

TEST(MuxEvents, TheDaemonGoingAwayIsAUsbmuxdError) {
    asio::io_context io;
    auto stream = std::make_unique<ScriptedStream>(io.get_executor());
    stream->push(framed(attached(1, "A", "USB")));
    DeviceWatch watch(std::make_unique<MuxEventStream>(std::move(stream)));
    auto first = test_support::run_on(io, watch.next());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->device.udid, "A");
    auto gone = test_support::run_on(io, watch.next());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), CoreError::Kind::Mux);
    EXPECT_EQ(gone.error().to_string(), "usbmuxd error: IO error: unexpected end of file");
}

TEST(MuxEvents, ACancelledWaitKeepsWhatItRead) {
    asio::io_context io;
    auto owned = std::make_unique<ScriptedStream>(io.get_executor(), ScriptedStream::AtEnd::Hang);
    ScriptedStream& stream = *owned;
    const auto frame = framed(attached(5, "C", "USB"));
    stream.push(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 30));
    MuxEventStream events(std::move(owned));
    auto timed_out = test_support::run_on(io, rt::with_timeout(std::chrono::milliseconds(20), events.next()));
    EXPECT_FALSE(timed_out);
    stream.push(std::vector<std::uint8_t>(frame.begin() + 30, frame.end()));
    EXPECT_EQ(describe(test_support::run_on(io, events.next())), "attached C USB 5");
}

TEST(MuxEvents, InterruptEndsAWaitOnAnotherThread) {
    asio::local::stream_protocol::socket ours(rt::executor()), daemon(rt::executor());
    asio::local::connect_pair(ours, daemon);
    const int fd = ours.native_handle();
    UsbmuxStream::Socket generic(rt::executor());
    generic.assign(asio::generic::stream_protocol(AF_UNIX, 0), ours.release());
    MuxEventStream events(std::make_unique<UsbmuxStream>(UsbmuxStream::Variant::Unix, std::move(generic)), fd);
    auto waiting = std::async(std::launch::async, [&] { return rt::block_on(events.next()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    events.interrupt();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(describe(waiting.get()), "error: IO error: unexpected end of file");
}

TEST(MuxEvents, SimulatedDaemonAnnouncesThePresentDevicesAfterListen) {
    test_support::SimProcess sim(nlohmann::json::parse(R"({"devices": [
        {"udid": "e-1", "device_id": 4}, {"udid": "e-2", "connection_type": "Network"},
        {"udid": "e-3", "attached": false}]})"));
    sim.use_as_usbmuxd();
    auto events = rt::block_on([]() -> asio::awaitable<Result<std::vector<std::string>, CoreError>> {
        auto watch = co_await watch_devices();
        if (!watch) co_return fail(watch.error());
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            auto e = co_await watch->next();
            if (!e) co_return fail(e.error());
            out.push_back(e->device.udid + " " + e->device.connection_type + " " + std::to_string(e->device.device_id));
        }
        co_return out;
    }());
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(*events, (std::vector<std::string>{"e-1 USB 4", "e-2 Network 2"}));

    test_support::SimProcess refusing(nlohmann::json::parse(R"({"usbmux": {"refuse_listen": true}})"));
    refusing.use_as_usbmuxd();
    auto refused = rt::block_on(watch_devices());
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "usbmuxd error: protocol error: usbmuxd listen failed: code 1");
}
