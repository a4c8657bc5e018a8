// usbmuxd wire protocol: endpoints, frames, request records and strict reply parsing.
#include <gtest/gtest.h>

#include "mux/protocol.h"
#include "support/mux_frames.h"
#include "support/scripted_stream.h"

using namespace quorvex;
using namespace quorvex::mux;

namespace {

using test_support::mux_frame;
using test_support::plist_xml;

Result<plist::Node, MuxError> receive(std::vector<std::vector<std::uint8_t>> chunks) {
    asio::io_context io;
    test_support::ScriptedStream stream(io.get_executor());
    for (auto& c : chunks) stream.push(std::move(c));
    return test_support::run_on(io, recv_plist(stream));
}

std::string device_list_error(std::string_view entry_body) {
    auto xml = plist_xml(std::string("<key>DeviceList</key><array><dict>") + std::string(entry_body) +
                         "</dict></array>");
    auto node = plist::parse(Bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    EXPECT_TRUE(node.has_value());
    auto list = parse_device_list(node->get());
    return list ? std::string() : list.error();
}

}  // namespace

TEST(MuxEndpoint, ResolutionRules) {
    struct Case {
        std::optional<std::string_view> env;
        const char* expected;
    } cases[] = {
        {std::nullopt, "unix:///var/run/usbmuxd"},
        {"192.0.2.10:5000", "tcp://192.0.2.10:5000"},
        {"/tmp/mux.sock", "unix:///tmp/mux.sock"},
        {"tcp://x:1", "tcp://x:1"},
        {"unix:///x", "unix:///x"},
        {"[::1]:5000", "tcp://[::1]:5000"},
        {"", "unix://"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_endpoint(c.env), c.expected);
}

TEST(MuxFrame, HeaderIsLittleEndianWithVersionTypeAndTag) {
    std::vector<std::uint8_t> payload(200, 'x');
    auto f = encode_message(payload, 1);
    ASSERT_TRUE(f);
    const std::vector<std::uint8_t> header(f->begin(), f->begin() + 16);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0xD8, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(f->size(), 216u);
}

TEST(MuxFrame, SendLimitIsU32Max) {
    EXPECT_TRUE(frame_length(0xFFFFFFFFull - 16));
    auto too_big = frame_length(0xFFFFFFFFull - 15);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "mux message too large: 4294967296 bytes exceeds u32::MAX");
}

TEST(MuxFrame, ReceiveLengthLimits) {
    auto short_frame = receive({mux_frame(15)});
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().to_string(), "protocol error: invalid message length: 15");

    auto huge = receive({mux_frame(16777217)});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "protocol error: message too large: 16777217 bytes exceeds 16777216");

    // Exactly 16 bytes: accepted by the framer, then the empty payload fails to parse.
    auto empty = receive({mux_frame(16)});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, MuxError::Kind::Protocol);
    EXPECT_NE(empty.error().message.find("property list"), std::string::npos);

    // 16 MiB is accepted: the failure is the missing payload, not the length.
    auto max = receive({mux_frame(16777216)});
    ASSERT_FALSE(max);
    EXPECT_EQ(max.error().kind, MuxError::Kind::Io);
    EXPECT_EQ(max.error().io.kind, IoKind::UnexpectedEof);
}

TEST(MuxFrame, PeerClosingMidHeaderIsUnexpectedEof) {
    auto r = receive({{0x20, 0, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MuxError::Kind::Io);
    EXPECT_EQ(r.error().io.kind, IoKind::UnexpectedEof);
}

TEST(MuxFrame, ReplyArrivingInPiecesIsReassembled) {
    auto xml = plist_xml("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>");
    auto bytes = mux_frame(static_cast<std::uint32_t>(16 + xml.size()), xml);
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t i = 0; i < bytes.size(); i += 7) {
        chunks.emplace_back(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + 7));
    }
    auto node = receive(chunks);
    ASSERT_TRUE(node);
    auto reply = parse_connect_response(node->get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->number, 0u);
}

TEST(MuxRecords, RequestKeysInFixedOrderAndPortByteSwapped) {
    auto xml = plist::to_xml(to_plist(ConnectRequest{7, 62078}).get());
    ASSERT_TRUE(xml);
    const char* keys[] = {"MessageType", "ProgName", "ClientVersionString", "BundleId",
                          "kLibUSBMuxVersion", "DeviceID", "PortNumber"};
    std::size_t pos = 0;
    for (const char* k : keys) {
        auto at = xml->find(std::string("<key>") + k + "</key>", pos);
        ASSERT_NE(at, std::string::npos) << k;
        pos = at;
    }
    EXPECT_NE(xml->find("<key>PortNumber</key>\n\t<integer>32498</integer>"), std::string::npos) << *xml;
    EXPECT_NE(xml->find("<string>quorvex-0.1</string>"), std::string::npos);
    EXPECT_NE(xml->back(), '\n');
    EXPECT_TRUE(xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    auto list = plist::to_xml(to_plist(ListDevicesRequest{}).get());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("BundleId"), std::string::npos);
    EXPECT_EQ(list->find("kLibUSBMuxVersion"), std::string::npos);
}

TEST(MuxRecords, DeviceEntryValidation) {
    const std::string props_ok = "<key>SerialNumber</key><string>u1</string><key>ConnectionType</key><string>USB</string>";
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {"<key>DeviceID</key><integer>3</integer><key>Properties</key><dict>" + props_ok + "</dict>", true},
        {"<key>DeviceID</key><integer>3</integer><key>Properties</key><dict>" + props_ok +
             "<key>ProductId</key><integer>4776</integer><key>Extra</key><true/></dict>",
         true},
        {"<key>DeviceID</key><integer>3</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string></dict>",
         false},
        {"<key>DeviceID</key><integer>-1</integer><key>Properties</key><dict>" + props_ok + "</dict>", false},
        {"<key>DeviceID</key><integer>4294967296</integer><key>Properties</key><dict>" + props_ok + "</dict>", false},
        {"<key>DeviceID</key><integer>4294967295</integer><key>Properties</key><dict>" + props_ok + "</dict>", true},
        {"<key>DeviceID</key><integer>3</integer><key>Properties</key><dict>" + props_ok +
             "<key>ProductId</key><integer>65536</integer></dict>",
         false},
        {"<key>DeviceID</key><string>3</string><key>Properties</key><dict>" + props_ok + "</dict>", false},
        {"<key>Properties</key><dict>" + props_ok + "</dict>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(device_list_error(c.body).empty(), c.ok) << c.body;
    EXPECT_EQ(device_list_error("<key>DeviceID</key><integer>3</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string></dict>"),
              "missing field `SerialNumber`");
}
