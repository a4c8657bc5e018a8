/*
 * Turns PEM text into an OpenSSL client context. Certificates and the first private key are read
 * with the thread's error queue cleared before and after, so a failure's reason comes from that
 * read. The public key of the first pinned certificate becomes the argument of a verification
 * callback that stands in for chain checking. build_client_config reads its three inputs in order,
 * mapping each failure to its own ConfigError kind. It then sets protocol bounds, signature
 * schemes, the client chain and the key, and hands the context and pinned key to a ClientConfig
 * that frees both.
 */
#include "proto/tls.h"

#include "proto/tls_error_reason.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace quorvex::tls {

namespace {

// Limits on a DNS name in text form; the total length is checked before a trailing dot is dropped.
inline constexpr std::size_t kMaxDnsNameLength = 253;
inline constexpr std::size_t kMaxDnsLabelLength = 63;

// Deleters that let unique_ptr free each OpenSSL object with its own free function on every early
// return.
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A read-only memory BIO over the caller's bytes: nothing is copied.
BioPtr memory_bio(Bytes data) {
    // The BIO borrows the caller's bytes, so it must not outlive them; each caller keeps it local.
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}


// True when the last error only says that no further PEM block was found.
bool at_end_of_pem() {
    // Reading past the last PEM block queues PEM_R_NO_START_LINE, and an empty queue gives 0; both
    // mean the text simply ran out rather than held a bad block.
    unsigned long code = ERR_peek_last_error();
    return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

// Every certificate of a PEM text, in order; blocks of other types are skipped.
Result<std::vector<X509Ptr>, std::string> read_certificates(Bytes pem) {
    // Cleared first so that at_end_of_pem sees only errors from this text.
    ERR_clear_error();
    auto bio = memory_bio(pem);
    if (!bio) return fail(take_error_reason(ErrorEntry::Newest));
    std::vector<X509Ptr> certs;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // Stops at the end of the text or at a malformed block; at_end_of_pem tells the two apart.
        // Example: with two certificates, the third read fails with NO_START_LINE and two are
        // returned.
        if (!cert) break;
        certs.push_back(std::move(cert));
    }
    if (!at_end_of_pem()) return fail(take_error_reason(ErrorEntry::Newest));
    // Drops the NO_START_LINE entry so later callers do not read it as their own failure.
    ERR_clear_error();
    return certs;
}

// Maps a PEM block label to the key type given to d2i: EVP_PKEY_NONE for unencrypted PKCS#8, where
// d2i_AutoPrivateKey finds the type in the DER itself; RSA for PKCS#1 and EC for SEC1. Any other
// label gives -1, and that block is skipped.
int key_type_of_block(const char* name) {
    if (std::strcmp(name, PEM_STRING_PKCS8INF) == 0) return EVP_PKEY_NONE;
    if (std::strcmp(name, PEM_STRING_RSA) == 0) return EVP_PKEY_RSA;
    if (std::strcmp(name, PEM_STRING_ECPRIVATEKEY) == 0) return EVP_PKEY_EC;
    return -1;
}

// The first PKCS#8, PKCS#1 or SEC1 private key of a PEM text; nullptr when there is none.
// Decoded key bytes live in wiped memory only.
Result<PkeyPtr, std::string> read_private_key(Bytes pem) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    if (!bio) return fail(take_error_reason(ErrorEntry::Newest));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long der_len = 0;
        // PEM_FLAG_SECURE puts the label, header and DER in OpenSSL's secure heap, hence the
        // secure frees below. A result other than 1 means end of text or a malformed block.
        if (PEM_read_bio_ex(bio.get(), &name, &header, &der, &der_len, PEM_FLAG_SECURE) != 1) {
            if (!at_end_of_pem()) return fail(take_error_reason(ErrorEntry::Newest));
            ERR_clear_error();
            return PkeyPtr();
        }
        const int type = key_type_of_block(name);
        PkeyPtr key;
        if (type != -1) {
            // d2i advances the pointer it is given, so a copy is passed and der stays valid for
            // freeing.
            const unsigned char* p = der;
            key.reset(type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, der_len)
                                            : d2i_PrivateKey(type, nullptr, &p, der_len));
        }
        // All three buffers are released before any return or continue, whatever the block held.
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(der, static_cast<std::size_t>(der_len));
        if (type == -1) continue;
        // A recognised key block that does not decode fails the read; later blocks are not tried.
        if (!key) return fail(take_error_reason(ErrorEntry::Newest));
        return key;
    }
}

// Accepts the server's certificate only when its public key is the pinned one.
int verify_pinned_key(X509_STORE_CTX* store, void* arg) {
    // The pinned key stored at build time, owned by ClientConfig for the context's whole life.
    auto* pinned = static_cast<EVP_PKEY*>(arg);
    // Only the leaf the server presented is examined; its chain and any trust store are never
    // consulted.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* presented = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (presented && EVP_PKEY_eq(presented, pinned) == 1) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // This distinct code is what lets TlsStream::handshake report a pin mismatch separately from
    // other TLS failures.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool valid_dns_name(std::string_view name) {
    // Example: "example.com." passes the length check, loses its dot and splits into "example" and
    // "com". "." becomes empty, so its only label is empty and the name is refused, as is "a..b".
    if (name.empty() || name.size() > kMaxDnsNameLength) return false;
    if (name.back() == '.') name.remove_suffix(1);
    while (true) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > kMaxDnsLabelLength) return false;
        // Labels may not start or end with a hyphen; underscores are accepted.
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_';
            if (!ok) return false;
        }
        // The last label has been checked.
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

}  // namespace

// Both pointers came from release() in build_client_config, so this object is their only owner.
ClientConfig::~ClientConfig() {
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(pinned_key_);
}

Result<void, std::string> validate_server_name(std::string_view name) {
    std::string text(name);
    unsigned char addr[16];
    // inet_pton needs a NUL-terminated string, hence the copy; 16 bytes holds an IPv6 address.
    if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) return {};
    if (text.find('\0') == std::string::npos && valid_dns_name(name)) return {};
    return fail(std::string("not a valid DNS name or IP address"));
}

Result<std::shared_ptr<const ClientConfig>, ConfigError> build_client_config(Bytes certificate_chain_pem,
                                                                          Bytes private_key_pem,
                                                                          Bytes pinned_peer_pem) {
    // Idempotent and thread-safe: loads the default provider and error strings once. No clean-up
    // at exit: runtime threads may still be in a TLS session then (the runtime is never stopped).
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);

    auto chain = read_certificates(certificate_chain_pem);
    if (!chain) return fail(ConfigError{ConfigError::Kind::CertificatePem, std::move(chain.error())});
    if (chain->empty()) return fail(ConfigError{ConfigError::Kind::CertificateChainEmpty, {}});
    auto key = read_private_key(private_key_pem);
    if (!key) return fail(ConfigError{ConfigError::Kind::KeyPem, std::move(key.error())});
    if (!*key) return fail(ConfigError{ConfigError::Kind::KeyMissing, {}});
    auto pinned = read_certificates(pinned_peer_pem);
    if (!pinned) return fail(ConfigError{ConfigError::Kind::PinnedCertificatePem, std::move(pinned.error())});
    if (pinned->empty()) return fail(ConfigError{ConfigError::Kind::PinnedCertificateMissing, {}});
    // X509_get_pubkey returns a new reference, owned by pinned_key. Only the first pinned
    // certificate counts; any further ones are ignored.
    PkeyPtr pinned_key(X509_get_pubkey(pinned->front().get()));
    if (!pinned_key) return fail(ConfigError{ConfigError::Kind::PinnedCertificatePem, take_error_reason(ErrorEntry::Newest)});

    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(ConfigError{ConfigError::Kind::Library, take_error_reason(ErrorEntry::Newest)});
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx.get(), kSignatureSchemes) != 1) {
        return fail(ConfigError{ConfigError::Kind::Library, take_error_reason(ErrorEntry::Newest)});
    }
    // Renegotiation is refused, and the client keeps no sessions for resumption.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

    // The context takes its own references to the leaf and chain certificates, so the vector can
    // free its copies on return.
    if (SSL_CTX_use_certificate(ctx.get(), chain->front().get()) != 1) {
        return fail(ConfigError{ConfigError::Kind::ClientAuth, take_error_reason(ErrorEntry::Newest)});
    }
    for (std::size_t i = 1; i < chain->size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1) {
            return fail(ConfigError{ConfigError::Kind::ClientAuth, take_error_reason(ErrorEntry::Newest)});
        }
    }
    // SSL_CTX_check_private_key refuses a key that does not belong to the leaf certificate.
    if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return fail(ConfigError{ConfigError::Kind::ClientAuth, take_error_reason(ErrorEntry::Newest)});
    }

    // With SSL_VERIFY_PEER, a 0 from the callback aborts the handshake. The callback replaces the
    // whole built-in verification.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_pinned_key, pinned_key.get());
    // Released only after the last step that can fail, so every earlier return frees both. The
    // pinned key must live as long as the context because the callback holds its raw pointer.
    return std::make_shared<const ClientConfig>(ctx.release(), pinned_key.release());
}

}  // namespace quorvex::tls
