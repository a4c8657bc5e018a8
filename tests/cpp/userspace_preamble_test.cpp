// The local proxy preamble: 16 address bytes in network order, a 32-bit little-endian port.
#include <gtest/gtest.h>

#include "tunnel/tun/userspace/proxy_preamble.h"

using namespace quorvex::tunnel::userspace;

namespace {

// Fills the address with fd at byte 0 and 01 at byte 15, zeros between, and places the four port
// bytes at offsets 16 to 19.
ProxyPreamble preamble_with_port_bytes(std::array<std::uint8_t, 4> port) {
    ProxyPreamble p{};
    p[0] = 0xfd;
    p[15] = 0x01;
    std::copy(port.begin(), port.end(), p.begin() + 16);
    return p;
}

}  // namespace

TEST(UserspacePreamble, PortFieldIsLittleEndianAndBelow65536) {
    struct Case {
        std::array<std::uint8_t, 4> bytes;
        std::optional<std::uint16_t> port;  // nothing: refused
        const char* error;
    };
    // Ports read little-endian: 50 C3 00 00 is 0xC350 = 50000, and 70 11 01 00 is 0x011170 =
    // 70000, which exceeds 65535 and is refused.
    const Case cases[] = {
        {{0x50, 0xC3, 0x00, 0x00}, 50000, nullptr},
        {{0x00, 0x00, 0x00, 0x00}, 0, nullptr},
        {{0xFF, 0xFF, 0x00, 0x00}, 65535, nullptr},
        {{0x00, 0x00, 0x01, 0x00}, std::nullopt, "userspace proxy port is outside u16 range: 65536"},
        {{0x70, 0x11, 0x01, 0x00}, std::nullopt, "userspace proxy port is outside u16 range: 70000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, "userspace proxy port is outside u16 range: 4294967295"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_proxy_preamble(preamble_with_port_bytes(c.bytes));
        if (c.port) {
            ASSERT_TRUE(parsed.has_value()) << *c.port;
            EXPECT_EQ(parsed->port, *c.port);
            // The address bytes must come through untouched alongside the port.
            EXPECT_EQ(parsed->address[0], 0xfd);
            EXPECT_EQ(parsed->address[15], 0x01);
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.error;
            // A refusal is InvalidInput, and its message gives the decoded 32-bit value in
            // decimal.
            EXPECT_EQ(parsed.error().kind, quorvex::IoKind::InvalidInput);
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
}

TEST(UserspacePreamble, EncodeMatchesTheWireLayout) {
    Ipv6Bytes address{};
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(i + 1);
    ProxyPreamble p = encode_proxy_preamble(address, 50000);
    // The address is copied as is into the first 16 bytes, then 50000 follows low byte first.
    EXPECT_TRUE(std::equal(address.begin(), address.end(), p.begin()));
    EXPECT_EQ(p[16], 0x50);
    EXPECT_EQ(p[17], 0xC3);
    EXPECT_EQ(p[18], 0x00);
    EXPECT_EQ(p[19], 0x00);
    // Parsing the encoded bytes gives back the same address and port.
    auto back = parse_proxy_preamble(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->address, address);
    EXPECT_EQ(back->port, 50000);
}
