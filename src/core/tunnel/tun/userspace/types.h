#pragma once
// Values that flow between the tasks of a userspace tunnel.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/packet.h"

namespace quorvex::tunnel::userspace {

inline constexpr std::string_view kLogTarget = "quorvex_core::tunnel::tun::userspace";

using tunnel::Packet;
// A piece of one proxied TCP connection's byte stream.
using Chunk = std::vector<std::uint8_t>;
// An IPv6 address in network byte order.
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Compressed textual form ("fd00::1").
std::string ipv6_text(const Ipv6Bytes& address);

}  // namespace quorvex::tunnel::userspace
