/*
 * Drives an OpenSSL client session through two memory BIOs. receive_more copies ciphertext from
 * the inner stream into the input BIO. send_pending drains the output BIO to the inner stream,
 * keeping a partly written chunk in out_buf_ between calls. connect validates the name, creates
 * the session, sets SNI and runs the handshake under a time limit. After that, read only ever
 * calls receive_more, while write, flush and shutdown call send_pending. The error queue is
 * cleared before each session call, so reported reasons come from that call.
 */
#include "proto/tls_stream.h"

#include "proto/tls_error_reason.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "rt/text.h"
#include "rt/timeout.h"

namespace quorvex::tls {

namespace {


// Used when the inner stream ends before a close_notify arrived, so a truncated stream is not
// taken for a clean end.
IoError closed_without_close_notify() {
    return IoError::with(IoKind::UnexpectedEof, "peer closed connection without sending TLS close_notify");
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TlsStream>, HandshakeError>> TlsStream::connect(
    BoxedStream inner, std::string_view server_name, std::shared_ptr<const ClientConfig> config,
    std::chrono::milliseconds handshake_limit) {
    std::string name(server_name);
    if (auto valid = validate_server_name(name); !valid) {
        co_return fail(HandshakeError{HandshakeError::Kind::InvalidServerName,
                                      "invalid server name '" + name + "': " + valid.error()});
    }
    ERR_clear_error();
    // SSL_new references the context; config is then moved into the stream, which keeps the
    // context alive for the session's life.
    SSL* ssl = SSL_new(config->native());
    if (!ssl) co_return fail(HandshakeError{HandshakeError::Kind::Tls, take_error_reason(ErrorEntry::Oldest, "cannot create a session")});
    // From here the stream owns ssl, so every early return below frees the session.
    auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(config), ssl);
    // An address is not sent as a server name.
    unsigned char addr[16];
    // A literal IP address is not allowed in the server_name extension.
    const bool is_address = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    if (!is_address && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        co_return fail(HandshakeError{HandshakeError::Kind::Tls, take_error_reason(ErrorEntry::Oldest, "cannot set the server name")});
    }
    // with_timeout yields nothing when the limit runs out, and otherwise the handshake's own
    // Result.
    auto done = co_await rt::with_timeout(handshake_limit, stream->handshake());
    if (!done) {
        // The session is dropped with the stream: a handshake cut off half-way is never resumed.
        co_return fail(HandshakeError{HandshakeError::Kind::TimedOut,
                                      cat("timed out after ", handshake_limit.count(), " ms")});
    }
    if (!*done) co_return fail(std::move(done->error()));
    co_return std::move(stream);
}

TlsStream::TlsStream(BoxedStream inner, std::shared_ptr<const ClientConfig> config, ssl_st* ssl)
    : inner_(std::move(inner)),
      config_(std::move(config)),
      ssl_(ssl),
      network_in_(BIO_new(BIO_s_mem())),
      network_out_(BIO_new(BIO_s_mem())),
      in_buf_(std::make_unique<std::uint8_t[]>(kNetworkReadSize)),
      out_buf_(std::make_unique<std::uint8_t[]>(kNetworkWriteSize)) {
    // An empty input BIO means "wait for more", not end of stream.
    BIO_set_mem_eof_return(network_in_, -1);
    // Hands both BIOs to ssl_, so SSL_free in the destructor frees them; the raw pointers stay
    // valid as long as ssl_.
    SSL_set_bio(ssl_, network_in_, network_out_);
    // Client role: the first SSL_do_handshake queues the ClientHello.
    SSL_set_connect_state(ssl_);
}

// Runs before the members are destroyed, so the session is freed while config_ still holds its
// context.
TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::any_io_executor TlsStream::get_executor() { return inner_->get_executor(); }

std::string_view TlsStream::protocol_version() const { return SSL_get_version(ssl_); }

// True while a chunk in out_buf_ is only partly written or the session has produced more
// ciphertext.
bool TlsStream::output_pending() const { return out_pos_ < out_len_ || BIO_ctrl_pending(network_out_) > 0; }

asio::awaitable<Result<void, IoError>> TlsStream::send_pending() {
    for (;;) {
        // Refills only after the previous chunk has gone out completely, taking up to
        // kNetworkWriteSize bytes; an empty BIO ends the loop.
        if (out_pos_ == out_len_) {
            const int n = BIO_read(network_out_, out_buf_.get(), static_cast<int>(kNetworkWriteSize));
            if (n <= 0) break;
            out_pos_ = 0;
            out_len_ = static_cast<std::size_t>(n);
        }
        // Progress is recorded after every partial write, so a cut-off send resumes where it stopped.
        auto n = co_await inner_->write(Bytes(out_buf_.get() + out_pos_, out_len_ - out_pos_));
        if (!n) co_return fail(std::move(n.error()));
        // A write that takes nothing is an error, not a retry, so the loop cannot spin forever.
        if (*n == 0) co_return fail(IoError::write_zero());
        out_pos_ += *n;
    }
    co_return Result<void, IoError>{};
}

asio::awaitable<Result<bool, IoError>> TlsStream::receive_more() {
    auto n = co_await inner_->read(MutableBytes(in_buf_.get(), kNetworkReadSize));
    if (!n) co_return fail(std::move(n.error()));
    // End of the inner stream gives false; each caller decides whether that is clean.
    if (*n == 0) co_return false;
    // A memory BIO grows as needed; the write cannot fail short of memory exhaustion.
    if (BIO_write(network_in_, in_buf_.get(), static_cast<int>(*n)) != static_cast<int>(*n)) {
        co_return fail(IoError::with(IoKind::OutOfMemory, "cannot buffer received TLS records"));
    }
    co_return true;
}

asio::awaitable<Result<void, HandshakeError>> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        // The reason is captured before the co_awaits below, while the queue still holds this
        // call's errors. WANT_READ is no failure, so nothing is taken for it.
        std::string reason = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string()
                                                                                  : take_error_reason(ErrorEntry::Oldest, "handshake failed");
        // Our records go out first, alerts included, so that the server learns why we stop.
        if (output_pending()) {
            auto sent = co_await send_pending();
            // When the session itself failed, a failed alert send is ignored so that the TLS
            // reason is reported instead.
            if (!sent && err != SSL_ERROR_SSL) co_return fail(HandshakeError{HandshakeError::Kind::Io, sent.error().message});
        }
        if (rc == 1) co_return Result<void, HandshakeError>{};
        if (err == SSL_ERROR_WANT_READ) {
            auto more = co_await receive_more();
            if (!more) co_return fail(HandshakeError{HandshakeError::Kind::Io, more.error().message});
            // The inner stream ending mid-handshake is an I/O error.
            if (!*more) co_return fail(HandshakeError{HandshakeError::Kind::Io, IoError::unexpected_eof().message});
            continue;
        }
        // The code set by verify_pinned_key.
        if (SSL_get_verify_result(ssl_) == X509_V_ERR_APPLICATION_VERIFICATION) {
            co_return fail(HandshakeError{HandshakeError::Kind::PeerCertificateMismatch,
                                          "server certificate does not carry the pinned public key"});
        }
        co_return fail(HandshakeError{HandshakeError::Kind::Tls, std::move(reason)});
    }
}

asio::awaitable<Result<std::size_t, IoError>> TlsStream::read(MutableBytes buf) {
    // An empty buffer returns 0 without touching the session; otherwise 0 always means end of
    // stream.
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_NONE) co_return got;
        // A close_notify was received: a clean end.
        if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
        if (err != SSL_ERROR_WANT_READ) {
            co_return fail(IoError::with(IoKind::InvalidData, take_error_reason(ErrorEntry::Oldest, "TLS read failed")));
        }
        auto more = co_await receive_more();
        if (!more) co_return fail(std::move(more.error()));
        if (!*more) {
            // The peer's close_notify was already processed, so the end is clean; otherwise the
            // stream was truncated.
            if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) co_return std::size_t{0};
            co_return fail(closed_without_close_notify());
        }
    }
}

asio::awaitable<Result<std::size_t, IoError>> TlsStream::write_plaintext(Bytes data) {
    ERR_clear_error();
    std::size_t written = 0;
    // Without partial-write mode, a successful SSL_write_ex takes all of data, so written equals
    // data.size().
    const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc != 1) {
        // Renegotiation is off and the output BIO never blocks, so any failure is final.
        auto reason = take_error_reason(ErrorEntry::Oldest, "TLS write failed");
        co_return fail(IoError::with(IoKind::InvalidData, std::move(reason)));
    }
    auto sent = co_await send_pending();
    if (!sent) co_return fail(std::move(sent.error()));
    co_return written;
}

asio::awaitable<Result<std::size_t, IoError>> TlsStream::write(Bytes data) {
    if (data.empty()) co_return std::size_t{0};
    // Example: 100000 bytes encrypts and sends 65536 and returns 65536; the caller writes the
    // other 34464 next.
    co_return co_await write_plaintext(data.first(std::min(data.size(), kMaxPlaintextPerWrite)));
}

asio::awaitable<Result<std::size_t, IoError>> TlsStream::write_vectored(std::span<const Bytes> bufs) {
    // Empty buffers are skipped; if every buffer is empty, nothing is written and 0 is returned.
    auto first = std::find_if(bufs.begin(), bufs.end(), [](Bytes b) { return !b.empty(); });
    if (first == bufs.end()) co_return std::size_t{0};
    // A first buffer of at least the cap goes straight to write, with no copy.
    if (first->size() >= kMaxPlaintextPerWrite) co_return co_await write(*first);
    // gather_ is reserved once; clear keeps its capacity, so later calls do not allocate.
    if (gather_.capacity() < kMaxPlaintextPerWrite) gather_.reserve(kMaxPlaintextPerWrite);
    gather_.clear();
    // Example: sizes 10, 0 and 70000 gather 10 plus 65526 bytes into one write that returns 65536.
    for (auto it = first; it != bufs.end() && gather_.size() < kMaxPlaintextPerWrite; ++it) {
        const std::size_t take = std::min(it->size(), kMaxPlaintextPerWrite - gather_.size());
        gather_.insert(gather_.end(), it->begin(), it->begin() + static_cast<std::ptrdiff_t>(take));
    }
    co_return co_await write_plaintext(gather_);
}

asio::awaitable<Result<void, IoError>> TlsStream::flush() {
    auto sent = co_await send_pending();
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await inner_->flush();
}

asio::awaitable<Result<void, IoError>> TlsStream::shutdown() {
    ERR_clear_error();
    // The result is ignored: this only queues our close_notify and does not wait for the peer's.
    // Errors are cleared so they do not leak into later reasons.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    auto sent = co_await send_pending();
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await inner_->shutdown();
}

}  // namespace quorvex::tls
