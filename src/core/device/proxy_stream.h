#pragma once
// ProxyStream: the stream to the CoreDeviceProxy service, plain or TLS as the device asked.
// Every operation goes straight to the variant's stream (no extra coroutine frame per call).
// A moved-from ProxyStream must not be used.
#include <memory>

#include "proto/tls_stream.h"
#include "rt/stream.h"

namespace quorvex::device {

class ProxyStream final : public ServiceStreamTrait {
public:
    enum class Variant { Plain, Tls };

    static ProxyStream plain(BoxedStream stream) { return ProxyStream(Variant::Plain, std::move(stream)); }
    static ProxyStream tls(std::unique_ptr<tls::TlsStream> session) {
        return ProxyStream(Variant::Tls, std::move(session));
    }

    ProxyStream(ProxyStream&&) noexcept = default;
    ProxyStream& operator=(ProxyStream&&) noexcept = default;

    Variant variant() const { return variant_; }

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override { return inner_->read(buf); }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override { return inner_->write(data); }
    asio::awaitable<Result<void, IoError>> flush() override { return inner_->flush(); }
    asio::awaitable<Result<void, IoError>> shutdown() override { return inner_->shutdown(); }
    asio::awaitable<Result<std::size_t, IoError>> write_vectored(std::span<const Bytes> bufs) override {
        return inner_->write_vectored(bufs);
    }
    bool is_write_vectored() const override { return inner_->is_write_vectored(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    ProxyStream(Variant variant, BoxedStream inner) : variant_(variant), inner_(std::move(inner)) {}

    Variant variant_;
    BoxedStream inner_;
};

}  // namespace quorvex::device
