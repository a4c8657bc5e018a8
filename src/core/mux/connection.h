#pragma once
// UsbmuxStream: the socket to usbmuxd (Unix or TCP); after a Connect it carries a device port.
#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::mux {

inline constexpr std::chrono::milliseconds kTcpConnectTimeout{10000};

class UsbmuxStream final : public ServiceStreamTrait {
public:
    enum class Variant { Tcp, Unix };
    using Socket = asio::generic::stream_protocol::socket;

    UsbmuxStream(Variant variant, Socket socket) : variant_(variant), socket_(std::move(socket)) {}
    UsbmuxStream(const UsbmuxStream&) = delete;
    UsbmuxStream& operator=(const UsbmuxStream&) = delete;
    ~UsbmuxStream() override;

    // Connects to an endpoint string ("unix://path" or "tcp://host:port").
    static asio::awaitable<Result<std::unique_ptr<UsbmuxStream>, IoError>> connect(std::string endpoint);

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override;
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override;
    asio::awaitable<Result<void, IoError>> flush() override;
    asio::awaitable<Result<void, IoError>> shutdown() override;
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    Variant variant() const { return variant_; }
    Socket& socket() { return socket_; }

private:
    Variant variant_;
    Socket socket_;
};

// TCP connect with name resolution under a deadline; texts name the whole endpoint.
asio::awaitable<Result<asio::ip::tcp::socket, IoError>> connect_tcp_with_timeout(
    std::string_view endpoint, std::string_view host_port, std::chrono::milliseconds limit);

}  // namespace quorvex::mux
