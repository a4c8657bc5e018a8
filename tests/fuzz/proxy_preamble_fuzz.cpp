// Fuzz target: the 20-byte preamble a local client sends to the userspace proxy. Whatever is
// accepted encodes back to the same bytes; only an out-of-range port is refused.
#include <algorithm>

#include "tunnel/tun/userspace/proxy_preamble.h"

using namespace quorvex::tunnel::userspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kProxyPreambleSize) return 0;
    ProxyPreamble preamble{};
    std::copy_n(data, kProxyPreambleSize, preamble.begin());
    auto parsed = parse_proxy_preamble(preamble);
    if (!parsed) {
        if (preamble[18] == 0 && preamble[19] == 0) __builtin_trap();
        return 0;
    }
    if (encode_proxy_preamble(parsed->address, parsed->port) != preamble) __builtin_trap();
    return 0;
}
