/*
 * Starts a lockdown session over a stream with QueryType and StartSession exchanges in plaintext,
 * each under a time limit, then a TLS handshake configured from the pair record; the TLS stream
 * becomes a LockdownSession. StartService then runs a request and reply over that session's writer
 * and buffered reader. Failures from the TLS configuration and handshake are turned into
 * LockdownError texts. A time-out in an exchange becomes a timed-out I/O error, while a handshake
 * time-out becomes protocol_timeout. The service wrappers reuse the same handshake path with the
 * pair record's certificates.
 */
#include "lockdown/session.h"

#include "lockdown/messages.h"
#include "rt/log.h"
#include "rt/text.h"
#include "rt/timeout.h"

namespace quorvex::lockdown {

namespace {

constexpr const char* kLogTarget = "quorvex_core::lockdown::session";

// Maps each configuration failure kind to a protocol error whose text names the pair-record field
// involved. The trailing return covers a kind value outside the listed cases.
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

// A time-out maps to protocol_timeout and every other kind to a plain protocol error. I/O and TLS
// failures share the "TLS handshake: " prefix.
LockdownError handshake_error(const tls::HandshakeError& e) {
    using Kind = tls::HandshakeError::Kind;
    switch (e.kind) {
        case Kind::InvalidServerName: return LockdownError::protocol(e.message);
        case Kind::PeerCertificateMismatch:
            return LockdownError::protocol("TLS handshake: device certificate does not match the pair record's DeviceCertificate");
        case Kind::TimedOut: return LockdownError::protocol_timeout("TLS handshake: " + e.message);
        case Kind::Io:
        case Kind::Tls: return LockdownError::protocol("TLS handshake: " + e.message);
    }
    return LockdownError::protocol("TLS handshake: " + e.message);
}

template <class Response, class Request>
asio::awaitable<Result<Response, LockdownError>> request_reply(ServiceStreamTrait& writer, BufferedReader& reader,
                                                               const Request& request) {
    // A failed send returns before any read, so no reply is awaited for a request that did not go
    // out.
    auto sent = co_await send_lockdown(writer, request);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await recv_lockdown<Response>(reader);
}

// One request and its reply within `limit`; `step` names the exchange in the time-out text.
template <class Response, class Request>
asio::awaitable<Result<Response, LockdownError>> exchange(ServiceStreamTrait& writer, BufferedReader& reader,
                                                          const Request& request, std::chrono::milliseconds limit,
                                                          std::string_view step) {
    // with_timeout gives an empty result when the limit expires, and a completed exchange,
    // successful or failed, passes through unchanged. With a limit of 30000 ms and step "lockdown
    // StartSession request", the text reads "lockdown StartSession request timed out after 30000
    // ms".
    auto reply = co_await rt::with_timeout(limit, request_reply<Response>(writer, reader, request));
    if (!reply) {
        co_return fail(LockdownError::from_io(
            IoError::with(IoKind::TimedOut, cat(step, " timed out after ", limit.count(), " ms"))));
    }
    co_return std::move(*reply);
}

}  // namespace

// The host key goes in as a span over the SecretBytes buffer of the pair record.
Result<std::shared_ptr<const tls::ClientConfig>, LockdownError> build_tls_config(const PairRecord& pair_record) {
    auto config = tls::build_client_config(pair_record.host_certificate, pair_record.host_private_key.bytes(),
                                           pair_record.device_certificate);
    if (!config) return fail(config_error(config.error()));
    return std::move(*config);
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> build_tls_connection(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record,
    std::chrono::milliseconds handshake_limit) {
    // The configuration is built before the handshake, so a bad pair record fails without any TLS
    // traffic. The stream is dropped on that path.
    auto config = build_tls_config(pair_record);
    if (!config) co_return fail(std::move(config.error()));
    auto session =
        co_await tls::TlsStream::connect(std::move(stream), server_name, std::move(*config), handshake_limit);
    if (!session) co_return fail(handshake_error(session.error()));
    co_return std::move(*session);
}

asio::awaitable<Result<LockdownSession, LockdownError>> start_lockdown_session(BoxedStream stream,
                                                                               const PairRecord& pair_record,
                                                                               SessionLimits limits) {
    // The count of bytes read past the StartSession reply is taken inside the block. The reader
    // refers to *stream and must be gone before the stream is moved into TLS.
    std::size_t unexpected = 0;
    {
        BufferedReader reader(*stream);
        const QueryTypeRequest query;
        // Only a successful decode matters; the type is not compared with anything.
        auto type = co_await exchange<QueryTypeResponse>(*stream, reader, query, limits.exchange,
                                                         "lockdown QueryType request");
        if (!type) co_return fail(std::move(type.error()));

        const StartSessionRequest start{pair_record.host_id, pair_record.system_buid};
        auto started = co_await exchange<StartSessionResponse>(*stream, reader, start, limits.exchange,
                                                               "lockdown StartSession request");
        if (!started) co_return fail(std::move(started.error()));
        // Everything after StartSession runs over TLS, so a device that leaves SSL off cannot go
        // on.
        if (!started->enable_session_ssl) co_return fail(LockdownError::protocol("device did not enable SSL"));
        // Bytes the reader already pulled beyond the reply would vanish with the reader, because
        // TLS then reads the raw stream directly.
        unexpected = reader.buffered();
    }
    // For example, 5 stray bytes fail the start with "device sent 5 unexpected bytes ..." and no
    // handshake is attempted.
    if (unexpected > 0) {
        co_return fail(LockdownError::protocol(cat("device sent ", unexpected,
                                                   " unexpected bytes after the StartSession response; refusing to "
                                                   "start TLS and lose them")));
    }
    auto tls_stream =
        co_await build_tls_connection(std::move(stream), kTlsServerName, pair_record, limits.tls_handshake);
    if (!tls_stream) co_return fail(std::move(tls_stream.error()));
    co_return LockdownSession(std::move(*tls_stream));
}

asio::awaitable<Result<StartedService, LockdownError>> start_service(LockdownSession& session,
                                                                     std::string_view service,
                                                                     std::chrono::milliseconds limit) {
    const StartServiceRequest request{std::string(service)};
    // A session closed by an earlier time-out has no stream. This check comes before writer() and
    // reader(), which dereference it.
    if (!session.is_open()) {
        co_return fail(LockdownError::protocol(cat("StartService '", request.service, "': the lockdown session is closed")));
    }
    const std::string step = cat("StartService '", request.service, "'");
    auto response = co_await exchange<StartServiceResponse>(session.writer(), session.reader(), request, limit, step);
    if (!response) {
        // Only a time-out closes the session, because the request may be half sent or its reply
        // still in flight, and the next exchange would read the wrong bytes. Other failures leave
        // the session open.
        if (response.error().kind == LockdownError::Kind::Io && response.error().io.kind == IoKind::TimedOut) {
            session.close();
        }
        co_return fail(std::move(response.error()));
    }
    // A reply carrying an Error field fails even if it also holds a port.
    if (response->error) {
        co_return fail(LockdownError::protocol(cat("StartService '", request.service, "' failed: ", *response->error)));
    }
    if (!response->port) {
        co_return fail(LockdownError::protocol(cat("StartService '", request.service, "': response missing Port field")));
    }
    // A missing EnableServiceSSL is read as false.
    const StartedService out{*response->port, response->enable_service_ssl.value_or(false)};
    QLOG_DEBUG(kLogTarget, cat("StartService '", request.service, "': port=", out.port, " enable_ssl=", out.enable_ssl));
    co_return out;
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls(
    BoxedStream stream, const PairRecord& pair_record, std::chrono::milliseconds handshake_limit) {
    // The service TLS uses the same server name as the lockdown session itself.
    co_return co_await wrap_service_tls_with_server_name(std::move(stream), kTlsServerName, pair_record,
                                                         handshake_limit);
}

asio::awaitable<Result<std::unique_ptr<tls::TlsStream>, LockdownError>> wrap_service_tls_with_server_name(
    BoxedStream stream, std::string_view server_name, const PairRecord& pair_record,
    std::chrono::milliseconds handshake_limit) {
    co_return co_await build_tls_connection(std::move(stream), server_name, pair_record, handshake_limit);
}

}  // namespace quorvex::lockdown
