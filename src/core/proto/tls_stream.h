#pragma once
// TlsStream: a TLS client session over a boxed stream, itself a ServiceStreamTrait.
// One read and one write may be in flight at once (from one strand). Only the write side
// (write, flush, shutdown) ever writes to the inner stream: records the session queues while
// reading (a TLS 1.3 KeyUpdate reply, alerts) go out ahead of the next write's records, as
// TLS 1.3 requires. A read therefore never waits for the peer to take our bytes, which would
// deadlock against a peer that is itself blocked writing to us. A write cut off mid-way keeps
// its progress, so the records stay whole.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/tls.h"
#include "rt/result.h"
#include "rt/stream.h"

struct ssl_st;
struct bio_st;

namespace quorvex::tls {

struct HandshakeError {
    enum class Kind {
        InvalidServerName,
        Io,                       // the inner stream failed or ended
        TimedOut,                 // the handshake's time limit ran out
        Tls,                      // alert, protocol or library failure
        PeerCertificateMismatch,  // the server's key is not the pinned one
    };
    Kind kind;
    std::string message;

    const std::string& to_string() const { return message; }
};

// Bounds the client handshake; a peer that stops answering half-way fails it as an I/O error.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};

class TlsStream final : public ServiceStreamTrait {
public:
    // Plaintext accepted by one write: four full records.
    static constexpr std::size_t kMaxPlaintextPerWrite = 4 * 16 * 1024;
    // One read of the inner stream: room for two full records.
    static constexpr std::size_t kNetworkReadSize = 32 * 1024;
    // Encrypted bytes moved to the inner stream per write: one write's records and overhead.
    static constexpr std::size_t kNetworkWriteSize = kMaxPlaintextPerWrite + 4 * 1024;

    // Runs the client handshake over `inner`, sending `server_name` when it is a DNS name.
    static asio::awaitable<Result<std::unique_ptr<TlsStream>, HandshakeError>> connect(
        BoxedStream inner, std::string_view server_name, std::shared_ptr<const ClientConfig> config,
        std::chrono::milliseconds handshake_limit = kHandshakeTimeout);

    TlsStream(BoxedStream inner, std::shared_ptr<const ClientConfig> config, ssl_st* ssl);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() override;

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override;
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override;
    asio::awaitable<Result<void, IoError>> flush() override;
    // Sends close_notify, then shuts the inner stream's write direction down.
    asio::awaitable<Result<void, IoError>> shutdown() override;
    // Gathers small buffers into one record instead of one record per buffer.
    asio::awaitable<Result<std::size_t, IoError>> write_vectored(std::span<const Bytes> bufs) override;
    bool is_write_vectored() const override { return true; }
    asio::any_io_executor get_executor() override;

    // "TLSv1.2" or "TLSv1.3".
    std::string_view protocol_version() const;

private:
    asio::awaitable<Result<void, HandshakeError>> handshake();
    asio::awaitable<Result<std::size_t, IoError>> write_plaintext(Bytes data);
    bool output_pending() const;
    // Moves every encrypted byte the session produced to the inner stream.
    asio::awaitable<Result<void, IoError>> send_pending();
    // Feeds one read of the inner stream to the session; false at end of stream.
    asio::awaitable<Result<bool, IoError>> receive_more();

    BoxedStream inner_;
    std::shared_ptr<const ClientConfig> config_;
    ssl_st* ssl_;
    bio_st* network_in_;   // inner stream -> session (owned by ssl_)
    bio_st* network_out_;  // session -> inner stream (owned by ssl_)
    std::unique_ptr<std::uint8_t[]> in_buf_;
    std::unique_ptr<std::uint8_t[]> out_buf_;
    std::size_t out_pos_ = 0;
    std::size_t out_len_ = 0;
    std::vector<std::uint8_t> gather_;
};

}  // namespace quorvex::tls
