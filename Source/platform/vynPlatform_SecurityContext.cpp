/*
 * A TLS client driven through memory buffers: the caller hands in bytes read from the network and
 * sends out whatever a result's Output holds. TvynCredentials::Acquire turns a version choice, a
 * list of algorithm names and an optional client certificate into an OpenSSL context.
 * TvynSecurityContext::Initialize creates the session on its first call and runs the handshake one
 * whole record at a time, until it is done or needs more bytes or a certificate. After that,
 * Decrypt takes one record per call and Encrypt one message, and Shutdown produces the closing
 * alert. A failure is kept in Impl, so every later call returns it again.
 */
#include "platform/vynPlatform_SecurityContext.h"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace vyn {

namespace {

// Type byte, two version bytes and a two-byte body length.
constexpr std::size_t kRecordHeader = 5;
// The largest record body a TLS 1.2 peer may send (2^14 plus the expansion TLS 1.2 allows);
// TLS 1.3 allows less. Longer lengths are malformed, not merely large.
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
// The most plaintext a record carries: Encrypt refuses more, and Decrypt reads with a buffer of
// this size.
constexpr std::size_t kMaxMessage = 16384;
// The server's certificate chain message; OpenSSL's default, written out so that it is a decision.
constexpr long kMaxCertList = 100 * 1024;

// ---- algorithm names ---------------------------------------------------------------------------

enum class Kind { Cipher, Hash, Exchange, Signature, None };

// One name of the algorithm list with up to three OpenSSL identifiers. Entries of Kind::None are
// accepted but add no restriction.
struct Alg {
    std::string_view name;
    Kind kind;
    std::array<int, 3> nids;  // 0 = unused slot
};

// The names the cipher list accepts, in the order a reverse look-up would scan them; those
// without a TLS counterpart restrict nothing and are skipped.
const Alg kAlgs[] = {
    {"CALG_3DES", Kind::Cipher, {NID_des_ede3_cbc, 0, 0}},
    {"CALG_3DES_112", Kind::None, {}},
    {"CALG_AES", Kind::Cipher, {NID_aes_128_gcm, NID_aes_256_gcm, 0}},  // plus CBC/CCM below, by family
    {"CALG_AES_128", Kind::Cipher, {NID_aes_128_cbc, NID_aes_128_gcm, NID_aes_128_ccm}},
    {"CALG_AES_192", Kind::None, {}},
    {"CALG_AES_256", Kind::Cipher, {NID_aes_256_cbc, NID_aes_256_gcm, NID_aes_256_ccm}},
    {"CALG_AGREEDKEY_ANY", Kind::None, {}},
    {"CALG_CYLINK_MEK", Kind::None, {}},
    {"CALG_DES", Kind::Cipher, {NID_des_cbc, 0, 0}},
    {"CALG_DESX", Kind::None, {}},
    {"CALG_DH_EPHEM", Kind::Exchange, {NID_kx_dhe, 0, 0}},
    {"CALG_DH_SF", Kind::None, {}},
    {"CALG_DSS_SIGN", Kind::Signature, {NID_auth_dss, 0, 0}},
    {"CALG_ECDH", Kind::Exchange, {NID_kx_ecdhe, 0, 0}},
    {"CALG_ECDH_EPHEM", Kind::Exchange, {NID_kx_ecdhe, 0, 0}},
    {"CALG_ECDSA", Kind::Signature, {NID_auth_ecdsa, 0, 0}},
    {"CALG_ECMQV", Kind::None, {}},
    {"CALG_HASH_REPLACE_OWF", Kind::None, {}},
    {"CALG_HUGHES_MD5", Kind::None, {}},
    {"CALG_HMAC", Kind::None, {}},
    {"CALG_KEA_KEYX", Kind::None, {}},
    {"CALG_MAC", Kind::None, {}},
    {"CALG_MD2", Kind::None, {}},
    {"CALG_MD4", Kind::None, {}},
    {"CALG_MD5", Kind::Hash, {NID_md5, 0, 0}},
    {"CALG_NO_SIGN", Kind::None, {}},
    {"CALG_OID_INFO_CNG_ONLY", Kind::None, {}},
    {"CALG_OID_INFO_PARAMETERS", Kind::None, {}},
    {"CALG_PCT1_MASTER", Kind::None, {}},
    {"CALG_RC2", Kind::Cipher, {NID_rc2_cbc, 0, 0}},
    {"CALG_RC4", Kind::Cipher, {NID_rc4, 0, 0}},
    {"CALG_RC5", Kind::None, {}},
    {"CALG_RSA_KEYX", Kind::Exchange, {NID_kx_rsa, 0, 0}},
    {"CALG_RSA_SIGN", Kind::Signature, {NID_auth_rsa, 0, 0}},
    {"CALG_SCHANNEL_ENC_KEY", Kind::None, {}},
    {"CALG_SCHANNEL_MAC_KEY", Kind::None, {}},
    {"CALG_SCHANNEL_MASTER_HASH", Kind::None, {}},
    {"CALG_SEAL", Kind::None, {}},
    {"CALG_SHA", Kind::Hash, {NID_sha1, 0, 0}},
    {"CALG_SHA1", Kind::Hash, {NID_sha1, 0, 0}},
    {"CALG_SHA_256", Kind::Hash, {NID_sha256, 0, 0}},
    {"CALG_SHA_384", Kind::Hash, {NID_sha384, 0, 0}},
    {"CALG_SHA_512", Kind::Hash, {NID_sha512, 0, 0}},
    {"CALG_SKIPJACK", Kind::None, {}},
    {"CALG_SSL2_MASTER", Kind::None, {}},
    {"CALG_SSL3_MASTER", Kind::None, {}},
    {"CALG_SSL3_SHAMD5", Kind::None, {}},
    {"CALG_TEK", Kind::None, {}},
    {"CALG_TLS1_MASTER", Kind::None, {}},
    {"CALG_TLS1PRF", Kind::None, {}},
};

// The digest a suite is known by: the record MAC's, or for AEAD suites the PRF's.
int SuiteDigestNid(const SSL_CIPHER* c) {
    // AEAD suites have no record MAC (NID_undef), so their PRF digest stands in: an
    // AES-128-GCM-SHA256 suite is known by SHA-256 and can be restricted by CALG_SHA_256.
    const int mac = SSL_CIPHER_get_digest_nid(c);
    if (mac != NID_undef) return mac;
    const EVP_MD* prf = SSL_CIPHER_get_handshake_digest(c);
    return prf ? EVP_MD_get_type(prf) : NID_undef;
}

// The reverse of the table for ConnectionInfo. All three AES-128 modes fold into CALG_AES_128, so
// CALG_AES is never returned.
std::string CipherName(int nid) {
    switch (nid) {
        case NID_aes_128_cbc:
        case NID_aes_128_gcm:
        case NID_aes_128_ccm: return "CALG_AES_128";
        case NID_aes_256_cbc:
        case NID_aes_256_gcm:
        case NID_aes_256_ccm: return "CALG_AES_256";
        case NID_des_ede3_cbc: return "CALG_3DES";
        case NID_des_cbc: return "CALG_DES";
        case NID_rc4: return "CALG_RC4";
        case NID_rc2_cbc: return "CALG_RC2";
        default: return {};  // ChaCha20, ARIA, Camellia: no name in the list
    }
}

std::string HashName(int nid) {
    switch (nid) {
        case NID_sha1: return "CALG_SHA";  // shares its identifier with CALG_SHA1, which comes later
        case NID_sha256: return "CALG_SHA_256";
        case NID_sha384: return "CALG_SHA_384";
        case NID_sha512: return "CALG_SHA_512";
        case NID_md5: return "CALG_MD5";
        default: return {};
    }
}

// One set of allowed identifiers per kind, indexed in the order Cipher, Hash, Exchange, Signature.
// An empty set leaves that kind unrestricted, and Kind::None is never used as an index because
// RestrictionOf skips it.
struct Restriction {
    std::array<std::vector<int>, 4> allowed;  // by Kind

    bool Restricted(Kind k) const { return !allowed[static_cast<int>(k)].empty(); }
    bool Allows(Kind k, int nid) const {
        const auto& a = allowed[static_cast<int>(k)];
        return a.empty() || std::find(a.begin(), a.end(), nid) != a.end();
    }
    // A suite must pass all four kinds. With only CALG_ECDH_EPHEM given, an ECDHE-RSA AES-GCM
    // suite passes, since cipher, hash and signature are unrestricted, while a DHE suite fails on
    // its exchange.
    bool AllowsSuite(const SSL_CIPHER* c) const {
        if (!Allows(Kind::Cipher, SSL_CIPHER_get_cipher_nid(c))) return false;
        if (!Allows(Kind::Hash, SuiteDigestNid(c))) return false;
        const int kx = SSL_CIPHER_get_kx_nid(c);
        // TLS 1.3 suites leave the exchange to the groups, always ephemeral (EC)DH.
        if (kx == NID_kx_any) {
            // An exchange restricted to CALG_RSA_KEYX alone therefore drops every TLS 1.3 suite.
            if (Restricted(Kind::Exchange) && !Allows(Kind::Exchange, NID_kx_ecdhe) && !Allows(Kind::Exchange, NID_kx_dhe))
                return false;
        } else if (!Allows(Kind::Exchange, kx)) {
            return false;
        }
        const int auth = SSL_CIPHER_get_auth_nid(c);
        // NID_auth_any marks suites whose authentication the suite does not fix, so a signature
        // restriction does not filter them.
        return auth == NID_auth_any || Allows(Kind::Signature, auth);
    }
};

// Unknown names are ignored, and a name given twice only repeats identifiers. CALG_AES adds both
// GCM sizes from the table plus the CBC and CCM modes, which covers all six AES-128 and AES-256
// modes.
Restriction RestrictionOf(const std::vector<std::string>& names) {
    Restriction r;
    for (const std::string& name : names) {
        for (const Alg& alg : kAlgs) {
            if (alg.name != name || alg.kind == Kind::None) continue;
            auto& set = r.allowed[static_cast<int>(alg.kind)];
            for (const int nid : alg.nids)
                if (nid) set.push_back(nid);
            if (alg.name == "CALG_AES")
                for (const int nid : {NID_aes_128_cbc, NID_aes_256_cbc, NID_aes_128_ccm, NID_aes_256_ccm})
                    set.push_back(nid);
        }
    }
    return r;
}

// ---- OpenSSL errors ----------------------------------------------------------------------------

// The queued OpenSSL errors as text (cleared), and the first one of the SSL library.
std::string TakeErrors(unsigned long* firstSsl) {
    // The whole queue is drained so that no stale error reaches a later call, but only the first
    // four texts are kept, joined by "; ", each cut to the 256-byte buffer.
    std::string text;
    *firstSsl = 0;
    unsigned long e;
    int count = 0;
    while ((e = ERR_get_error()) != 0) {
        if (!*firstSsl && ERR_GET_LIB(e) == ERR_LIB_SSL) *firstSsl = e;
        if (count++ < 4) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            if (!text.empty()) text += "; ";
            text += buf;
        }
    }
    return text;
}

// A received alert shows up as SSL_AD_REASON_OFFSET plus the alert code. For example, a
// handshake_failure alert from the server maps to SEC_E_ALGORITHM_MISMATCH. Reasons of the local
// library go through the second switch, and anything unlisted becomes SEC_E_ILLEGAL_MESSAGE.
TvynSecStatus StatusOfSslError(unsigned long e) {
    const int reason = ERR_GET_REASON(e);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {  // an alert the peer sent
        switch (reason - SSL_AD_REASON_OFFSET) {
            case SSL_AD_PROTOCOL_VERSION: return SEC_E_UNSUPPORTED_FUNCTION;
            case SSL_AD_HANDSHAKE_FAILURE:
            case SSL_AD_INSUFFICIENT_SECURITY: return SEC_E_ALGORITHM_MISMATCH;
            case SSL_AD_BAD_CERTIFICATE:
            case SSL_AD_UNSUPPORTED_CERTIFICATE:
            case SSL_AD_CERTIFICATE_REVOKED:
            case SSL_AD_CERTIFICATE_EXPIRED:
            case SSL_AD_CERTIFICATE_UNKNOWN:
            case SSL_AD_UNKNOWN_CA:
            case SSL_AD_CERTIFICATE_REQUIRED: return SEC_E_CERT_UNKNOWN;
            case SSL_AD_BAD_RECORD_MAC: return SEC_E_DECRYPT_FAILURE;
            default: return SEC_E_ILLEGAL_MESSAGE;
        }
    }
    switch (reason) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_UNSUPPORTED_SSL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH: return SEC_E_UNSUPPORTED_FUNCTION;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_WRONG_CIPHER_RETURNED:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_WRONG_CURVE:
        case SSL_R_NO_SHARED_GROUPS: return SEC_E_ALGORITHM_MISMATCH;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_DECRYPTION_FAILED: return SEC_E_DECRYPT_FAILURE;
        default: return SEC_E_ILLEGAL_MESSAGE;
    }
}

enum class Framing { Complete, Incomplete, Malformed };

// Whether `in` starts with a whole TLS record, and its length. Garbage is recognised from its
// first bytes, without waiting for a length it may never complete.
Framing FirstRecord(std::span<const std::uint8_t> in, std::size_t& length) {
    // Example: a type byte of 23, version bytes 3 and 3, and length bytes 0 and 32 give a body of
    // 32, so with 37 bytes present the result is Complete with length 37, and with 20 it is
    // Incomplete. A reply starting with the text "G" fails at once on its first byte.
    length = 0;
    if (in.empty()) return Framing::Incomplete;
    if (in[0] < 20 || in[0] > 23) return Framing::Malformed;  // change_cipher_spec .. application_data
    // The version byte is checked as soon as it has arrived, before the header is complete.
    if (in.size() >= 2 && in[1] != 3) return Framing::Malformed;
    if (in.size() < kRecordHeader) return Framing::Incomplete;
    const std::size_t body = (std::size_t{in[3]} << 8) | in[4];
    if (body > kMaxRecordBody) return Framing::Malformed;
    if (in.size() < kRecordHeader + body) return Framing::Incomplete;
    length = kRecordHeader + body;
    return Framing::Complete;
}

// Any other version, older ones included, gives 0.
std::uint32_t ProtocolBits(int version) {
    switch (version) {
        case TLS1_VERSION: return SP_PROT_TLS1_0_CLIENT;
        case TLS1_1_VERSION: return SP_PROT_TLS1_1_CLIENT;
        case TLS1_2_VERSION: return SP_PROT_TLS1_2_CLIENT;
        case TLS1_3_VERSION: return SP_PROT_TLS1_3_CLIENT;
        default: return 0;
    }
}

// A bracketed form counts as a literal without further parsing. Initialize sends no server name
// for literals, since SNI carries host names only.
bool IsIPLiteral(std::string_view host) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') return true;
    unsigned char buf[16];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Declared here and defined after Impl, whose OnCertificateRequest it calls.
int CertCallback(SSL* ssl, void*);

}  // namespace

// ---- status and ALPN helpers -------------------------------------------------------------------

std::string SecStatusHex(TvynSecStatus status) {
    // Eight upper-case hex digits plus the terminator fill the buffer: a status of 255 gives
    // "000000FF".
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(status));
    return buf;
}

// Little-endian layout: a four-byte size of what follows (the list plus 6), the four-byte type 2,
// a two-byte list length, then the length-prefixed names. {"h2", "http/1.1"} gives a 12-byte list
// and 22 bytes in all. Empty names, names over 255 bytes and names that would push the list past
// 0xFFFF are skipped silently, and no usable name gives an empty result.
TBytes BuildAlpnBuffer(const std::vector<std::string>& names) {
    TBytes list;
    for (const std::string& name : names) {
        if (name.empty() || name.size() > 255 || list.size() + 1 + name.size() > 0xFFFF) continue;
        list.push_back(static_cast<std::uint8_t>(name.size()));
        list.insert(list.end(), name.begin(), name.end());
    }
    if (list.empty()) return {};
    TBytes out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(list.size() + 6), 4);
    put(2, 4);  // ALPN
    put(static_cast<std::uint32_t>(list.size()), 2);
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

// Reads that layout back into the wire form SSL_set_alpn_protos takes, appending the lists of
// every type-2 entry and skipping other types. An empty buffer is valid and means no ALPN.
TvynSecStatus ParseAlpnBuffer(std::span<const std::uint8_t> b, std::string& wire) {
    wire.clear();
    if (b.empty()) return SEC_E_OK;
    const auto get = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
        return v;
    };
    if (b.size() < 4) return SEC_E_INVALID_TOKEN;
    const std::size_t total = get(0, 4);
    // Compared against the remaining size to avoid overflowing the sum; bytes after the declared
    // total are ignored.
    if (total > b.size() - 4) return SEC_E_INVALID_TOKEN;
    const std::size_t end = 4 + total;
    std::size_t pos = 4;
    while (pos < end) {
        if (end - pos < 6) return SEC_E_INVALID_TOKEN;
        const std::uint32_t type = get(pos, 4);
        const std::size_t size = get(pos + 4, 2);
        pos += 6;
        if (size > end - pos) return SEC_E_INVALID_TOKEN;
        const std::span<const std::uint8_t> list = b.subspan(pos, size);
        pos += size;
        if (type != 2) continue;  // next-protocol lists are not ours to offer
        for (std::size_t i = 0; i < list.size();) {
            const std::size_t n = list[i];
            // Each name must be non-empty and end inside the list, so the walk stops exactly at
            // the list's end.
            if (n == 0 || n > list.size() - i - 1) return SEC_E_INVALID_TOKEN;
            i += 1 + n;
        }
        // The TLS ALPN extension gives its name list a two-byte length.
        if (wire.size() + list.size() > 0xFFFF) return SEC_E_INVALID_TOKEN;
        wire.append(reinterpret_cast<const char*>(list.data()), list.size());
    }
    return SEC_E_OK;
}

// ---- credentials -------------------------------------------------------------------------------

TvynCredentials::~TvynCredentials() { SSL_CTX_free(FCtx); }

// Each call builds a new context. On any failure `out` stays empty, `detail` (when given) gets the
// reason, and the OpenSSL error queue is cleared on every return.
TvynSecStatus TvynCredentials::Acquire(const TvynCredentialParams& params, std::shared_ptr<TvynCredentials>& out,
                                       std::string* detail) {
    out.reset();
    const auto fail = [&](TvynSecStatus status, std::string why) {
        ERR_clear_error();
        if (detail) *detail = std::move(why);
        return status;
    };
    std::shared_ptr<TvynCredentials> creds(new TvynCredentials());
    creds->FCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = creds->FCtx;
    if (!ctx) return fail(SEC_E_INTERNAL_ERROR, "cannot create a TLS context");
    // Never below TLS 1.2. Only tlsvAny and tlsv1_3 allow TLS 1.3; any other value caps the
    // version at TLS 1.2.
    int minVersion = TLS1_2_VERSION;
    int maxVersion = params.Version == tlsvAny || params.Version == tlsv1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // The caller checks the server's chain itself once the handshake is done.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A renegotiation would need a handshake round trip inside Decrypt; a session cache is not kept.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    // Each handshake starts from scratch; no session is resumed.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_max_cert_list(ctx, kMaxCertList);
    // Runs during each handshake of a session made from this context; it finds the session's Impl
    // through the SSL's app data.
    SSL_CTX_set_cert_cb(ctx, &CertCallback, nullptr);

    const Restriction restriction = RestrictionOf(params.Algorithms);
    // The cipher lists are only replaced when at least one kind is restricted.
    if (std::any_of(restriction.allowed.begin(), restriction.allowed.end(), [](const auto& s) { return !s.empty(); })) {
        std::string tls12, tls13;
        const STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; all && i < sk_SSL_CIPHER_num(all); ++i) {
            const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
            if (!restriction.AllowsSuite(c)) continue;
            // TLS 1.2 ciphers and TLS 1.3 suites are set through different calls, so they are
            // collected apart.
            std::string& list = std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0 ? tls13 : tls12;
            if (!list.empty()) list += ':';
            list += SSL_CIPHER_get_name(c);
        }
        // Example: with Version tlsv1_2 and only TLS 1.3 suites passing, nothing is usable and the
        // defaults stay. A restriction no offered suite fits also leaves the defaults.
        const bool usable13 = maxVersion >= TLS1_3_VERSION && !tls13.empty();
        if (!tls12.empty() || usable13) {  // otherwise nothing fits: the defaults stay
            // With only TLS 1.3 suites passing, the minimum rises to TLS 1.3 so that no default
            // TLS 1.2 cipher can be chosen.
            if (tls12.empty()) minVersion = TLS1_3_VERSION;
            else if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1)
                return fail(SEC_E_INTERNAL_ERROR, "cannot apply the cipher list");
            // With only TLS 1.2 suites passing, TLS 1.3 is turned off, since it would otherwise
            // run on the default suites the restriction did not pass. CALG_3DES alone ends here,
            // because no TLS 1.3 suite uses it.
            if (tls13.empty()) maxVersion = TLS1_2_VERSION;
            else if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1)
                return fail(SEC_E_INTERNAL_ERROR, "cannot apply the cipher suites");
            creds->FCipherList = tls12;
            creds->FCipherSuites = tls13;
        }
    }
    if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1 || SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1)
        return fail(SEC_E_INTERNAL_ERROR, "cannot set the protocol versions");

    // The key must be present and match the leaf. Null intermediates are skipped, and sk_X509_free
    // at scope end releases the stack only, not the certificates.
    if (params.ClientCertificate) {
        const TvynCertChain& chain = *params.ClientCertificate;
        if (!chain.Leaf.Cert || !chain.Leaf.Key)
            return fail(SEC_E_NO_CREDENTIALS, "the client certificate has no private key");
        if (X509_check_private_key(chain.Leaf.Cert.get(), chain.Leaf.Key.get()) != 1)
            return fail(SEC_E_NO_CREDENTIALS, "the private key does not match the client certificate");
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> stack(sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); });
        for (const TvynX509& c : chain.Intermediates)
            if (c) sk_X509_push(stack.get(), c.get());
        if (SSL_CTX_use_cert_and_key(ctx, chain.Leaf.Cert.get(), chain.Leaf.Key.get(), stack.get(), 1) != 1)
            return fail(SEC_E_NO_CREDENTIALS, "the client certificate cannot be used");
        // Kept so that OnCertificateRequest knows a certificate exists and can install it on a
        // session made from other credentials.
        creds->FClient = chain;
    }
    ERR_clear_error();
    out = std::move(creds);
    return SEC_E_OK;
}

// ---- the context -------------------------------------------------------------------------------

struct TvynSecurityContext::Impl {
    SSL* Ssl = nullptr;
    // Both become owned by Ssl through SSL_set_bio and are freed with it in ~Impl.
    BIO* In = nullptr;   // records handed to OpenSSL (owned by Ssl)
    BIO* Out = nullptr;  // what OpenSSL wants sent (owned by Ssl)
    // The session's context already carries Origin's certificate; when a later Initialize brings
    // other credentials, the certificate callback installs Current's.
    TvynCredentialsPtr Origin;   // the credentials the session was created with
    TvynCredentialsPtr Current;  // the ones of the latest Initialize
    // Done is set when the handshake completes, Expired when the peer's close_notify is read, and
    // Asked once the certificate callback has suspended the handshake.
    bool Done = false, Expired = false, Asked = false;
    // Once set, every later call returns this failure again.
    TvynSecStatus Failure = SEC_E_OK;
    std::string FailureDetail;

    ~Impl() { SSL_free(Ssl); }

    // Takes everything OpenSSL has queued for sending; empty before the session exists.
    TBytes Drain() const {
        if (!Out) return {};
        TBytes out(BIO_ctrl_pending(Out));
        if (!out.empty()) {
            const int n = BIO_read(Out, out.data(), static_cast<int>(out.size()));
            out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return out;
    }

    // Extra is zeroed, so none of the input counts as left over. The drained output may hold an
    // alert OpenSSL queued for the peer.
    TvynSecResult Fail(TvynSecResult r, TvynSecStatus status, std::string detail) {
        Failure = status;
        FailureDetail = detail;
        r.Status = status;
        r.Detail = std::move(detail);
        r.Extra = 0;
        r.Output = Drain();  // an alert telling the peer why
        return r;
    }

    TvynSecResult Failed() const {
        TvynSecResult r;
        r.Status = Failure;
        r.Detail = FailureDetail;
        return r;
    }

    // Why no record can move now (failed, no session yet, closed by the peer), or nothing.
    std::optional<TvynSecResult> RefusesRecords() const {
        // A failure takes precedence over the other two cases.
        if (Failure != SEC_E_OK) return Failed();
        TvynSecResult r;
        if (!Done) {
            r.Status = SEC_E_INVALID_HANDLE;
            r.Detail = "the handshake is not done";
        } else if (Expired) {
            r.Status = SEC_I_CONTEXT_EXPIRED;
            r.Detail = "the peer closed the session";
        } else {
            return std::nullopt;
        }
        return r;
    }

    // The failure of an OpenSSL call that returned `ret`.
    TvynSecResult FailFromSsl(TvynSecResult r, int ret, const char* during) {
        // SSL_get_error reads the error queue, so it runs before TakeErrors empties it.
        // SSL_ERROR_SSL is mapped through the first SSL-library error (SEC_E_ILLEGAL_MESSAGE
        // without one), a clean close becomes SEC_E_ILLEGAL_MESSAGE, and every other error code
        // becomes SEC_E_INTERNAL_ERROR.
        const int e = SSL_get_error(Ssl, ret);
        unsigned long first = 0;
        std::string text = TakeErrors(&first);
        TvynSecStatus status = SEC_E_INTERNAL_ERROR;
        if (e == SSL_ERROR_SSL) status = first ? StatusOfSslError(first) : SEC_E_ILLEGAL_MESSAGE;
        else if (e == SSL_ERROR_ZERO_RETURN) status = SEC_E_ILLEGAL_MESSAGE, text = "the peer closed the session";
        if (text.empty()) text = "SSL error " + std::to_string(e);
        return Fail(std::move(r), status, std::string(during) + ": " + text);
    }

    // Returns 1 to go on, 0 to fail the handshake, and -1 to suspend it.
    int OnCertificateRequest(SSL* ssl) {
        const TvynCredentials& creds = *Current;
        if (creds.FClient) {
            // When Current is Origin, the context already holds this certificate from Acquire and
            // nothing needs installing.
            if (Current != Origin) {
                const TvynCertChain& chain = *creds.FClient;
                STACK_OF(X509)* stack = sk_X509_new_null();
                if (!stack) return 0;
                for (const TvynX509& c : chain.Intermediates)
                    if (c) sk_X509_push(stack, c.get());
                const int ok = SSL_use_cert_and_key(ssl, chain.Leaf.Cert.get(), chain.Leaf.Key.get(), stack, 1);
                sk_X509_free(stack);
                if (ok != 1) return 0;
            }
            return 1;
        }
        if (Asked) return 1;  // asked once already: the caller goes on without a certificate
        Asked = true;
        return -1;  // suspends the handshake: SSL_ERROR_WANT_X509_LOOKUP
    }
};

namespace {
// A session without app data goes on without a certificate. Initialize sets the app data before
// the first handshake step.
int CertCallback(SSL* ssl, void*) {
    auto* impl = static_cast<TvynSecurityContext::Impl*>(SSL_get_app_data(ssl));
    return impl ? impl->OnCertificateRequest(ssl) : 1;
}
}  // namespace

TvynSecurityContext::TvynSecurityContext() : FImpl(std::make_unique<Impl>()) {}
TvynSecurityContext::~TvynSecurityContext() = default;

// A session the peer has closed still counts as established.
bool TvynSecurityContext::Established() const { return FImpl->Done && FImpl->Failure == SEC_E_OK; }

// The first call creates the session; later calls feed more handshake bytes or new credentials.
// Once the handshake is done, nothing more is consumed and all input comes back as Extra.
TvynSecResult TvynSecurityContext::Initialize(const TvynCredentialsPtr& credentials, std::string_view targetName,
                                              std::span<const std::uint8_t> alpn,
                                              std::span<const std::uint8_t> input) {
    Impl& m = *FImpl;
    TvynSecResult r;
    if (m.Failure != SEC_E_OK) return m.Failed();
    if (!credentials || !credentials->FCtx) {
        r.Status = SEC_E_NO_CREDENTIALS;
        r.Detail = "no credentials";
        return r;
    }
    if (m.Done) {  // nothing more to shake hands about; the bytes are records
        r.Extra = input.size();
        return r;
    }
    ERR_clear_error();
    // Set before the handshake resumes, so that the certificate callback sees the newest
    // credentials.
    m.Current = credentials;
    if (!m.Ssl) {
        std::string wire;
        // Checked before anything is allocated.
        if (ParseAlpnBuffer(alpn, wire) != SEC_E_OK) return m.Fail(std::move(r), SEC_E_INVALID_TOKEN, "malformed ALPN buffer");
        std::string host(targetName);
        // "[::1]" becomes "::1", which IsIPLiteral then recognises, so no server name is sent for
        // it.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.size() > 255 || HasLineBreakOrNul(host))
            return m.Fail(std::move(r), SEC_E_INVALID_PARAMETER, "invalid target name");
        m.Origin = credentials;
        m.Ssl = SSL_new(credentials->FCtx);
        m.In = BIO_new(BIO_s_mem());
        m.Out = BIO_new(BIO_s_mem());
        // The BIOs are freed here because Ssl does not own them yet. An Ssl that was created stays
        // in m.Ssl and is freed by ~Impl.
        if (!m.Ssl || !m.In || !m.Out) {
            BIO_free(m.In);
            BIO_free(m.Out);
            m.In = m.Out = nullptr;
            return m.Fail(std::move(r), SEC_E_INTERNAL_ERROR, "cannot create a TLS session");
        }
        // An empty input BIO means "more to come", not end of stream.
        BIO_set_mem_eof_return(m.In, -1);
        BIO_set_mem_eof_return(m.Out, -1);
        SSL_set_bio(m.Ssl, m.In, m.Out);
        // Client side.
        SSL_set_connect_state(m.Ssl);
        // Lets CertCallback reach this Impl.
        SSL_set_app_data(m.Ssl, &m);
        if (!host.empty() && !IsIPLiteral(host) && SSL_set_tlsext_host_name(m.Ssl, host.c_str()) != 1)
            return m.Fail(std::move(r), SEC_E_INVALID_PARAMETER, "invalid target name");
        if (!wire.empty() && SSL_set_alpn_protos(m.Ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                                 static_cast<unsigned>(wire.size())) != 0)
            return m.Fail(std::move(r), SEC_E_INTERNAL_ERROR, "cannot set the ALPN names");
    }

    // How many input bytes have been handed to OpenSSL.
    std::size_t used = 0;
    // Whole records are fed only while OpenSSL asks to read, so bytes after the last handshake
    // record stay unconsumed. Example: two complete records and half of a third are consumed up to
    // the half record, which comes back as Extra with SEC_I_CONTINUE_NEEDED.
    for (;;) {
        ERR_clear_error();
        const int ret = SSL_do_handshake(m.Ssl);
        if (ret == 1) {
            m.Done = true;
            r.Status = SEC_E_OK;
            break;
        }
        const int e = SSL_get_error(m.Ssl, ret);
        // The callback returned -1. On the next Initialize, credentials with a certificate get it
        // installed; otherwise Asked lets the handshake go on without one.
        if (e == SSL_ERROR_WANT_X509_LOOKUP) {
            r.Status = SEC_I_INCOMPLETE_CREDENTIALS;
            break;
        }
        if (e != SSL_ERROR_WANT_READ) return m.FailFromSsl(std::move(r), ret, "handshake");
        std::size_t length = 0;
        const Framing f = FirstRecord(input.subspan(used), length);
        if (f == Framing::Malformed)
            return m.Fail(std::move(r), SEC_E_ILLEGAL_MESSAGE, "handshake: the peer sent something that is not TLS");
        if (f == Framing::Incomplete) {
            r.Status = SEC_I_CONTINUE_NEEDED;
            break;
        }
        if (BIO_write(m.In, input.data() + used, static_cast<int>(length)) != static_cast<int>(length))
            return m.Fail(std::move(r), SEC_E_INTERNAL_ERROR, "handshake: out of memory");
        used += length;
    }
    r.Output = m.Drain();
    // Nothing was consumed and nothing is to be sent, so Extra stays 0. A first call with empty
    // input still returns SEC_I_CONTINUE_NEEDED, because its Output holds the opening handshake
    // message.
    if (r.Status == SEC_I_CONTINUE_NEEDED && used == 0 && r.Output.empty()) {
        r.Status = SEC_E_INCOMPLETE_MESSAGE;  // the caller keeps every byte and adds more
        return r;
    }
    r.Extra = input.size() - used;
    return r;
}

// Takes exactly one record per call; Extra counts the bytes after it, which the caller passes in
// again.
TvynSecResult TvynSecurityContext::Decrypt(std::span<const std::uint8_t> input) {
    Impl& m = *FImpl;
    if (std::optional<TvynSecResult> refused = m.RefusesRecords()) return *refused;
    TvynSecResult r;
    std::size_t length = 0;
    const Framing f = FirstRecord(input, length);
    if (f == Framing::Malformed) return m.Fail(std::move(r), SEC_E_ILLEGAL_MESSAGE, "decrypt: malformed record");
    if (f == Framing::Incomplete) {
        r.Status = SEC_E_INCOMPLETE_MESSAGE;
        return r;
    }
    ERR_clear_error();
    if (BIO_write(m.In, input.data(), static_cast<int>(length)) != static_cast<int>(length))
        return m.Fail(std::move(r), SEC_E_INTERNAL_ERROR, "decrypt: out of memory");
    // One record holds at most kMaxMessage bytes; the loop ends once OpenSSL wants the next one.
    std::uint8_t buf[kMaxMessage];
    for (;;) {
        // Reads until OpenSSL wants another record, failing once the plaintext from this one
        // record passes kMaxMessage + 1024 bytes.
        const int n = SSL_read(m.Ssl, buf, sizeof buf);
        if (n > 0) {
            if (r.Data.size() + static_cast<std::size_t>(n) > kMaxMessage + 1024)
                return m.Fail(std::move(r), SEC_E_ILLEGAL_MESSAGE, "decrypt: record larger than allowed");
            r.Data.insert(r.Data.end(), buf, buf + n);
            continue;
        }
        const int e = SSL_get_error(m.Ssl, n);
        // A record that carries no application data, such as a post-handshake message, ends here
        // with SEC_E_OK and empty Data.
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_ZERO_RETURN) {
            // From now on Encrypt and Decrypt return SEC_I_CONTEXT_EXPIRED.
            m.Expired = true;
            r.Status = SEC_I_CONTEXT_EXPIRED;
            r.Output = m.Drain();
            r.Extra = input.size() - length;
            return r;
        }
        return m.FailFromSsl(std::move(r), n, "decrypt");
    }
    r.Status = SEC_E_OK;
    r.Output = m.Drain();  // a key update answer, or a warning alert refusing renegotiation
    r.Extra = input.size() - length;
    return r;
}

// One message of up to kMaxMessage bytes per call. Empty plaintext gives SEC_E_OK and no output
// without calling OpenSSL, and a write that takes fewer bytes than given counts as a failure.
TvynSecResult TvynSecurityContext::Encrypt(std::span<const std::uint8_t> plaintext) {
    Impl& m = *FImpl;
    if (std::optional<TvynSecResult> refused = m.RefusesRecords()) return *refused;
    TvynSecResult r;
    if (plaintext.size() > kMaxMessage) {
        r.Status = SEC_E_INVALID_PARAMETER;
        r.Detail = "more than the maximum message size";
        return r;
    }
    if (plaintext.empty()) return r;
    ERR_clear_error();
    const int n = SSL_write(m.Ssl, plaintext.data(), static_cast<int>(plaintext.size()));
    if (n != static_cast<int>(plaintext.size())) return m.FailFromSsl(std::move(r), n, "encrypt");
    r.Output = m.Drain();
    return r;
}

// Only for a session whose handshake completed without failure. Errors of SSL_shutdown are
// dropped, and the result is whatever it queued, normally the close_notify alert.
TBytes TvynSecurityContext::Shutdown() {
    Impl& m = *FImpl;
    if (!m.Ssl || !m.Done || m.Failure != SEC_E_OK) return {};
    ERR_clear_error();
    SSL_shutdown(m.Ssl);
    ERR_clear_error();
    return m.Drain();
}

// Trailer is the most a record adds after the plaintext. TLS 1.3 gives 17, TLS 1.2 AES-GCM 8 + 16
// = 24, and ChaCha20-Poly1305 16. An AES-128-CBC suite with SHA-1 gives 16 + 20 + 16 = 52 and a
// BlockSize of 16.
TvynSecStatus TvynSecurityContext::StreamSizes(TvynStreamSizes& sizes) const {
    const Impl& m = *FImpl;
    sizes = TvynStreamSizes{};
    const SSL_CIPHER* c = m.Done ? SSL_get_current_cipher(m.Ssl) : nullptr;
    if (!c) return SEC_E_INVALID_HANDLE;
    const int nid = SSL_CIPHER_get_cipher_nid(c);
    if (SSL_version(m.Ssl) >= TLS1_3_VERSION) {
        sizes.Trailer = 1 + 16;  // inner content type and the tag
    } else if (SSL_CIPHER_is_aead(c)) {
        sizes.Trailer = (nid == NID_chacha20_poly1305 ? 0 : 8) + 16;  // explicit nonce and tag
    } else {
        const EVP_CIPHER* cipher = EVP_get_cipherbynid(nid);
        const EVP_MD* mac = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(c));
        // When a lookup fails, a block of 16 and a MAC of 64 bytes stand in as upper bounds.
        const int block = cipher ? EVP_CIPHER_get_block_size(cipher) : 16;
        const int macSize = mac ? EVP_MD_get_size(mac) : 64;
        // explicit IV, MAC and up to one block of padding
        sizes.Trailer = static_cast<std::uint32_t>(block + macSize + block);
        sizes.BlockSize = static_cast<std::uint32_t>(block);
    }
    return SEC_E_OK;
}

// Fails with SEC_E_INVALID_HANDLE until the handshake is done. Names come from the reverse maps,
// so a ChaCha20 suite leaves Cipher empty.
TvynSecStatus TvynSecurityContext::ConnectionInfo(TvynConnectionInfo& info) const {
    const Impl& m = *FImpl;
    info = TvynConnectionInfo{};
    const SSL_CIPHER* c = m.Done ? SSL_get_current_cipher(m.Ssl) : nullptr;
    if (!c) return SEC_E_INVALID_HANDLE;
    info.Protocol = ProtocolBits(SSL_version(m.Ssl));
    info.CipherSuite = SSL_CIPHER_get_name(c);
    info.Cipher = CipherName(SSL_CIPHER_get_cipher_nid(c));
    info.CipherStrength = SSL_CIPHER_get_bits(c, nullptr);
    const int digest = SuiteDigestNid(c);
    info.Hash = HashName(digest);
    if (const EVP_MD* md = EVP_get_digestbynid(digest)) info.HashStrength = EVP_MD_get_size(md) * 8;
    EVP_PKEY* tmp = nullptr;
    // Gives a reference the caller frees, hence EVP_PKEY_free below; it stays null when the peer
    // sent no ephemeral key.
    SSL_get_peer_tmp_key(m.Ssl, &tmp);
    const int kx = SSL_CIPHER_get_kx_nid(c);
    // For RSA key exchange the strength is the bits of the peer certificate's key. Otherwise it is
    // the bits of the peer's ephemeral key, and a TLS 1.3 handshake on a DH group is reported as
    // CALG_DH_EPHEM through that key's type.
    if (kx == NID_kx_rsa) {
        info.Exchange = "CALG_RSA_KEYX";
        if (X509* peer = SSL_get0_peer_certificate(m.Ssl)) info.ExchangeStrength = EVP_PKEY_get_bits(X509_get0_pubkey(peer));
    } else if (kx == NID_kx_dhe || (tmp && EVP_PKEY_get_base_id(tmp) == EVP_PKEY_DH)) {
        info.Exchange = "CALG_DH_EPHEM";
    } else if (kx == NID_kx_ecdhe || kx == NID_kx_any) {
        info.Exchange = "CALG_ECDH_EPHEM";
    }
    if (tmp && kx != NID_kx_rsa) info.ExchangeStrength = EVP_PKEY_get_bits(tmp);
    EVP_PKEY_free(tmp);
    ERR_clear_error();
    return SEC_E_OK;
}

// Empty before the session exists or when no protocol was agreed.
std::string TvynSecurityContext::ApplicationProtocol() const {
    const Impl& m = *FImpl;
    if (!m.Ssl) return {};
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(m.Ssl, &chosen, &length);
    return chosen ? std::string(reinterpret_cast<const char*>(chosen), length) : std::string();
}

// Empty until the peer's certificates have arrived.
std::vector<TvynX509> TvynSecurityContext::RemoteCertificateChain() const {
    const Impl& m = *FImpl;
    std::vector<TvynX509> out;
    const STACK_OF(X509)* chain = m.Ssl ? SSL_get_peer_cert_chain(m.Ssl) : nullptr;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(ShareX509(sk_X509_value(chain, i)));
    return out;
}

// The CA names of the server's certificate request, each as DER bytes. The list from
// SSL_get_client_CA_list is used when the peer sent none, and each DER buffer i2d_X509_NAME
// allocates is freed in the same round.
std::vector<TBytes> TvynSecurityContext::IssuerList() const {
    const Impl& m = *FImpl;
    std::vector<TBytes> out;
    if (!m.Ssl) return out;
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(m.Ssl);
    if (!names || sk_X509_NAME_num(names) == 0) names = SSL_get_client_CA_list(m.Ssl);
    for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        if (n > 0) out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    return out;
}

}  // namespace vyn
