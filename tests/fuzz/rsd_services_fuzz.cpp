// Fuzz target: the RSD handshake message (an XPC message carrying the device's identity and
// service list) decoded and parsed into service descriptors.
#include "xpc/message.h"
#include "xpc/rsd.h"

using namespace quorvex::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode_message(std::vector<std::uint8_t>(data, data + size));
    if (!message) return 0;
    (void)parse_handshake_message(message->body);
    return 0;
}
