// The provider-style TLS engine: a session per connection that runs the token handshake of
// the platform's security context over the connection's socket, chooses a client certificate
// from the certificate stores when the server asks for one, checks the server's chain against
// the "Root" stores and the system's trust, and encrypts and decrypts the records.
//
// A session is used by one thread at a time; the handler that owns it holds the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/vynPlatform_CertStore.h"
#include "platform/vynPlatform_SecurityContext.h"
#include "transport/vynSocket_Classes.h"

namespace vyn {

// Opening a session failed: "SChannel initialization error: " and what failed. CertStatus is
// the chain-policy status of the server check (0 when it did not fail there).
class SChannelError : public std::runtime_error {
public:
    SChannelError(const std::string& message, std::uint32_t certStatus)
        : std::runtime_error(message), FCertStatus(certStatus) {}
    std::uint32_t CertStatus() const { return FCertStatus; }

private:
    std::uint32_t FCertStatus;
};

// Where the client certificate comes from, and whether the server's chain is checked.
struct TvynSChannelCertificate {
    std::string CertHash;  // SHA-1 thumbprint (40 hex digits) of a certificate in a store
    TvynSChannelCertStoreName CertStoreName = scsnMY;
    TvynSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    std::string CertFile;  // a PFX file
    std::string CertFilePassword;
    bool VerifyCertificate = true;
};

// The client certificate a thumbprint (first) or a PFX file names, with the texts a session
// reports when it cannot be had ("Cannot Open Certificate Store.", "Invalid Certificate Hash
// Length, must be 40.", ...). nullopt and an empty error when neither is set.
std::optional<TvynCertChain> SChannelConfiguredCertificate(const TvynSChannelCertificate& source, std::string& error);

// Gives an OpenSSL context that a library runs itself (libcurl's) what a session would use: the
// "Root" stores of both locations as trusted roots, next to the context's own, and the
// configured client certificate. Returns an error text, empty on success.
std::string ConfigureContextFromStores(void* sslCtx, const TvynSChannelCertificate& certificate);

// The connection's socket as a session uses it.
class TvynSChannelSocket {
public:
    virtual ~TvynSChannelSocket() = default;
    // Sends some of the bytes; the count sent, or 0 or below on failure (LastError says why).
    virtual long Send(std::span<const std::uint8_t> bytes) = 0;
    // Receives what is there, up to buffer.size(): the count; 0 when the peer closed; kWouldBlock
    // when nothing is there yet; below 0 on failure.
    virtual long Recv(std::span<std::uint8_t> buffer) = 0;
    // Waits up to timeoutMs (0: only looks) for bytes to read or for the peer to close.
    virtual bool WaitReadable(int timeoutMs) = 0;
    virtual int LastError() const = 0;

    static constexpr long kWouldBlock = -10035;
};

struct TvynSChannelConnectionInfo {
    TwsTLSVersions Protocol = tlsUndefined;
    std::string Cipher;
    int CiperStrength = 0;
    std::string Hash;
    int HashStrength = 0;
    std::string Exchange;
    int ExchangeStrength = 0;
};

struct TvynSChannelSessionParams {
    TvynSChannelSocket* Socket = nullptr;
    std::string Servername;  // sent as the server name and checked against the certificate
    TwsTLSVersions Version = tlsUndefined;
    std::vector<std::string> ALPNProtocols;
    TvynSChannelCertificate Certificate;
    std::string CipherList;  // CALG_* names separated by colons
    // Called when the server asks for a certificate and neither a thumbprint nor a file is
    // set: it may fill either in; otherwise the current user's "MY" store is searched for a
    // certificate one of the server's accepted issuers stands behind.
    std::function<void(TvynSChannelCertificate& certificate)> OnCredentials;
    // Each handshake wait for the server gives up after this long.
    int HandshakeTimeoutMs = 30000;
    // Set: records the session has to send after the handshake (answers to post-handshake
    // messages) wait for TakeOutput instead of going out from Read.
    bool DeferOutput = false;
};

// One TLS session over a connected socket.
class TvynSChannelSession {
public:
    // Runs the handshake, chooses a client certificate when asked for one and checks the
    // server's chain when Certificate.VerifyCertificate is set.
    // @throws SChannelError
    explicit TvynSChannelSession(TvynSChannelSessionParams params);
    TvynSChannelSession(const TvynSChannelSession&) = delete;
    TvynSChannelSession& operator=(const TvynSChannelSession&) = delete;

    // Up to out.size() decrypted bytes. When none wait, receives and decrypts, waiting up to
    // waitMs for the socket when nothing is pending (0: only what is there now). Returns the
    // count, 0 when nothing arrived, -1 when the session ended (close_notify, a bad record or
    // a failed receive; LastStatusText says which).
    long Read(std::span<std::uint8_t> out, int waitMs);
    // Encrypts and sends every byte, in records of at most the maximum message size; the
    // count taken, -1 when encryption failed, or the socket's result when a send failed.
    long Write(std::span<const std::uint8_t> bytes);
    // Encrypts every byte into records appended to `records`, for a caller that sends them.
    bool Seal(std::span<const std::uint8_t> bytes, TBytes& records);
    TBytes TakeOutput() { return std::exchange(FOutput, {}); }
    // Decrypted bytes waiting, or encrypted ones received and not yet decrypted.
    bool Pending() const { return FDataCount > 0 || (FRecvCount > 0 && !FRecvIncomplete); }

    std::string ApplicationProtocol() const;
    // Queried once and kept.
    const TvynSChannelConnectionInfo& ConnectionInfo();

    TvynSecStatus LastStatus() const { return FLastStatus; }
    const std::string& LastStatusText() const { return FLastStatusText; }
    std::uint32_t LastCertStatus() const { return FLastCertStatus; }

private:
    [[noreturn]] void Fail();
    bool SetStatus(TvynSecStatus status, const std::string& text);
    bool AcquireCredentials(std::optional<TvynCertChain> clientCertificate);
    bool SendAll(std::span<const std::uint8_t> bytes);
    long Receive();
    bool WaitForServer();
    bool Handshake(bool receiveFirst);
    void KeepExtra(std::size_t extra);
    std::optional<TvynCertChain> ChooseClientCertificate();
    bool VerifyServer();
    long DecryptMore(int waitMs);

    TvynSChannelSessionParams FParams;
    TvynCredentialsPtr FCredentials;
    TvynSecurityContext FContext;
    TBytes FAlpn;
    TBytes FRecvBuffer;
    std::size_t FRecvCount = 0;
    bool FRecvIncomplete = false;  // what is received holds no whole record yet
    long FLastSendResult = 0;
    TBytes FOutput;  // records to send on the session's own account
    TBytes FDataBuffer;
    std::size_t FDataCount = 0;
    std::size_t FDataStart = 0;
    TvynStreamSizes FSizes;
    std::unique_ptr<TvynSChannelConnectionInfo> FConnectionInfo;
    TvynSecStatus FLastStatus = SEC_E_OK;
    std::string FLastStatusText;
    std::uint32_t FLastCertStatus = 0;
};

}  // namespace vyn
