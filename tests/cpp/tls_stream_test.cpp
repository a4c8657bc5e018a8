// TlsStream and the client configuration against a real OpenSSL server on the other end of a
// socket pair: pinning, key formats, concurrent reads and writes, key updates, cancellation.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lockdown/session.h"
#include "mux/connection.h"
#include "proto/tls.h"
#include "proto/tls_stream.h"
#include "rt/asio_compat.h"
#include "rt/block_on.h"
#include "rt/runtime.h"
#include "rt/timeout.h"

using namespace quorvex;
using tls::TlsStream;

namespace {

// Holds a key and a certificate through unique_ptrs with OpenSSL's free functions, so tests can
// build several identities and drop them without manual cleanup.
struct Identity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

    std::string cert_pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert.get());
        return drain(b);
    }
    // "pkcs8", or "traditional" (PKCS#1 for RSA, SEC1 for EC).
    std::string key_pem(std::string_view form = "pkcs8") const {
        BIO* b = BIO_new(BIO_s_mem());
        if (form == "pkcs8") {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }
        return drain(b);
    }
    // Copies the memory BIO's contents out and then frees the BIO, so each caller passes a fresh
    // BIO and must not use it afterwards.
    static std::string drain(BIO* b) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::string out(p, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    }
};

// A self-signed certificate for a fresh key (or `reuse`'s key), valid until `valid_for` from now.
Identity make_identity(bool ec, const char* cn, std::chrono::seconds valid_for = std::chrono::hours(24),
                       const Identity* reuse = nullptr) {
    Identity id;
    if (reuse) {
        // The extra reference lets both Identity objects free the shared key independently.
        EVP_PKEY_up_ref(reuse->key.get());
        id.key.reset(reuse->key.get());
    } else {
        id.key.reset(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
    }
    id.cert.reset(X509_new());
    X509* x = id.cert.get();
    // Version field 2 marks an X.509 v3 certificate.
    X509_set_version(x, 2);
    // A process-wide atomic counter gives every certificate a distinct serial number, even when
    // identities are built on different threads.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // notBefore lies a week back, so a certificate is valid as soon as it is made; notAfter is now
    // plus valid_for, so a negative valid_for (-3600 s in the pinning test) gives one that expired
    // an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(x), -7 * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid_for.count()));
    X509_set_pubkey(x, id.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key: self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, id.key.get(), EVP_sha256());
    return id;
}

// The host key PEM comes in separately from the host identity, so tests can put other key
// encodings, extra text, a certificate or a mismatched key into the record.
lockdown::PairRecord record_for(const Identity& host, const std::string& host_key_pem, const Identity& device) {
    lockdown::PairRecord r;
    auto cert = host.cert_pem();
    r.host_certificate.assign(cert.begin(), cert.end());
    r.host_private_key = lockdown::SecretBytes(reinterpret_cast<const std::uint8_t*>(host_key_pem.data()),
                                               host_key_pem.size());
    auto dev = device.cert_pem();
    r.device_certificate.assign(dev.begin(), dev.end());
    r.host_id = "H";
    r.system_buid = "B";
    return r;
}

// A blocking TLS echo server on one end of a socket pair, in its own thread.
class EchoServer {
public:
    struct Options {
        int max_version = TLS1_3_VERSION;
        // Ask the client for a key update after every this many echoed bytes (TLS 1.3; 0 = never).
        std::size_t key_update_every = 0;
        // Send this before echoing, after a pause (to test reads that were cut off).
        std::string delayed_greeting;
    };

    EchoServer(const Identity& served, const Identity& expected_client, Options options) : options_(options) {
        // The server writes with plain write(2); a client that hangs up must not kill the test.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client_fd_ = fds[0];
        ctx_ = SSL_CTX_new(TLS_server_method());
        // Security level 0 keeps OpenSSL from refusing keys or algorithms on strength grounds, so
        // a handshake outcome depends only on what each case varies.
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_max_proto_version(ctx_, options.max_version);
        SSL_CTX_use_certificate(ctx_, served.cert.get());
        SSL_CTX_use_PrivateKey(ctx_, served.key.get());
        // The client must present a certificate, but the callback accepts any; whether it was the
        // expected host certificate is recorded after the handshake instead of failing it.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
        // The server takes its own reference to the expected certificate and releases it in the
        // destructor.
        X509_up_ref(expected_client.cert.get());
        expected_client_ = expected_client.cert.get();
        // From here the thread owns fds[1] and closes it when run ends.
        thread_ = std::thread([this, fd = fds[1]] { run(fd); });
    }
    ~EchoServer() {
        // Closing an untaken client end first lets a thread still inside SSL_accept see end of
        // file and return, so join cannot block; ctx_ and the certificate are freed only after the
        // thread is done with them.
        if (client_fd_ >= 0) ::close(client_fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
        X509_free(expected_client_);
    }

    // The client's end, as the inner stream of a TlsStream.
    BoxedStream take_client_stream() {
        using Socket = asio::generic::stream_protocol::socket;
        Socket socket(rt::context(), asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), client_fd_);
        // The descriptor now belongs to the socket; clearing client_fd_ keeps the destructor from
        // closing it a second time.
        client_fd_ = -1;
        return std::make_unique<mux::UsbmuxStream>(mux::UsbmuxStream::Variant::Unix, std::move(socket));
    }

    // The signature schemes the client advertised, as TLS code points.
    std::vector<std::uint16_t> client_sigalgs() const {
        // The list is filled on the server thread, so reads from the test thread take the same
        // mutex.
        std::lock_guard lock(mutex_);
        return client_sigalgs_;
    }
    bool client_was_host() const { return client_was_host_; }
    bool clean_close() const { return clean_close_; }
    std::size_t key_updates() const { return key_updates_; }

private:
    void run(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake skips everything below, so the flags stay false and client_sigalgs()
        // stays empty.
        if (SSL_accept(ssl) == 1) {
            {
                std::lock_guard lock(mutex_);
                // With index -1, SSL_get_sigalgs only returns the count. Each entry is then read
                // as hash and signature bytes and packed hash high, signature low: hash 0x04 with
                // signature 0x03 gives 0x0403.
                const int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                for (int i = 0; i < n; ++i) {
                    unsigned char sig = 0, hash = 0;
                    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
                    client_sigalgs_.push_back(static_cast<std::uint16_t>(hash << 8 | sig));
                }
            }
            X509* peer = SSL_get1_peer_certificate(ssl);
            // A missing peer certificate, or any certificate other than the expected one, leaves
            // this false.
            client_was_host_ = peer && X509_cmp(peer, expected_client_) == 0;
            X509_free(peer);
            echo(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }

    // Echoes until the client stops. Only an end of stream after the client's close_notify counts
    // as clean; the server then answers with its own close_notify, which the client's next read
    // sees as 0 bytes.
    void echo(SSL* ssl) {
        if (!options_.delayed_greeting.empty()) {
            // The 300 ms pause is far longer than the 20 ms read limit in
            // ReadCutOffByATimeLimitLosesNothing, so the first read there is cut off before any
            // data exists.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            SSL_write(ssl, options_.delayed_greeting.data(), static_cast<int>(options_.delayed_greeting.size()));
        }
        std::vector<char> buf(16384);
        std::size_t since_update = 0;
        for (;;) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
                    clean_close_ = true;
                    SSL_shutdown(ssl);
                }
                return;
            }
            since_update += static_cast<std::size_t>(n);
            // since_update counts bytes received, each echoed straight back. With 256 KiB per
            // update and 2 MiB echoed, up to eight updates are requested. TLS 1.2 has no key
            // update, so the counter only resets on 1.3.
            if (options_.key_update_every && since_update >= options_.key_update_every &&
                SSL_version(ssl) == TLS1_3_VERSION) {
                since_update = 0;
                // SSL_KEY_UPDATE_REQUESTED also asks the client to update its own sending keys;
                // OpenSSL sends the update message with the next write.
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) ++key_updates_;
            }
            // A short or failed write ends the echo without marking a clean close.
            if (SSL_write(ssl, buf.data(), n) != n) return;
        }
    }

    Options options_;
    SSL_CTX* ctx_ = nullptr;
    X509* expected_client_ = nullptr;
    int client_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> client_sigalgs_;
    // Atomics, because the server thread sets these while the test thread reads them.
    std::atomic<bool> client_was_host_{false};
    std::atomic<bool> clean_close_{false};
    std::atomic<std::size_t> key_updates_{0};
};

using Connected = Result<std::unique_ptr<TlsStream>, tls::HandshakeError>;

// A bad pair record throws instead of returning, because Connected can only carry a handshake
// error.
Connected connect_to(EchoServer& server, const lockdown::PairRecord& record) {
    auto config = lockdown::build_tls_config(record);
    if (!config) throw std::runtime_error(config.error().to_string());
    return rt::block_on(TlsStream::connect(server.take_client_stream(), "lockdown", *config));
}

// Writer and reader at once, on one strand: `total` bytes out and the same bytes back.
asio::awaitable<std::string> echo_concurrently(TlsStream& stream, std::size_t total) {
    std::vector<std::uint8_t> sent(total), received(total);
    // i * 7 alone would repeat every 256 bytes; adding i >> 11 shifts the pattern every 2048
    // bytes, so data echoed back in the wrong place by a multiple of 256 still differs. Example: i
    // = 0 gives 0, while i = 2048 gives 14336 + 1, low byte 1.
    for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    std::string failure;
    // Both coroutines run on one strand, so they interleave at suspension points but never run at
    // the same moment, and `failure` needs no lock.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto writer = [&]() -> asio::awaitable<void> {
        Bytes rest(sent);
        bool vectored = false;
        while (!rest.empty()) {
            // Alternate plain and vectored writes of uneven sizes.
            const std::size_t n = std::min<std::size_t>(rest.size(), 1 + (rest.size() * 31) % 90000);
            Result<std::size_t, IoError> w;
            // A vectored write splits off a 4-byte first part, so the stream also sees a buffer
            // boundary just inside the chunk; chunks of 10 bytes or fewer always go out as plain
            // writes.
            if (vectored && n > 10) {
                const Bytes parts[] = {rest.first(4), rest.subspan(4, n - 4)};
                w = co_await stream.write_vectored(parts);
            } else {
                w = co_await stream.write(rest.first(n));
            }
            if (!w) {
                failure = "write: " + w.error().message;
                co_return;
            }
            // Advances by the count write reports, which may be less than was offered.
            rest = rest.subspan(*w);
            vectored = !vectored;
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        MutableBytes rest(received);
        while (!rest.empty()) {
            // Reads take at most 5000 bytes, so most written chunks come back over several reads.
            auto r = co_await stream.read(rest.first(std::min<std::size_t>(rest.size(), 5000)));
            // End of stream before every byte has come back counts as a failure.
            if (!r || *r == 0) {
                failure = "read: " + (r ? std::string("end of stream") : r.error().message);
                co_return;
            }
            rest = rest.subspan(*r);
        }
    };
    // wait_for_all resumes only after both coroutines have finished.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, writer(), rt::deferred),
                                                     asio::co_spawn(strand, reader(), rt::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Bytes are compared only when neither side reported a failure, so the first problem recorded
    // is the one shown.
    if (failure.empty() && received != sent) failure = "echoed bytes differ";
    co_return failure;
}

}  // namespace

TEST(TlsStream, ConcurrentReadAndWriteThroughKeyUpdatesAndCleanClose) {
    struct Case {
        const char* name;
        bool ec;
        int max_version;
        const char* version;
    } cases[] = {
        {"TLS 1.3, RSA", false, TLS1_3_VERSION, "TLSv1.3"},
        {"TLS 1.2, RSA", false, TLS1_2_VERSION, "TLSv1.2"},
        {"TLS 1.3, EC", true, TLS1_3_VERSION, "TLSv1.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = make_identity(c.ec, "Host");
        auto device = make_identity(c.ec, "Device");
        // 256 KiB between key update requests, against the 2 MiB (2 << 20) echoed below.
        EchoServer server(device, host, {.max_version = c.max_version, .key_update_every = 256 * 1024});
        auto stream = connect_to(server, record_for(host, host.key_pem(), device));
        ASSERT_TRUE(stream) << stream.error().message;
        EXPECT_EQ((*stream)->protocol_version(), c.version);
        EXPECT_EQ(rt::block_on(echo_concurrently(**stream, 2 << 20)), "");
        // The client must advertise exactly these code points in this order, the same for TLS 1.2
        // and 1.3 and for RSA and EC host keys.
        EXPECT_EQ(server.client_sigalgs(),
                  (std::vector<std::uint16_t>{0x0401, 0x0403, 0x0501, 0x0503, 0x0804, 0x0805, 0x0806}));

        // close_notify both ways: the server sees a clean end, and so does our next read.
        auto shut = rt::block_on((*stream)->shutdown());
        ASSERT_TRUE(shut) << shut.error().message;
        std::uint8_t byte;
        auto end = rt::block_on((*stream)->read(MutableBytes(&byte, 1)));
        ASSERT_TRUE(end) << end.error().message;
        EXPECT_EQ(*end, 0u);
        // Destroying the stream closes the client socket. The flags below were already set by the
        // server thread before our read returned 0.
        stream->reset();
        EXPECT_TRUE(server.client_was_host());
        // Only TLS 1.3 has key updates, so the 1.2 case checks none.
        if (c.max_version == TLS1_3_VERSION) {
            EXPECT_GT(server.key_updates(), 0u);
        }
        EXPECT_TRUE(server.clean_close());
    }
}

TEST(TlsStream, OnlyThePinnedKeyIsAcceptedWhateverTheCertificateSays) {
    auto host = make_identity(true, "Host");
    auto device = make_identity(true, "Device");
    // Both served certificates are self-signed. The first reuses the device key in an expired
    // certificate with another name and is accepted; the second has the right name and validity
    // but a fresh key and is refused.
    struct Case {
        const char* name;
        Identity served;
        bool accepted;
    } cases[] = {
        {"expired certificate for another name, same key",
         make_identity(true, "somewhere.else", -std::chrono::seconds(3600), &device), true},
        {"valid certificate with another key", make_identity(true, "Device"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server(c.served, host, {});
        auto stream = connect_to(server, record_for(host, host.key_pem(), device));
        if (c.accepted) {
            ASSERT_TRUE(stream) << stream.error().message;
            EXPECT_EQ(rt::block_on(echo_concurrently(**stream, 1000)), "");
        } else {
            ASSERT_FALSE(stream);
            // The refusal must be reported as a certificate mismatch, not as a generic handshake
            // failure.
            EXPECT_EQ(stream.error().kind, tls::HandshakeError::Kind::PeerCertificateMismatch);
        }
    }
}

TEST(TlsStream, ReadCutOffByATimeLimitLosesNothing) {
    auto host = make_identity(true, "Host");
    auto device = make_identity(true, "Device");
    EchoServer server(device, host, {.delayed_greeting = "hello"});
    auto stream = connect_to(server, record_for(host, host.key_pem(), device));
    ASSERT_TRUE(stream) << stream.error().message;
    std::uint8_t buf[16];
    // The 20 ms limit ends the read before the greeting, sent after 300 ms, arrives. The next read
    // must still get all five bytes, which shows the cut-off read consumed none of them.
    auto early = rt::block_on(rt::with_timeout(std::chrono::milliseconds(20), (*stream)->read(MutableBytes(buf))));
    EXPECT_FALSE(early);
    auto later = rt::block_on((*stream)->read(MutableBytes(buf)));
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *later), "hello");
}

TEST(TlsConfig, KeyFormsAndPemProblemsFromThePairRecord) {
    auto rsa = make_identity(false, "Host");
    auto ec = make_identity(true, "Host");
    auto device = make_identity(true, "Device");
    auto bad_base64 = [](std::string pem) {
        // Inserts "!!" right after the BEGIN line, so the PEM markers stay intact but the base64
        // body no longer decodes.
        pem.insert(pem.find('\n') + 1, "!!");
        return pem;
    };
    const std::string ec_params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    std::string encrypted;
    {
        BIO* b = BIO_new(BIO_s_mem());
        // A password-protected PKCS#8 key; the expected text below shows that build_tls_config
        // reports it as missing instead of trying to decrypt it.
        PEM_write_bio_PKCS8PrivateKey(b, ec.key.get(), EVP_aes_128_cbc(), "pw", 2, nullptr, nullptr);
        encrypted = Identity::drain(b);
    }
    // The host key may come as PKCS#1, PKCS#8 or SEC1 and may follow other PEM blocks or plain
    // text; a certificate alone, or only an encrypted key, counts as no key.
    struct Case {
        const char* name;
        lockdown::PairRecord record;
        std::string text;  // empty: accepted; otherwise the start of the error text
    } cases[] = {
        {"PKCS#1 RSA key", record_for(rsa, rsa.key_pem("traditional"), device), ""},
        {"PKCS#8 RSA key", record_for(rsa, rsa.key_pem(), device), ""},
        {"SEC1 EC key after its parameters", record_for(ec, ec_params + ec.key_pem("traditional"), device), ""},
        {"PKCS#8 EC key after other text", record_for(ec, "junk\n" + ec.key_pem(), device), ""},
        {"no key", record_for(ec, ec.cert_pem(), device), "protocol error: pair record host private key is missing"},
        {"encrypted key", record_for(ec, encrypted, device), "protocol error: pair record host private key is missing"},
        {"broken key", record_for(ec, bad_base64(ec.key_pem()), device),
         "protocol error: failed to parse host private key PEM: "},
        {"key of another certificate", record_for(ec, rsa.key_pem(), device),
         "protocol error: client authentication configuration failed: "},
    };
    // These two cases edit host_certificate after record_for builds the record, so they sit
    // outside the table.
    auto no_chain = record_for(ec, ec.key_pem(), device);
    no_chain.host_certificate.clear();
    auto broken_chain = record_for(ec, ec.key_pem(), device);
    {
        auto pem = bad_base64(ec.cert_pem());
        broken_chain.host_certificate.assign(pem.begin(), pem.end());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = lockdown::build_tls_config(c.record);
        if (c.text.empty()) {
            EXPECT_TRUE(config) << config.error().to_string();
        } else {
            ASSERT_FALSE(config);
            // Only the prefix is fixed; the rest of the text carries OpenSSL's own detail and is
            // not checked.
            EXPECT_TRUE(config.error().to_string().starts_with(c.text)) << config.error().to_string();
        }
    }
    auto empty = lockdown::build_tls_config(no_chain);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "protocol error: pair record host certificate chain is empty");
    auto broken = lockdown::build_tls_config(broken_chain);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().to_string().starts_with("protocol error: failed to parse host certificate PEM: "))
        << broken.error().to_string();

    // validate_server_name accepts a DNS name and an IPv6 literal; a space makes a name invalid.
    EXPECT_TRUE(tls::validate_server_name("lockdown"));
    EXPECT_TRUE(tls::validate_server_name("fe80::1"));
    EXPECT_FALSE(tls::validate_server_name("bad name"));
}

TEST(TlsConfig, InvalidServerNameIsRefusedBeforeTheHandshake) {
    auto host = make_identity(true, "Host");
    auto device = make_identity(true, "Device");
    EchoServer server(device, host, {});
    auto record = record_for(host, host.key_pem(), device);
    // The name is refused before any handshake, and the error text quotes it.
    auto stream = rt::block_on(lockdown::wrap_service_tls_with_server_name(server.take_client_stream(), "no such name!", record));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().to_string(),
              "protocol error: invalid server name 'no such name!': not a valid DNS name or IP address");
}
