/*
 * Builds a default vectored write and the full-buffer read and write loops on top of the stream's
 * own virtual read and write.
 */
#include "rt/stream.h"

namespace quorvex {

asio::awaitable<Result<std::size_t, IoError>> ServiceStreamTrait::write_vectored(std::span<const Bytes> bufs) {
    // Only the first non-empty buffer is written, so fewer bytes than the total may be accepted;
    // all-empty input gives 0.
    for (Bytes b : bufs) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

asio::awaitable<Result<void, IoError>> write_all(ServiceStreamTrait& stream, Bytes data) {
    while (!data.empty()) {
        auto n = co_await stream.write(data);
        if (!n) co_return fail(std::move(n.error()));
        // A write that accepts nothing for non-empty data would loop for ever, so it fails
        // instead.
        if (*n == 0) co_return fail(IoError::write_zero());
        data = data.subspan(*n);
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<void, IoError>> read_exact(ServiceStreamTrait& stream, MutableBytes buf) {
    while (!buf.empty()) {
        auto n = co_await stream.read(buf);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(IoError::unexpected_eof());
        // For example, a 10-byte buffer filled by reads of 4 and then 6 bytes ends after two
        // reads.
        buf = buf.subspan(*n);
    }
    co_return Result<void, IoError>{};
}

}  // namespace quorvex
