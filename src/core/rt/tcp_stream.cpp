/*
 * Adapts an asio TCP socket to the stream interface. connect opens a socket and connects it on the
 * caller's executor. Each read or write is one async_*_some call whose error becomes an IoError,
 * so it may move fewer bytes than asked. flush does nothing, and shutdown closes only the sending
 * side.
 */
#include "rt/tcp_stream.h"

#include <asio/this_coro.hpp>

#include <array>

#include "rt/asio_compat.h"
#include "rt/cloexec.h"

namespace quorvex {

namespace {
// Non-empty buffers beyond this many are left unsent, and the short count returned tells the
// caller to write again.
constexpr std::size_t kMaxVectoredBuffers = 16;
}

asio::awaitable<Result<std::unique_ptr<TcpStream>, IoError>> TcpStream::connect(asio::ip::tcp::endpoint endpoint) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec = rt::open_cloexec(socket, endpoint.protocol());
    // The connect runs only if opening worked, so the one check below covers both failures.
    if (!ec) std::tie(ec) = co_await socket.async_connect(endpoint, rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    std::error_code ignored;
    // A failed no-delay option is ignored, and the connection is still returned.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<Result<std::size_t, IoError>> TcpStream::read(MutableBytes buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), rt::use_tuple);
    // End of file is reported as a zero-byte read, the same result an empty buffer gives.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from(ec));
    co_return n;
}

asio::awaitable<Result<std::size_t, IoError>> TcpStream::write(Bytes data) {
    if (data.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    co_return n;
}

asio::awaitable<Result<std::size_t, IoError>> TcpStream::write_vectored(std::span<const Bytes> bufs) {
    std::array<asio::const_buffer, kMaxVectoredBuffers> seq;
    std::size_t count = 0;
    for (Bytes b : bufs) {
        if (count == seq.size()) break;
        if (!b.empty()) seq[count++] = asio::buffer(b.data(), b.size());
    }
    if (count == 0) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(std::span(seq.data(), count), rt::use_tuple);
    if (ec) co_return fail(IoError::from(ec));
    co_return n;
}

asio::awaitable<Result<void, IoError>> TcpStream::flush() { co_return Result<void, IoError>{}; }

asio::awaitable<Result<void, IoError>> TcpStream::shutdown() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return fail(IoError::from(ec));
    co_return Result<void, IoError>{};
}

}  // namespace quorvex
