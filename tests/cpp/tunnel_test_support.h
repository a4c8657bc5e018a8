#pragma once
// Test doubles for the tunnel tests: stream decorators that outlive or fault the stream a
// tunnel owns, an in-memory TUN device, and an IPv6 packet builder.
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "rt/asio_compat.h"
#include "rt/stream.h"
#include "support/scripted_stream.h"
#include "tunnel/packet.h"
#include "tunnel/tun/device.h"

namespace quorvex::test_support {

// A packet of the given version and Payload Length, its payload filled with `fill`.
inline tunnel::Packet ipv6_packet(std::size_t payload_length, std::uint8_t fill = 0xA5, std::uint8_t version = 6) {
    tunnel::Packet p(tunnel::kIpv6HeaderSize + payload_length, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    p[1] = 0x12;  // traffic class and flow label pass through untouched
    p[4] = static_cast<std::uint8_t>(payload_length >> 8);
    p[5] = static_cast<std::uint8_t>(payload_length & 0xFF);
    p[6] = 59;  // no next header
    p[7] = 64;
    return p;
}

// Hands a shared stream to an owner (a tunnel) while the test keeps looking at it; records
// when the owner drops it.
class StreamRef final : public ServiceStreamTrait {
public:
    StreamRef(std::shared_ptr<ServiceStreamTrait> inner, std::shared_ptr<std::atomic<bool>> dropped)
        : inner_(std::move(inner)), dropped_(std::move(dropped)) {}
    ~StreamRef() override { dropped_->store(true); }

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override { return inner_->read(buf); }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override { return inner_->write(data); }
    asio::awaitable<Result<void, IoError>> flush() override { return inner_->flush(); }
    asio::awaitable<Result<void, IoError>> shutdown() override { return inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    std::shared_ptr<ServiceStreamTrait> inner_;
    std::shared_ptr<std::atomic<bool>> dropped_;
};

// Reads from a ScriptedStream; every write fails in the chosen way.
class WriteFaultStream final : public ServiceStreamTrait {
public:
    enum class Fault { AcceptNothing, Error };
    WriteFaultStream(asio::any_io_executor ex, Fault fault, ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Eof)
        : inner_(std::move(ex), at_end), fault_(fault) {}

    ScriptedStream& inner() { return inner_; }

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override { return inner_.read(buf); }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes) override {
        if (fault_ == Fault::AcceptNothing) co_return std::size_t{0};
        co_return fail(IoError::with(IoKind::BrokenPipe, "Broken pipe"));
    }
    asio::awaitable<Result<void, IoError>> flush() override { return inner_.flush(); }
    asio::awaitable<Result<void, IoError>> shutdown() override { return inner_.shutdown(); }
    asio::any_io_executor get_executor() override { return inner_.get_executor(); }

private:
    ScriptedStream inner_;
    Fault fault_;
};

// An in-memory TUN device: yields its scripted packets, then waits; records what it is given.
class FakeTun final : public tunnel::tun::TunDevice {
public:
    struct Log {
        std::vector<tunnel::Packet> written;
        std::atomic<bool> dropped{false};
    };

    FakeTun(asio::any_io_executor ex, std::shared_ptr<Log> log, std::deque<tunnel::Packet> to_read = {})
        : ex_(std::move(ex)), log_(std::move(log)), to_read_(std::move(to_read)) {}
    ~FakeTun() override { log_->dropped.store(true); }

    void fail_writes(tunnel::TunnelError e) { write_error_ = std::move(e); }

    asio::awaitable<Result<tunnel::Packet, tunnel::TunnelError>> read_packet() override {
        if (to_read_.empty()) {
            asio::steady_timer forever(ex_, std::chrono::hours(24));
            auto [ec] = co_await forever.async_wait(rt::use_tuple);
            co_return fail(tunnel::TunnelError::from_io(IoError::from(ec)));
        }
        auto p = std::move(to_read_.front());
        to_read_.pop_front();
        co_return p;
    }

    asio::awaitable<Result<void, tunnel::TunnelError>> write_packet(Bytes packet) override {
        if (write_error_) co_return fail(*write_error_);
        log_->written.emplace_back(packet.begin(), packet.end());
        co_return Result<void, tunnel::TunnelError>{};
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Log> log_;
    std::deque<tunnel::Packet> to_read_;
    std::optional<tunnel::TunnelError> write_error_;
};

}  // namespace quorvex::test_support
