// The TCP client socket: connect with a time-out (IPv4 or IPv6, local binding, port range),
// socket options, HTTP CONNECT and SOCKS 4/4A/5 tunnels, TLS on OpenSSL or on a session engine
// of the caller's, an input buffer
// filled without blocking, and writes in one burst.
//
// One thread reads (CheckForDataOnSource, ReadInput) while others write; TLS record reads
// and writes are serialised under one lock. Disconnect may come from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/vynPlatform_Socket.h"
#include "platform/vynPlatform_Types.h"

namespace vyn {

enum TvynIPFamily { ipfIPv4, ipfIPv6, ipfAny };
enum TvynTLSVersion { tlsvAny, tlsv1_0, tlsv1_1, tlsv1_2, tlsv1_3 };
enum TvynProxyKind { pxkHTTP, pxkSocks4, pxkSocks4A, pxkSocks5 };

using TvynTLSVerifyPeer = std::function<bool(bool preverified, int depth, int error, const std::string& subject)>;

// A TLS engine other than the built-in OpenSSL one, run over the connected socket. The socket
// serialises every call under its record lock and sends what Seal and TakeOutput give.
class TvynTlsSession {
public:
    virtual ~TvynTlsSession() = default;
    // Decrypted bytes without blocking: the count, 0 when none are there yet, below 0 once the
    // session has ended (Error says why).
    virtual long Read(std::span<std::uint8_t> out) = 0;
    // Appends the records that carry bytes; false when encryption failed.
    virtual bool Seal(std::span<const std::uint8_t> bytes, TBytes& records) = 0;
    // Records the session has to send on its own (answers to the peer's post-handshake
    // messages), sent ahead of the next written ones.
    virtual TBytes TakeOutput() = 0;
    // Decrypted bytes waiting, or whole records received and not yet decrypted.
    virtual bool Pending() const = 0;
    virtual std::string ApplicationProtocol() const = 0;
    virtual std::string Error() const = 0;
};

// What a session is opened with: the connected, non-blocking socket, the name of the server
// (never the proxy's), the time left, and a wait for the socket (POLLIN or POLLOUT) that returns
// false when the time ran out or the connect was aborted.
struct TvynTlsSessionStart {
    int Fd = -1;
    std::string Host;
    int TimeoutMs = 0;
    std::function<bool(short events, int timeoutMs)> Wait;
};
// Opens a session after the handshake; throws std::exception with a message that says why not.
using TvynTlsSessionFactory = std::function<std::unique_ptr<TvynTlsSession>(const TvynTlsSessionStart& start)>;

struct TvynTLSParams {
    bool Enabled = false;
    // Set: the session engine it opens replaces OpenSSL, and the fields below that only
    // OpenSSL reads (files, depth, curves, VerifyPeer) are the engine's business.
    TvynTlsSessionFactory Session;
    // Where a library runs TLS itself (libcurl, on OpenSSL): called on each SSL_CTX it makes,
    // after the common settings, to add trust and a client certificate of the caller's; returns
    // an error text, empty on success.
    std::function<std::string(void* sslCtx)> ConfigureContext;
    std::string CertFile, KeyFile, Password, RootCertFile;
    bool VerifyCertificate = true;
    int VerifyDepth = -1;              // applied when 0 or above
    TvynTLSVersion Version = tlsvAny;  // any: TLS 1.2 or newer
    std::vector<std::string> ALPNProtocols;
    std::string CurveList;
    // Asked for every certificate of the chain with the library's verdict; returns the verdict
    // to keep. Unset: the library's verdict stands.
    TvynTLSVerifyPeer VerifyPeer;
};

// Applies what every TLS client path shares to an OpenSSL SSL_CTX: the versions (TLS 1.2 at
// least), the curve list, verification with its depth and VerifyPeer's verdict on each
// certificate (a copy the context keeps). Returns an error text, empty on success.
std::string ConfigureTlsContext(void* sslCtx, const TvynTLSParams& params);

struct TvynProxyParams {
    bool Enabled = false;
    TvynProxyKind Kind = pxkHTTP;
    std::string Host;
    int Port = 0;
    std::string Username, Password;
};

struct TvynTCPParams {
    std::string Host;
    int Port = 0;
    std::string BoundIP;
    int BoundPort = 0, BoundPortMin = 0, BoundPortMax = 0;
    bool UseNagle = true;
    TvynIPFamily Family = ipfAny;
    int ConnectTimeoutMs = 0;    // 0: 30 s
    int LingerState = -1;        // -1 leaves the socket's setting alone
    int SendTimeoutMs = 0;       // above 0: blocked writes fail after it
    int ThrottleBitsPerSec = 0;  // above 0: each buffer read or written is followed by its time at this rate
    bool KeepAlive = false;
    int KeepAliveTimeMs = 7200000, KeepAliveIntervalMs = 1000;
    TvynProxyParams Proxy;
    TvynTLSParams TLS;
};

class TvynTCPSocket final : public TvynSocketIO {
public:
    TvynTCPSocket();
    ~TvynTCPSocket() override;
    TvynTCPSocket(const TvynTCPSocket&) = delete;
    TvynTCPSocket& operator=(const TvynTCPSocket&) = delete;

    // Connects, tunnels and shakes hands. A Disconnect from another thread aborts it.
    // @throws TvynSocketError with a message that names what failed.
    void Connect(const TvynTCPParams& params);

    // The ALPN name the server chose, or empty.
    std::string NegotiatedALPN() const;

    // Raised once when the connection ends (the status callback), on the thread that noticed.
    std::function<void()> OnDisconnected;
    // Sees every received and sent byte (the traffic log); "Recv" or "Sent".
    std::function<void(const char* direction, std::span<const std::uint8_t> bytes)> OnTraffic;

    // Raises TvynSocketError ("Connection Closed Gracefully.") once the peer has closed.
    void CheckForDisconnect();

    bool Connected() const override;
    std::size_t InputBufferSize() const override;
    std::size_t ReadInput(std::uint8_t* out, std::size_t max) override;
    std::size_t ReadInputAppend(std::vector<std::uint8_t>& out, std::size_t max) override;
    bool CheckForDataOnSource(int timeoutMs) override;
    void Wake() override;
    void Write(std::span<const std::uint8_t> bytes) override { WriteWithin(bytes, 0); }
    void WriteWithin(std::span<const std::uint8_t> bytes, int timeoutMs) override;
    void ClearBuffers() override;
    void Disconnect(bool alreadyClosed) override;
    std::string PeerIP() const override;
    int PeerPort() const override;
    std::string LocalIP() const override;
    int LocalPort() const override;
    bool IsIPv6() const override;
    void SetSentLogging(bool on) override { FLogSent = on; }

private:
    struct Tls;
    void Close();
    void ReportClosed();
    // Moves whatever the socket has into the input buffer without blocking; false on EOF.
    bool Fill();
    // Sends what the session has to send on its own when no writer is busy (one that is sends
    // it ahead of its records).
    void FlushSessionOutput();
    void SendRecords(std::span<const std::uint8_t> bytes, int timeoutMs);
    // Takes up to `max` bytes of the input buffer, handing them to copy(from, n).
    template <class Copy>
    std::size_t TakeInput(std::size_t max, Copy copy);
    static constexpr std::size_t kFillLimit = 64 * 1024;  // bytes of unread input one Fill goes up to
    // Waits as long as `bytes` take at the throttle's rate; a Disconnect ends the wait.
    void Throttle(std::size_t bytes);

    std::atomic<int> FFd{-1};
    int FWakeFd = -1;  // an eventfd that Wake signals and CheckForDataOnSource also waits on
    std::unique_ptr<Tls> FTls;
    std::unique_ptr<TvynTlsSession> FSession;
    TBytes FSessionOutput;  // what the session has to send, under FIoMutex
    mutable std::mutex FIoMutex;  // each TLS record read or write, each send or recv
    std::mutex FWriteMutex;       // one whole Write, so that bursts never interleave
    mutable std::mutex FInputMutex;
    TBytes FInput;
    std::size_t FInputPos = 0;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FPeerClosed{false};
    std::atomic<bool> FReported{false};
    std::atomic<bool> FAborted{false};
    int FSendTimeoutMs = 0;
    int FThrottleBitsPerSec = 0;
    std::atomic<bool> FLogSent{true};
};

}  // namespace vyn
