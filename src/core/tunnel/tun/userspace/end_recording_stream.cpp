/*
 * Forwards every stream call to the inner stream unchanged and reports read, write and flush
 * failures, and an end of stream seen by read, to the shared PathEnd as tunnel error text.
 */
#include "tunnel/tun/userspace/end_recording_stream.h"

#include "tunnel/error.h"

namespace quorvex::tunnel::userspace {

void EndRecordingStream::record(const IoError& error) { path_end_->record(TunnelError::from_io(error).to_string()); }

asio::awaitable<Result<std::size_t, IoError>> EndRecordingStream::read(MutableBytes buf) {
    auto n = co_await inner_->read(buf);
    if (!n) {
        record(n.error());
    } else if (*n == 0 && !buf.empty()) {
        record(IoError::unexpected_eof());
    }
    co_return n;
}

asio::awaitable<Result<std::size_t, IoError>> EndRecordingStream::write(Bytes data) {
    auto n = co_await inner_->write(data);
    if (!n) record(n.error());
    co_return n;
}

asio::awaitable<Result<std::size_t, IoError>> EndRecordingStream::write_vectored(std::span<const Bytes> bufs) {
    auto n = co_await inner_->write_vectored(bufs);
    if (!n) record(n.error());
    co_return n;
}

asio::awaitable<Result<void, IoError>> EndRecordingStream::flush() {
    auto done = co_await inner_->flush();
    if (!done) record(done.error());
    co_return done;
}

// A shutdown failure is returned without being recorded.
asio::awaitable<Result<void, IoError>> EndRecordingStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace quorvex::tunnel::userspace
