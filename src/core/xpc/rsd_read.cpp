// Reading XPC messages from HTTP/2 streams, and looking for the handshake among them.
#include <algorithm>

#include "rt/log.h"
#include "rt/text.h"
#include "proto/byte_order.h"
#include "xpc/message.h"
#include "xpc/rsd.h"

namespace quorvex::xpc {

namespace {

constexpr std::string_view kLogTarget = "quorvex_core::xpc::rsd";

// Prefixes an H2 error's text with the step that failed.
XpcError wrapped(std::string_view step, const H2Error& e) { return XpcError::protocol(cat(step, e.to_string())); }

}  // namespace

asio::awaitable<Result<RawXpcMessage, XpcError>> read_raw_xpc_message(H2Framer& framer, std::uint32_t stream) {
    // Once the flag is set, every later read on this framer fails at once, because the next bytes
    // may be the middle of the abandoned message.
    if (framer.state().xpc_read_in_progress) {
        co_return fail(XpcError::protocol("a previous XPC read was cancelled mid-message; the connection is no longer "
                                          "frame-aligned and must be re-established"));
    }
    auto header = co_await framer.read_stream(stream, kWrapperHeaderLen);
    if (!header) co_return fail(wrapped("read header: ", header.error()));
    // From here on a message half read leaves the stream misaligned; only success clears this.
    framer.set_xpc_read_in_progress(true);
    // The flags sit at offset 4 and the body length at offset 8 of the header; body_len_limit
    // chooses the allowed maximum from the flags.
    const auto flags = load_le<std::uint32_t>(header->data() + 4);
    auto body_len = checked_xpc_body_len(load_le<std::uint64_t>(header->data() + 8), body_len_limit(flags));
    if (!body_len) co_return fail(std::move(body_len.error()));

    RawXpcMessage message;
    const auto total = static_cast<std::size_t>(*body_len);
    // The first reserve covers the header and at most one chunk, so a large declared length costs
    // no memory until its bytes arrive.
    message.bytes.reserve(kWrapperHeaderLen + std::min(total, kXpcBodyChunk));
    message.bytes.insert(message.bytes.end(), header->data(), header->data() + header->size());
    std::size_t remaining = total;
    while (remaining > 0) {
        auto chunk = co_await framer.read_stream(stream, std::min(remaining, kXpcBodyChunk));
        if (!chunk) co_return fail(wrapped("read body: ", chunk.error()));
        // Grow by doubling as usual, but never past the declared size: a 64 MiB body must not
        // leave a 128 MiB buffer behind.
        if (message.bytes.capacity() - message.bytes.size() < chunk->size()) {
            // Example with a 20,000,000-byte body, where each read returns everything requested.
            // Capacity starts at 24 + 16,760,832. The second chunk of 3,239,168 needs room;
            // doubling would give 33,521,712, and the cap trims it to 20,000,024.
            message.bytes.reserve(std::min(kWrapperHeaderLen + total,
                                           std::max(message.bytes.size() + chunk->size(), 2 * message.bytes.capacity())));
        }
        message.bytes.insert(message.bytes.end(), chunk->data(), chunk->data() + chunk->size());
        // `remaining` drops by the bytes actually received, so the loop ends exactly at the
        // declared length.
        remaining -= chunk->size();
    }
    framer.set_xpc_read_in_progress(false);
    co_return message;
}

// Reads one whole message on stream 1 and drops it; an error is passed on unchanged.
asio::awaitable<Result<void, XpcError>> discard_xpc_on_client_server(H2Framer& framer) {
    auto message = co_await read_raw_xpc_message(framer, kRsdClientStream);
    if (!message) co_return fail(std::move(message.error()));
    co_return Result<void, XpcError>{};
}

asio::awaitable<Result<RsdHandshake, XpcError>> read_rsd_handshake(H2Framer& framer) {
    std::optional<XpcError> last_error;
    // A read error ends the search at once; only decode or parse failures are skipped, up to six
    // messages in all.
    for (int attempt = 0; attempt < kMaxHandshakeMessages; ++attempt) {
        auto raw = co_await read_raw_xpc_message(framer, kRsdClientStream);
        if (!raw) co_return fail(std::move(raw.error()));
        auto parsed = [&]() -> Result<RsdHandshake, XpcError> {
            auto message = decode_message(std::move(raw->bytes));
            if (!message) return fail(std::move(message.error()));
            return parse_handshake_message(message->body);
        }();
        if (parsed) co_return std::move(*parsed);
        QLOG_DEBUG(kLogTarget, cat("RSD: skipping non-handshake stream-1 message: ", parsed.error().to_string()));
        last_error = std::move(parsed.error());
    }
    // After six skipped messages, the last parse error is returned, so the caller sees why the
    // final message was rejected.
    co_return fail(last_error ? std::move(*last_error) : XpcError::protocol("RSD: no handshake message received"));
}

asio::awaitable<Result<RsdHandshake, XpcError>> handshake_on_framer(H2Framer& framer) {
    co_return co_await read_rsd_handshake(framer);
}

}  // namespace quorvex::xpc
