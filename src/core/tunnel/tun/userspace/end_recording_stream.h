#pragma once
// The CoreDeviceProxy stream of a userspace tunnel, as its packet tasks use it: every call goes
// to the real stream, and the first failure or end of stream is recorded as the reason why the
// packet path ended (the tasks themselves only stop).
#include <memory>

#include "rt/stream.h"
#include "tunnel/path_end.h"

namespace quorvex::tunnel::userspace {

class EndRecordingStream final : public ServiceStreamTrait {
public:
    EndRecordingStream(BoxedStream inner, std::shared_ptr<PathEnd> path_end)
        : inner_(std::move(inner)), path_end_(std::move(path_end)) {}

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override;
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override;
    asio::awaitable<Result<void, IoError>> flush() override;
    asio::awaitable<Result<void, IoError>> shutdown() override;
    asio::awaitable<Result<std::size_t, IoError>> write_vectored(std::span<const Bytes> bufs) override;
    bool is_write_vectored() const override { return inner_->is_write_vectored(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    void record(const IoError& error);

    BoxedStream inner_;
    std::shared_ptr<PathEnd> path_end_;
};

}  // namespace quorvex::tunnel::userspace
