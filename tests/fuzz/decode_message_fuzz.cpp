// Fuzz target: XPC message decoding, and re-encoding whatever decodes.
#include "xpc/message.h"

using namespace quorvex::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = decode_message(std::vector<std::uint8_t>(data, data + size));
    if (!decoded) return 0;
    // A decoded message encodes, and the encoding decodes to the same tree.
    auto again = encode_message(*decoded);
    if (!again) __builtin_trap();
    auto round = decode_message(*again);
    if (!round || round->body != decoded->body || round->flags != decoded->flags) __builtin_trap();
    return 0;
}
