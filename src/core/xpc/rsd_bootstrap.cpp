// The bootstrap messages that make a device start talking on streams 1 and 3.
#include "rt/text.h"
#include "xpc/message.h"
#include "xpc/rsd.h"

namespace quorvex::xpc {

namespace {

// Holds the three encoded buffers, one for each write in the bootstrap sequence.
struct BootstrapMessages {
    std::vector<std::uint8_t> first;         // stream 1: an empty dictionary
    std::vector<std::uint8_t> second;        // stream 1: no body
    std::vector<std::uint8_t> reply_stream;  // stream 3: no body
};

// Builds all three with message id 0. Only the first has a body, an empty dictionary, making it 44
// bytes; the other two are 24-byte headers with body length 0.
Result<BootstrapMessages, XpcError> encode_bootstrap() {
    auto first = encode_message(XpcMessage{kFlagAlwaysSet, 0, XpcValue(XpcDictionary())});
    if (!first) return fail(std::move(first.error()));
    auto second = encode_message(XpcMessage{kFlagsSecondBootstrap, 0, std::nullopt});
    if (!second) return fail(std::move(second.error()));
    auto reply = encode_message(XpcMessage{kFlagsReplyStreamBootstrap, 0, std::nullopt});
    if (!reply) return fail(std::move(reply.error()));
    return BootstrapMessages{std::move(*first), std::move(*second), std::move(*reply)};
}

// Turns a framer failure into a protocol XpcError whose text starts with `prefix`, so the error
// names the failing step.
Result<void, XpcError> step(Result<void, H2Error> r, std::string_view prefix) {
    if (!r) return fail(XpcError::protocol(cat(prefix, r.error().to_string())));
    return {};
}

}  // namespace

// The writes go to stream 1, then open stream 3, then stream 1 again, then stream 3, stopping at
// the first failure. Stream 3 is opened before the write that targets it.
asio::awaitable<Result<void, XpcError>> queue_rsd_handshake_bootstrap_on_framer(H2Framer& framer) {
    auto messages = encode_bootstrap();
    if (!messages) co_return fail(std::move(messages.error()));
    if (auto r = step(co_await framer.write_stream(kRsdClientStream, messages->first), "rsd bootstrap write 1: "); !r)
        co_return r;
    if (auto r = step(co_await framer.open_stream(kRsdReplyStream), "rsd bootstrap open stream 3: "); !r) co_return r;
    if (auto r = step(co_await framer.write_stream(kRsdClientStream, messages->second), "rsd bootstrap write 2: "); !r)
        co_return r;
    co_return step(co_await framer.write_stream(kRsdReplyStream, messages->reply_stream), "rsd bootstrap write 3: ");
}

// Same order as the queued variant, but after each stream 1 write one whole message on stream 1 is
// read and dropped. After the stream 3 write, one message on stream 3 is read; any failed read
// ends the sequence.
asio::awaitable<Result<void, XpcError>> initialize_xpc_connection_on_framer(H2Framer& framer) {
    auto messages = encode_bootstrap();
    if (!messages) co_return fail(std::move(messages.error()));
    if (auto r = step(co_await framer.write_stream(kRsdClientStream, messages->first), "xpc init write 1: "); !r)
        co_return r;
    if (auto r = co_await discard_xpc_on_client_server(framer); !r) co_return r;
    if (auto r = step(co_await framer.open_stream(kRsdReplyStream), "xpc init open stream 3: "); !r) co_return r;
    if (auto r = step(co_await framer.write_stream(kRsdClientStream, messages->second), "xpc init write 2: "); !r)
        co_return r;
    if (auto r = co_await discard_xpc_on_client_server(framer); !r) co_return r;
    if (auto r = step(co_await framer.write_stream(kRsdReplyStream, messages->reply_stream), "xpc init write 3: "); !r)
        co_return r;
    // The reply's contents are ignored; only a complete read counts, and that read also leaves the
    // framer's in-progress flag cleared.
    auto reply = co_await read_raw_xpc_message(framer, kRsdReplyStream);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Result<void, XpcError>{};
}

}  // namespace quorvex::xpc
