// A TLS client security context with the shape of the Windows security-provider calls
// (credentials, a token-in/token-out handshake, record encryption and decryption, attribute
// queries), built on OpenSSL over memory BIOs. It never touches a socket: the caller moves the
// bytes and keeps whatever the context reports as not consumed ("extra") for the next call.
//
// Bounds: the context feeds OpenSSL one complete record at a time (at most 5 + 18432 bytes), so
// nothing a peer sends piles up inside it; the caller's receive buffer is the only queue.
//
// Thread-compatible: one context per connection, used by one thread at a time. Credentials are
// immutable once acquired and may be shared by several contexts.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vynPlatform_CertStore.h"
#include "platform/vynPlatform_TCP.h"
#include "platform/vynPlatform_Types.h"

namespace vyn {

// Status codes with the Windows values; the top bit marks a failure.
using TvynSecStatus = std::uint32_t;
inline constexpr TvynSecStatus SEC_E_OK = 0;
inline constexpr TvynSecStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr TvynSecStatus SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr TvynSecStatus SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr TvynSecStatus SEC_I_RENEGOTIATE = 0x00090321;  // never returned: post-handshake messages are handled inside
inline constexpr TvynSecStatus SEC_E_INVALID_HANDLE = 0x80090301;
inline constexpr TvynSecStatus SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
inline constexpr TvynSecStatus SEC_E_INTERNAL_ERROR = 0x80090304;
inline constexpr TvynSecStatus SEC_E_INVALID_TOKEN = 0x80090308;
inline constexpr TvynSecStatus SEC_E_NO_CREDENTIALS = 0x8009030E;
inline constexpr TvynSecStatus SEC_E_INCOMPLETE_MESSAGE = 0x80090318;
inline constexpr TvynSecStatus SEC_E_WRONG_PRINCIPAL = 0x80090322;
inline constexpr TvynSecStatus SEC_E_ILLEGAL_MESSAGE = 0x80090326;
inline constexpr TvynSecStatus SEC_E_CERT_UNKNOWN = 0x80090327;
inline constexpr TvynSecStatus SEC_E_DECRYPT_FAILURE = 0x80090330;
inline constexpr TvynSecStatus SEC_E_ALGORITHM_MISMATCH = 0x80090331;
inline constexpr TvynSecStatus SEC_E_INVALID_PARAMETER = 0x8009035D;

inline bool SecFailed(TvynSecStatus status) { return (status & 0x80000000u) != 0; }
// Eight upper-case hexadecimal digits, as status codes appear in messages.
std::string SecStatusHex(TvynSecStatus status);

// Negotiated protocol bits (client side), as the connection information reports them.
inline constexpr std::uint32_t SP_PROT_TLS1_0_CLIENT = 0x80;
inline constexpr std::uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr std::uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr std::uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;

// ALPN input in the provider's form (little-endian): 32-bit size of what follows, then lists of
// {32-bit extension type (2 = ALPN), 16-bit list size, names each preceded by a length byte}.
// Empty and over-long (>255 bytes) names are left out; no usable name gives an empty buffer.
TBytes BuildAlpnBuffer(const std::vector<std::string>& names);
// The ALPN names of such a buffer in TLS wire form (length-prefixed); lists of other extension
// types are skipped. SEC_E_INVALID_TOKEN for a malformed buffer; an empty buffer gives none.
TvynSecStatus ParseAlpnBuffer(std::span<const std::uint8_t> buffer, std::string& wireList);

struct TvynCredentialParams {
    // TLS 1.2 is the floor: tlsv1_0, tlsv1_1 and tlsv1_2 offer TLS 1.2 only; tlsv1_3 and
    // tlsvAny offer TLS 1.2 and 1.3.
    TvynTLSVersion Version = tlsvAny;
    // CALG_* names restricting the cipher suites: a category (bulk cipher, hash, key exchange,
    // signature) is restricted only when the list names one of its algorithms. Names without a
    // TLS counterpart are skipped; when nothing usable remains, OpenSSL's defaults apply.
    std::vector<std::string> Algorithms;
    // Sent when a server asks for a certificate.
    std::optional<TvynCertChain> ClientCertificate;
};

// Outbound credentials. The server certificate is never checked during the handshake (manual
// validation): the caller checks RemoteCertificateChain afterwards.
class TvynCredentials {
public:
    ~TvynCredentials();
    TvynCredentials(const TvynCredentials&) = delete;
    TvynCredentials& operator=(const TvynCredentials&) = delete;

    // SEC_E_OK, SEC_E_NO_CREDENTIALS (a client certificate without its key, or a key that does
    // not match) or SEC_E_INTERNAL_ERROR; `detail` says why (no key material in it).
    static TvynSecStatus Acquire(const TvynCredentialParams& params, std::shared_ptr<TvynCredentials>& out,
                                 std::string* detail = nullptr);

    bool HasClientCertificate() const { return FClient.has_value(); }
    // What the algorithm list turned into (empty: defaults), for logs and tests.
    const std::string& CipherList() const { return FCipherList; }
    const std::string& CipherSuites() const { return FCipherSuites; }

private:
    friend class TvynSecurityContext;
    TvynCredentials() = default;
    SSL_CTX* FCtx = nullptr;
    std::optional<TvynCertChain> FClient;
    std::string FCipherList, FCipherSuites;
};
using TvynCredentialsPtr = std::shared_ptr<TvynCredentials>;

// The result of a handshake, encryption or decryption step.
struct TvynSecResult {
    TvynSecStatus Status = SEC_E_OK;
    // Bytes to send to the peer, also after a failure (an alert). Send them before acting on Status.
    TBytes Output;
    // Decrypted application data (Decrypt only).
    TBytes Data;
    // Bytes at the end of the input that were not consumed: keep them for the next call (the
    // next Decrypt once the handshake is done). With SEC_E_INCOMPLETE_MESSAGE nothing was
    // consumed: call again with the same bytes and more behind them.
    std::size_t Extra = 0;
    std::string Detail;  // what failed, for logs
};

struct TvynStreamSizes {
    std::uint32_t Header = 5;
    std::uint32_t Trailer = 0;  // an upper bound for the negotiated cipher
    std::uint32_t MaximumMessage = 16384;
    std::uint32_t Buffers = 4;
    std::uint32_t BlockSize = 1;
};

struct TvynConnectionInfo {
    std::uint32_t Protocol = 0;  // SP_PROT_TLS1_x_CLIENT, 0 when unknown
    std::string Cipher;          // CALG_* name, empty when the list has none (ChaCha20)
    int CipherStrength = 0;      // bits
    std::string Hash;            // the record MAC's digest, for AEAD suites the PRF's
    int HashStrength = 0;
    std::string Exchange;  // CALG_ECDH_EPHEM, CALG_DH_EPHEM or CALG_RSA_KEYX
    int ExchangeStrength = 0;
    std::string CipherSuite;  // OpenSSL's name of the suite
};

class TvynSecurityContext {
public:
    TvynSecurityContext();
    ~TvynSecurityContext();
    TvynSecurityContext(const TvynSecurityContext&) = delete;
    TvynSecurityContext& operator=(const TvynSecurityContext&) = delete;

    // One handshake step. The first call creates the context (target name: server name
    // indication unless an IP literal or empty; `alpn` in the form of BuildAlpnBuffer) and
    // returns the ClientHello with SEC_I_CONTINUE_NEEDED; later calls take the server's bytes
    // (`targetName` and `alpn` are then ignored). Results:
    //   SEC_I_CONTINUE_NEEDED        send Output, then call again with more input (and Extra)
    //   SEC_E_INCOMPLETE_MESSAGE     no complete record yet: call again with more bytes
    //   SEC_I_INCOMPLETE_CREDENTIALS the server asked for a certificate and `credentials` have
    //                                none: call again (input: the Extra bytes) with credentials
    //                                that have one, or with the same ones to go on without
    //   SEC_E_OK                     done; send Output; Extra bytes are records for Decrypt
    //   failures                     SEC_E_ILLEGAL_MESSAGE (garbage, unexpected or fatal alert),
    //                                SEC_E_UNSUPPORTED_FUNCTION (no common protocol version),
    //                                SEC_E_ALGORITHM_MISMATCH (no common cipher), SEC_E_CERT_UNKNOWN
    //                                (the server refused our certificate), SEC_E_INVALID_TOKEN
    //                                (bad ALPN buffer), SEC_E_INVALID_PARAMETER, SEC_E_NO_CREDENTIALS,
    //                                SEC_E_INTERNAL_ERROR. A failed context stays failed.
    TvynSecResult Initialize(const TvynCredentialsPtr& credentials, std::string_view targetName,
                             std::span<const std::uint8_t> alpn, std::span<const std::uint8_t> input);

    // Decrypts the first record of `input` (one record per call, the rest comes back as Extra).
    // SEC_E_OK with Data (possibly empty: a session ticket or key update was handled),
    // SEC_E_INCOMPLETE_MESSAGE, SEC_I_CONTEXT_EXPIRED after the peer's close_notify,
    // SEC_E_DECRYPT_FAILURE for a record that fails authentication, SEC_E_ILLEGAL_MESSAGE for a
    // fatal alert or a malformed record, SEC_E_INVALID_HANDLE before the handshake is done.
    TvynSecResult Decrypt(std::span<const std::uint8_t> input);

    // Encrypts up to StreamSizes().MaximumMessage bytes into Output (SEC_E_INVALID_PARAMETER
    // beyond that).
    TvynSecResult Encrypt(std::span<const std::uint8_t> plaintext);

    // A close_notify alert to send; empty when there is no open session.
    TBytes Shutdown();

    bool Established() const;
    // SEC_E_INVALID_HANDLE until the handshake is done.
    TvynSecStatus StreamSizes(TvynStreamSizes& sizes) const;
    TvynSecStatus ConnectionInfo(TvynConnectionInfo& info) const;
    // The protocol the server selected with ALPN, or empty.
    std::string ApplicationProtocol() const;
    // The server's chain as sent (leaf first); empty before the server's certificate arrived.
    std::vector<TvynX509> RemoteCertificateChain() const;
    // DER names of the certificate authorities the server's certificate request listed.
    std::vector<TBytes> IssuerList() const;

    struct Impl;  // opaque; named here so that OpenSSL's callbacks can reach it

private:
    std::unique_ptr<Impl> FImpl;
};

}  // namespace vyn
