#pragma once
// ServiceStreamTrait: an owned, bidirectional asynchronous byte stream to a device service.
// One read and one write may be in flight at once, provided both are started from the same
// strand (the stream objects are not thread-safe); a tunnel runs its tasks on one strand.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rt/io_error.h"
#include "rt/result.h"

namespace quorvex {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

class ServiceStreamTrait {
public:
    virtual ~ServiceStreamTrait() = default;

    // Fills part of `buf`; 0 means end of stream (for a non-empty buffer).
    virtual asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) = 0;
    // Accepts some of `data` (at least one byte for non-empty data, unless it fails).
    virtual asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) = 0;
    virtual asio::awaitable<Result<void, IoError>> flush() = 0;
    // Shuts the write direction down.
    virtual asio::awaitable<Result<void, IoError>> shutdown() = 0;
    // Default: writes the first non-empty buffer only.
    virtual asio::awaitable<Result<std::size_t, IoError>> write_vectored(std::span<const Bytes> bufs);
    virtual bool is_write_vectored() const { return false; }

    virtual asio::any_io_executor get_executor() = 0;
};

using BoxedStream = std::unique_ptr<ServiceStreamTrait>;

// Loops over partial writes; a write that accepts nothing fails as write-zero.
asio::awaitable<Result<void, IoError>> write_all(ServiceStreamTrait& stream, Bytes data);
// Fills `buf` completely; an early end of stream fails as unexpected-eof.
asio::awaitable<Result<void, IoError>> read_exact(ServiceStreamTrait& stream, MutableBytes buf);

}  // namespace quorvex
