/*
 * Formats a 16-byte IPv6 address into compressed text with inet_ntop, or "?" when the conversion
 * fails.
 */
#include "tunnel/tun/userspace/types.h"

#include <arpa/inet.h>

namespace quorvex::tunnel::userspace {

std::string ipv6_text(const Ipv6Bytes& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, address.data(), text, sizeof(text)) == nullptr) return "?";
    return text;
}

}  // namespace quorvex::tunnel::userspace
