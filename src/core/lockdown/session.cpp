#include "lockdown/session.h"

#include "lockdown/messages.h"
#include "rt/log.h"
#include "rt/text.h"

namespace quorvex::lockdown {

namespace {

constexpr const char* kLogTarget = "quorvex_core::lockdown::session";

LockdownError config_error(const tls::ConfigError& e) {
    using Kind = tls::ConfigError::Kind;
    switch (e.kind) {
        case Kind::CertificatePem: return LockdownError::protocol("failed to parse host certificate PEM: " + e.reason);
        case Kind::CertificateChainEmpty: return LockdownError::protocol("pair record host certificate chain is empty");
        case Kind::KeyPem: return LockdownError::protocol("failed to parse host private key PEM: " + e.reason);
        case Kind::KeyMissing: return LockdownError::protocol("pair record host private key is missing");
        case Kind::PinnedCertificatePem:
            return LockdownError::protocol("failed to parse device certificate PEM: " + e.reason);
        case Kind::PinnedCertificateMissing: return LockdownError::protocol("pair record device certificate is empty");
        case Kind::ClientAuth:
            return LockdownError::protocol("client authentication configuration failed: " + e.reason);
        case Kind::Library: return LockdownError::protocol("TLS configuration failed: " + e.reason);
    }
    return LockdownError::protocol(e.reason);
}

LockdownError handshake_error(const tls::HandshakeError& e) {
    using Kind = tls::HandshakeError::Kind;
    switch (e.kind) {
        case Kind::InvalidServerName: return LockdownError::protocol(e.message);
        case Kind::PeerCertificateMismatch:
            return LockdownError::protocol("TLS handshake: device certificate does not match the pair record's DeviceCertificate");
        case Kind::Io:
        case Kind::Tls: return LockdownError::protocol("TLS handshake: " + e.message);
    }
    return LockdownError::protocol("TLS handshake: " + e.message);
}

}  // namespace

Result<std::shared_ptr<const tls::ClientConfig>, LockdownError> build_tls_config(const PairRecord& pair_record) {
    auto config = tls::build_client_config(pair_record.host_certificate, pair_record.host_private_key.bytes(),
                                           pair_record.device_certificate);
    if (!config) return fail(config_error(config.error()));
    return std::move(*config);
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> build_tls_connection(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record) {
    auto config = build_tls_config(pair_record);
    if (!config) co_return fail(std::move(config.error()));
    auto session = co_await tls::TlsStream::connect(std::move(stream), server_name, std::move(*config));
    if (!session) co_return fail(handshake_error(session.error()));
    co_return std::move(*session);
}

asio::awaitable<Result<LockdownSession, LockdownError>> start_lockdown_session(BoxedStream stream,
                                                                               const PairRecord& pair_record) {
    std::size_t unexpected = 0;
    {
        BufferedReader reader(*stream);
        const QueryTypeRequest query;
        auto sent = co_await send_lockdown(*stream, query);
        if (!sent) co_return fail(std::move(sent.error()));
        // Only a successful decode matters; the type is not compared with anything.
        auto type = co_await recv_lockdown<QueryTypeResponse>(reader);
        if (!type) co_return fail(std::move(type.error()));

        const StartSessionRequest start{pair_record.host_id, pair_record.system_buid};
        sent = co_await send_lockdown(*stream, start);
        if (!sent) co_return fail(std::move(sent.error()));
        auto started = co_await recv_lockdown<StartSessionResponse>(reader);
        if (!started) co_return fail(std::move(started.error()));
        if (!started->enable_session_ssl) co_return fail(LockdownError::protocol("device did not enable SSL"));
        unexpected = reader.buffered();
    }
    if (unexpected > 0) {
        co_return fail(LockdownError::protocol(cat("device sent ", unexpected,
                                                   " unexpected bytes after the StartSession response; refusing to "
                                                   "start TLS and lose them")));
    }
    auto tls_stream = co_await build_tls_connection(std::move(stream), kTlsServerName, pair_record);
    if (!tls_stream) co_return fail(std::move(tls_stream.error()));
    co_return LockdownSession(std::move(*tls_stream));
}

asio::awaitable<Result<StartedService, LockdownError>> start_service(LockdownSession& session,
                                                                     std::string_view service) {
    const StartServiceRequest request{std::string(service)};
    auto sent = co_await send_lockdown(session.writer(), request);
    if (!sent) co_return fail(std::move(sent.error()));
    auto response = co_await recv_lockdown<StartServiceResponse>(session.reader());
    if (!response) co_return fail(std::move(response.error()));
    if (response->error) {
        co_return fail(LockdownError::protocol(cat("StartService '", request.service, "' failed: ", *response->error)));
    }
    if (!response->port) {
        co_return fail(LockdownError::protocol(cat("StartService '", request.service, "': response missing Port field")));
    }
    const StartedService out{*response->port, response->enable_service_ssl.value_or(false)};
    QLOG_DEBUG(kLogTarget, cat("StartService '", request.service, "': port=", out.port, " enable_ssl=", out.enable_ssl));
    co_return out;
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls(
    BoxedStream stream, const PairRecord& pair_record) {
    co_return co_await wrap_service_tls_with_server_name(std::move(stream), kTlsServerName, pair_record);
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls_with_server_name(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record) {
    co_return co_await build_tls_connection(std::move(stream), server_name, pair_record);
}

}  // namespace quorvex::lockdown
