// Fuzz target: XPC message decoding, and re-encoding whatever decodes.
#include "xpc/message.h"

using namespace quorvex::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = decode_message(std::vector<std::uint8_t>(data, data + size));
    if (!decoded) return 0;
    // A decoded message encodes, and that encoding decodes and encodes to the same bytes (bytes,
    // not trees: a NaN double is not equal to itself).
    auto again = encode_message(*decoded);
    if (!again) __builtin_trap();
    auto round = decode_message(*again);
    if (!round) __builtin_trap();
    auto twice = encode_message(*round);
    if (!twice || *twice != *again) __builtin_trap();
    return 0;
}
