// Fuzz target: XPC message decoding, and re-encoding whatever decodes.
#include "fuzz_target.h"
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

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
    XpcDictionary services;
    XpcDictionary entry;
    entry.insert("Port", XpcValue("58783"));
    entry.insert("Features", XpcValue(XpcArray{XpcValue("a"), XpcValue(std::int64_t{-1}), XpcValue(1.5)}));
    services.insert("com.apple.x", XpcValue(entry));
    XpcDictionary root;
    root.insert("MessageType", XpcValue("Handshake"));
    root.insert("Services", XpcValue(services));
    std::uint8_t blob[7] = {1, 2, 3, 4, 5, 6, 7};
    root.insert("Blob", XpcValue(SharedBytes::copy_of(blob)));
    root.insert("Transfer", XpcValue(XpcFileTransfer(3, XpcValue(XpcUuid{}))));
    root.insert("When", XpcValue(XpcDate{99}));
    root.insert("Flag", XpcValue(true));
    root.insert("Nothing", XpcValue());
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& message : {XpcMessage{1, 0, XpcValue(root)}, XpcMessage{0x00100001, 7, std::nullopt},
                                XpcMessage{1, 0, XpcValue(XpcDictionary())}}) {
        seeds.push_back(*encode_message(message));
    }
    return seeds;
}
