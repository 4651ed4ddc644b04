/*
 * Adapts the SChannel session engine to the TCP socket layer. SessionFactory copies the handler's
 * settings into a factory that the socket calls once per connected descriptor. Each call wraps the
 * descriptor in a SocketOfSession, builds a TvynSChannelSession that does its I/O through that
 * socket, and stores the session's ALPN result and connection info in the shared block under its
 * lock. It then returns a SessionOnSocket that hands reads, sealing and output to the session.
 * UseSChannelEngine fills the handler from the socket options and installs both the factory and a
 * libcurl context hook that use the same certificate settings.
 */
#include "transport/vynSSL_SChannel_Indy.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace vyn {

namespace {

// The connected non-blocking socket as a session sees it. Sends wait for room (the handshake's
// only); receives never wait, WaitReadable does.
class SocketOfSession final : public TvynSChannelSocket {
public:
    SocketOfSession(int fd, std::function<bool(short, int)> wait, int timeoutMs)
        : FFd(fd), FWait(std::move(wait)), FTimeoutMs(timeoutMs) {}

    // Loops until some bytes go out. EINTR retries at once. EAGAIN waits for POLLOUT up to the
    // session's timeout and fails with ETIMEDOUT if no room comes. A zero-byte send is recorded as
    // EPIPE. MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
    long Send(std::span<const std::uint8_t> bytes) override {
        while (true) {
            const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) return static_cast<long>(sent);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (FWait(POLLOUT, FTimeoutMs)) continue;
                FError = ETIMEDOUT;
                return -1;
            }
            FError = sent < 0 ? errno : EPIPE;
            return -1;
        }
    }

    // Never blocks: MSG_DONTWAIT makes an empty socket return kWouldBlock at once, and the caller
    // uses WaitReadable to wait. Zero (peer closed) is returned as is and clears FError.
    long Recv(std::span<std::uint8_t> buffer) override {
        const ssize_t received = ::recv(FFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received >= 0) {
            FError = 0;
            return static_cast<long>(received);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        FError = errno;
        return errno == EINTR ? -10004 : -1;
    }

    bool WaitReadable(int timeoutMs) override { return FWait(POLLIN, timeoutMs); }
    int LastError() const override { return FError; }

private:
    int FFd;
    std::function<bool(short, int)> FWait;
    int FTimeoutMs;
    int FError = 0;
};

class SessionOnSocket final : public TvynTlsSession {
public:
    // The session is given a raw pointer to the socket. FSocket is declared before FSession, so
    // the session is destroyed first and never outlives the socket it uses.
    SessionOnSocket(std::unique_ptr<SocketOfSession> socket, std::unique_ptr<TvynSChannelSession> session)
        : FSocket(std::move(socket)), FSession(std::move(session)) {}

    long Read(std::span<std::uint8_t> out) override { return FSession->Read(out, 0); }
    bool Seal(std::span<const std::uint8_t> bytes, TBytes& records) override { return FSession->Seal(bytes, records); }
    TBytes TakeOutput() override { return FSession->TakeOutput(); }
    bool Pending() const override { return FSession->Pending(); }
    std::string ApplicationProtocol() const override { return FSession->ApplicationProtocol(); }
    std::string Error() const override { return FSession->LastStatusText(); }

private:
    std::unique_ptr<SocketOfSession> FSocket;  // the session sends and receives through it
    std::unique_ptr<TvynSChannelSession> FSession;
};

}  // namespace

TvynIdSSLIOHandlerSocketSChannel::TvynIdSSLIOHandlerSocketSChannel() : FShared(std::make_shared<Shared>()) {}

// The settings are copied now, so later changes to the handler's properties only reach factories
// made after them.
TvynTlsSessionFactory TvynIdSSLIOHandlerSocketSChannel::SessionFactory() {
    TvynSChannelSessionParams settings;
    settings.Version = TLSVersion;
    settings.ALPNProtocols = ALPNProtocols;
    settings.Certificate = Certificate;
    settings.CipherList = CipherList;
    // Output is held back in the session for TakeOutput.
    settings.DeferOutput = true;
    if (OnCredentials) {
        // Captures this, which is why the handler must outlive every connect when OnCredentials is
        // bound.
        settings.OnCredentials = [this](TvynSChannelCertificate& certificate) { OnCredentials(*this, certificate); };
    }
    // The lambda holds the shared block by shared_ptr, so GetALPNProtocol and GetInfo keep working
    // while factories still run.
    return [settings, shared = FShared](const TvynTlsSessionStart& start) -> std::unique_ptr<TvynTlsSession> {
        auto socket = std::make_unique<SocketOfSession>(start.Fd, start.Wait, start.TimeoutMs);
        TvynSChannelSessionParams params = settings;
        // Host name and timeout come per connection from the start record; everything else comes
        // from the copied settings.
        params.Socket = socket.get();
        params.Servername = start.Host;
        params.HandshakeTimeoutMs = start.TimeoutMs;
        auto session = std::make_unique<TvynSChannelSession>(std::move(params));
        {
            // Overwritten by each new session, so the getters report the most recently opened one.
            std::lock_guard lock(shared->Lock);
            shared->Alpn = session->ApplicationProtocol();
            shared->Info = session->ConnectionInfo();
        }
        return std::make_unique<SessionOnSocket>(std::move(socket), std::move(session));
    };
}

std::string TvynIdSSLIOHandlerSocketSChannel::GetALPNProtocol() const {
    std::lock_guard lock(FShared->Lock);
    return FShared->Alpn;
}

std::optional<TvynSChannelConnectionInfo> TvynIdSSLIOHandlerSocketSChannel::GetInfo() const {
    std::lock_guard lock(FShared->Lock);
    return FShared->Info;
}

void UseSChannelEngine(const TvynSocketTLS_Options& options, TvynTLSParams& params) {
    // A local handler works here because OnCredentials stays unbound. The factory then keeps only
    // its copied settings and the shared block, with no pointer to this handler.
    TvynIdSSLIOHandlerSocketSChannel handler;
    handler.TLSVersion = options.Version;
    const TvynSChannelClient_Options& schannel = options.SChannel_Options();
    handler.Certificate.CertHash = schannel.CertHash;
    handler.Certificate.CertStoreName = schannel.CertStoreName;
    handler.Certificate.CertStorePath = schannel.CertStorePath;
    handler.Certificate.CertFile = options.CertFile;
    handler.Certificate.CertFilePassword = options.Password;
    handler.Certificate.VerifyCertificate = params.VerifyCertificate;
    handler.CipherList = schannel.CipherList;
    handler.ALPNProtocols = params.ALPNProtocols;
    params.Session = handler.SessionFactory();
    // The HTTP client runs TLS in libcurl: the same stores serve it there.
    params.ConfigureContext = [certificate = handler.Certificate](void* sslCtx) {
        return ConfigureContextFromStores(sslCtx, certificate);
    };
}

}  // namespace vyn
