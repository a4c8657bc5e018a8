#pragma once
// TLS client configuration from certificate and key bytes (PEM). The peer is authenticated by
// pinning: its certificate is accepted only when its public key equals the public key of a
// certificate given here; expiry, issuer and host name are not checked.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rt/result.h"
#include "rt/stream.h"

struct ssl_ctx_st;
struct evp_pkey_st;

namespace quorvex::tls {

// Signature schemes advertised to the server (signature_algorithms), in this order.
inline constexpr const char* kSignatureSchemes =
    "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512";

struct ConfigError {
    enum class Kind {
        CertificatePem,         // the client certificate text cannot be read
        CertificateChainEmpty,  // it holds no certificate
        KeyPem,                 // the private key text cannot be read
        KeyMissing,             // it holds no private key
        PinnedCertificatePem,   // the peer's expected certificate cannot be read
        PinnedCertificateMissing,
        ClientAuth,             // the TLS library refused the certificate chain or key
        Library,                // the TLS library failed to set up a context
    };
    Kind kind;
    std::string reason;
};

// Immutable once built; shared with every connection that uses it.
class ClientConfig {
public:
    ClientConfig(ssl_ctx_st* ctx, evp_pkey_st* pinned_key) noexcept : ctx_(ctx), pinned_key_(pinned_key) {}
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;
    ~ClientConfig();

    ssl_ctx_st* native() const { return ctx_; }

private:
    ssl_ctx_st* ctx_;
    evp_pkey_st* pinned_key_;
};

// TLS 1.2 and 1.3, the library's default cipher suites and groups, no ALPN, security level 0
// (pair records made by older hosts carry 1024-bit keys and SHA-1 signatures); the client
// presents every certificate of `certificate_chain_pem` in order and the first private key of
// `private_key_pem` (PKCS#1, PKCS#8 or SEC1); the server must present `pinned_peer_pem`'s key.
Result<std::shared_ptr<const ClientConfig>, ConfigError> build_client_config(Bytes certificate_chain_pem,
                                                                          Bytes private_key_pem,
                                                                          Bytes pinned_peer_pem);

// A DNS name or an IP address; the error says why not.
Result<void, std::string> validate_server_name(std::string_view name);

}  // namespace quorvex::tls
