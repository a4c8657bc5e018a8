#pragma once
// IPv6 packets as both packet paths carry them: back to back on the CoreDeviceProxy stream,
// each exactly the 40-byte fixed header plus Payload Length bytes, never modified.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/mtu.h"

namespace quorvex::tunnel {

using Packet = std::vector<std::uint8_t>;
using Ipv6Header = std::span<const std::uint8_t, kIpv6HeaderSize>;

inline constexpr std::uint8_t kIpv6Version = 6;

inline std::uint8_t ip_version(Ipv6Header header) { return header[0] >> 4; }

inline std::size_t ipv6_payload_length(Ipv6Header header) {
    return (std::size_t{header[4]} << 8) | header[5];
}

}  // namespace quorvex::tunnel
