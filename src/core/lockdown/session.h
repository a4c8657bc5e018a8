#pragma once
// The lockdown session: QueryType and StartSession in plaintext, then TLS authenticated by the
// pair record; StartService over it.
#include <asio/awaitable.hpp>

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
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record);

asio::awaitable<Result<LockdownSession, LockdownError>> start_lockdown_session(BoxedStream stream,
                                                                               const PairRecord& pair_record);

// The service's port and whether it wants TLS; the session stays usable.
asio::awaitable<Result<StartedService, LockdownError>> start_service(LockdownSession& session,
                                                                     std::string_view service);

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls(
    BoxedStream stream, const PairRecord& pair_record);

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls_with_server_name(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record);

}  // namespace quorvex::lockdown
