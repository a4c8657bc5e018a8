#pragma once
// A TCP connection as a ServiceStreamTrait (RSD connections, the local proxy's clients).
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex {

class TcpStream final : public ServiceStreamTrait {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    // Connects on the calling coroutine's executor; no time limit of its own.
    static asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> connect(asio::ip::tcp::endpoint endpoint);

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override;
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override;
    asio::awaitable<Result<void, IoError>> flush() override;
    asio::awaitable<Result<void, IoError>> shutdown() override;
    asio::awaitable<Result<std::size_t, IoError>> write_vectored(std::span<const Bytes> bufs) override;
    bool is_write_vectored() const override { return true; }
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace quorvex
