#pragma once
// The lockdown session: QueryType and StartSession in plaintext, then TLS authenticated by the
// pair record; StartService over it.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lockdown/error.h"
#include "lockdown/pair_record.h"
#include "lockdown/protocol.h"
#include "proto/tls.h"
#include "proto/tls_stream.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::lockdown {

inline constexpr std::string_view kTlsServerName = "lockdown";

// Bounds one plaintext request and its reply (QueryType, StartSession): a device that stalls in
// the exchange fails it with a timed-out I/O error naming the request.
inline constexpr std::chrono::milliseconds kExchangeTimeout{30000};
// Bounds a StartService request and its reply; the device may take a moment to start a service.
inline constexpr std::chrono::milliseconds kStartServiceTimeout{30000};

// The time limits of a lockdown session's start; tests shorten them.
struct SessionLimits {
    std::chrono::milliseconds exchange = kExchangeTimeout;
    std::chrono::milliseconds tls_handshake = tls::kHandshakeTimeout;
};

// The open session: TLS over the lockdown connection, with a read buffer in front of it.
// Dropping it (or close()) closes the lockdown connection.
class LockdownSession {
public:
    explicit LockdownSession(std::unique_ptr<tls::TlsStream> stream)
        : stream_(std::move(stream)), reader_(std::make_unique<BufferedReader>(*stream_)) {}

    ServiceStreamTrait& writer() { return *stream_; }
    BufferedReader& reader() { return *reader_; }
    bool is_open() const { return stream_ != nullptr; }
    void close() {
        reader_.reset();
        stream_.reset();
    }

private:
    std::unique_ptr<tls::TlsStream> stream_;
    std::unique_ptr<BufferedReader> reader_;
};

struct StartedService {
    std::uint16_t port;
    bool enable_ssl;
};

// Client certificate and key from the pair record; the device must present the public key of
// the record's DeviceCertificate.
Result<std::shared_ptr<const tls::ClientConfig>, LockdownError> build_tls_config(const PairRecord& pair_record);

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> build_tls_connection(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record,
    std::chrono::milliseconds handshake_limit = tls::kHandshakeTimeout);

asio::awaitable<Result<LockdownSession, LockdownError>> start_lockdown_session(BoxedStream stream,
                                                                               const PairRecord& pair_record,
                                                                               SessionLimits limits = {});

// The service's port and whether it wants TLS; the session stays usable, unless the limit cut
// the exchange off (the session is then closed: its stream is out of step).
asio::awaitable<Result<StartedService, LockdownError>> start_service(
    LockdownSession& session, std::string_view service, std::chrono::milliseconds limit = kStartServiceTimeout);

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls(
    BoxedStream stream, const PairRecord& pair_record, std::chrono::milliseconds handshake_limit = tls::kHandshakeTimeout);

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls_with_server_name(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record,
    std::chrono::milliseconds handshake_limit = tls::kHandshakeTimeout);

}  // namespace quorvex::lockdown
