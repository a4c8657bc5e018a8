/*
 * Implements lockdown framing over a service stream. send_lockdown turns a request into XML,
 * prefixes it with its length, then writes and flushes it. recv_lockdown reads one frame through a
 * BufferedReader, parses it and decodes it into the response type. The reader keeps bytes it has
 * read ahead in a fixed 8 KiB buffer between calls, so a second reader on the same stream would
 * not see them.
 */
#include "lockdown/protocol.h"

#include <algorithm>
#include <cstring>

#include "proto/byte_order.h"
#include "rt/text.h"

namespace quorvex::lockdown {

std::vector<std::uint8_t> encode_frame(Bytes body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderLength + body.size());
    // The header is the body length in big-endian order: a 300-byte body starts with 00 00 01 2C.
    append_be(frame, n);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

BufferedReader::BufferedReader(ServiceStreamTrait& stream)
    : stream_(&stream), buf_(std::make_unique<std::uint8_t[]>(kCapacity)) {}

asio::awaitable<Result<void, IoError>> BufferedReader::read_exact(MutableBytes out) {
    while (!out.empty()) {
        if (pos_ == end_) {
            // The buffer is empty here, so both indices reset to 0 and the next refill starts at
            // its front.
            pos_ = end_ = 0;
            // Large reads bypass the buffer, as nothing would be left in it anyway.
            if (out.size() >= kCapacity) co_return co_await quorvex::read_exact(*stream_, out);
            auto n = co_await stream_->read(MutableBytes(buf_.get(), kCapacity));
            if (!n) co_return fail(std::move(n.error()));
            // A read of zero bytes means end of stream; since out is not yet full, it fails as
            // unexpected-eof.
            if (*n == 0) co_return fail(IoError::unexpected_eof());
            end_ = *n;
        }
        // Copies what is buffered, up to what is still needed. With 100 bytes buffered and 4
        // wanted, 4 are copied and 96 stay for the next call.
        const std::size_t take = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), buf_.get() + pos_, take);
        pos_ += take;
        out = out.subspan(take);
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>, LockdownError>> recv_frame(BufferedReader& reader) {
    std::uint8_t header[kFrameHeaderLength];
    auto got = co_await reader.read_exact(MutableBytes(header, sizeof header));
    if (!got) co_return fail(LockdownError::from_io(std::move(got.error())));
    // This check runs before the vector is sized, so a header claiming 4 GiB costs no allocation;
    // anything above 4 MiB fails as a protocol error.
    const std::size_t length = load_be<std::uint32_t>(header);
    if (length > kMaxFrameLength) {
        co_return fail(LockdownError::protocol(cat("frame too large: ", length, " bytes exceeds ", kMaxFrameLength)));
    }
    std::vector<std::uint8_t> body(length);
    auto filled = co_await reader.read_exact(body);
    if (!filled) co_return fail(LockdownError::from_io(std::move(filled.error())));
    co_return body;
}

template <class Request>
asio::awaitable<Result<void, LockdownError>> send_lockdown(ServiceStreamTrait& writer, const Request& request) {
    auto node = to_plist(request);
    auto xml = plist::to_xml(node.get());
    if (!xml) co_return fail(LockdownError::protocol(std::move(xml.error())));
    auto frame = encode_frame(Bytes(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
    auto written = co_await write_all(writer, frame);
    if (!written) co_return fail(LockdownError::from_io(std::move(written.error())));
    // The flush comes after the write, so data a buffering stream holds is pushed out before the
    // caller waits for the reply.
    auto flushed = co_await writer.flush();
    if (!flushed) co_return fail(LockdownError::from_io(std::move(flushed.error())));
    co_return Result<void, LockdownError>{};
}

template <class Response>
asio::awaitable<Result<Response, LockdownError>> recv_lockdown(BufferedReader& reader) {
    auto body = co_await recv_frame(reader);
    if (!body) co_return fail(std::move(body.error()));
    auto root = plist::parse(*body);
    if (!root) co_return fail(LockdownError::protocol(std::move(root.error())));
    auto response = decode_response<Response>(root->get());
    if (!response) co_return fail(LockdownError::protocol(std::move(response.error())));
    co_return std::move(*response);
}

// These are explicit instantiations for the three request and three response types the header
// declares; any other type has no definition at link time.
template asio::awaitable<Result<void, LockdownError>> send_lockdown(ServiceStreamTrait&, const QueryTypeRequest&);
template asio::awaitable<Result<void, LockdownError>> send_lockdown(ServiceStreamTrait&, const StartSessionRequest&);
template asio::awaitable<Result<void, LockdownError>> send_lockdown(ServiceStreamTrait&, const StartServiceRequest&);
template asio::awaitable<Result<QueryTypeResponse, LockdownError>> recv_lockdown(BufferedReader&);
template asio::awaitable<Result<StartSessionResponse, LockdownError>> recv_lockdown(BufferedReader&);
template asio::awaitable<Result<StartServiceResponse, LockdownError>> recv_lockdown(BufferedReader&);

}  // namespace quorvex::lockdown
