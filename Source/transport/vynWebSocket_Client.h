// The WebSocket client component: connects over TCP or TLS (directly or through a proxy),
// speaks framed RFC 6455 after the opening handshake or passes raw TCP bytes, keeps the link
// alive with pings, reconnects with a watchdog, and reports every failure through its events.
//
// Threads: the caller of SetActive/Connect runs the TCP and TLS connect; the reading thread
// runs the handshake response and every read; three timers run heartbeat, heartbeat time-out
// and watchdog ticks. Events reach the application as NotifyEvents says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "http/vynHTTP_Token_Base.h"
#include "platform/vynPlatform_HTTP.h"
#include "transport/vynSocket_Classes.h"
#include "transport/vynTCP_Client.h"
#include "transport/vynWebSocket_Classes.h"
#include "transport/vynWebSocket_Extensions.h"
#include "transport/vynWebSocket_Handshake.h"

namespace vyn {

// The client's connection: reads the handshake response while not yet enabled.
class TvynWSConnectionClient : public TvynWSConnection {
public:
    std::string Key;
    TvynWSHandShakeClient HandShake;
    // This connection's copy of the client's extensions, negotiated with the response.
    std::unique_ptr<TvynWSExtensions> OfferedExtensions;
    std::function<void(TvynWSConnectionClient&)> OnEnabled;
    std::function<void(const std::string& location)> OnRedirect;
    std::function<void()> OnBeforeDisconnect;

    // Starts the wait for the handshake response: at most `timeoutMs` (no limit when not above 0).
    void HandshakeSent(int timeoutMs);
    // True once, when the response has not completed within the wait.
    bool HandshakeOverdue();

protected:
    void ReadHandshake() override;
    void BeforeDisconnect() override {
        if (OnBeforeDisconnect) OnBeforeDisconnect();
    }

private:
    std::atomic<std::uint64_t> FHandshakeDeadline{0};  // TickCountMs; 0: no wait under way
};

struct TvynWSSpecifications {
    bool RFC6455 = true;
    bool RFC8441 = false;
};

struct TvynWSClientOptions {
    std::string Origin;
    bool CleanDisconnect = false;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    std::uint64_t MaxMessageSize = 64u << 20;  // bytes of one received message; past it: close 1009
    // The request target, read back with a leading "/".
    std::string Parameters() const {
        return FParameters.empty() || FParameters[0] != '/' ? "/" + FParameters : FParameters;
    }
    void SetParameters(std::string value) { FParameters = std::move(value); }

private:
    std::string FParameters;
};

struct TvynWSAuthentication {
    bool Enabled = false;
    std::string User, Password;
    struct {
        bool Enabled = true;
    } URL;
    struct {
        bool Enabled = false;
    } Basic;
    struct {
        bool Enabled = false;
        std::string ID, Extensions, Protocols;  // from the last session request
    } Session;
    struct {
        bool Enabled = false;
        std::string AuthName, AuthToken;  // set by a token component when one is attached
        // Asked for a token at every activation, OAuth when both are attached.
        std::shared_ptr<TvynHTTPTokenSource> OAuth, JWT;
    } Token;
};

struct TvynWSLoadBalancer_Options {
    bool Enabled = false;
    std::string Host;
    int Port = 0;
    TvynStringList Servers;  // "scheme:host:port" entries picked from when the balancer gives none
};

class TvynWSAPI_client;

class TvynWSClient : public TvynWSComponent_Base {
public:
    TvynWSClient();
    ~TvynWSClient() override;

    // ---- settings, read at every activation ---------------------------------------------------
    std::string Host;
    int Port = 80;
    bool TLS = false;
    TvynWSSpecifications Specifications;
    TvynWSClientOptions Options;
    TvynWSHeartBeat_Options HeartBeat;
    TvynWSWatchDogClient_Options WatchDog;
    TvynWSQueueOptions QueueOptions;
    TvynWSLogFile LogFile;
    TvynWSThrottle Throttle;
    TvynTCPKeepAlive TCPKeepAlive;
    TvynWSAuthentication Authentication;
    TvynWSLoadBalancer_Options LoadBalancer;
    TvynWSExtensions Extensions;  // offered in the handshake; each connection negotiates a copy
    int ConnectTimeout = 0;       // ms; 0: the platform's default
    int ReadTimeout = -1;         // ms the handshake response may take; not above 0: 30 s
    static constexpr int kDefaultHandshakeTimeoutMs = 30000;
    int WriteTimeout = 0;         // ms a write may block; not above 0: 30 s
    static constexpr int kDefaultWriteTimeoutMs = 30000;
    TvynIPFamily IPVersion = ipfIPv4;
    std::string BoundIP;
    int BoundPort = 0, BoundPortMin = 0, BoundPortMax = 0;
    bool UseNagle = false;
    int LingerState = -1;

    TvynWSTLS_Options& TLSOptions() { return FTLSOptions; }
    void SetTLSOptions(const TvynWSTLS_Options& v) { FTLSOptions.Assign(v); }
    TvynWSProxy_Options& Proxy() { return FProxy; }
    void SetProxy(const TvynWSProxy_Options& v) { FProxy.Assign(v); }

    // Sets Host, Port, TLS, Specifications.RFC6455 and Options.Parameters from a ws, wss, tcp
    // or tcps address.
    void SetURL(std::string_view url);

    // ---- events (besides those of the base) ---------------------------------------------------
    std::function<void(TvynWSClient& sender)> OnBeforeConnect;
    // Lets the application supply the TLS parameters of a new connection (set `supplied`), or
    // adjust the ones made from TLSOptions.
    std::function<void(TvynWSClient& sender, TwsSSLHandler kind, TvynTLSParams& handler, bool& supplied)>
        OnSSLGetHandler;
    std::function<void(TvynWSClient& sender, TwsSSLHandler kind, TvynTLSParams& handler)>
        OnSSLAfterCreateHandler;
    std::function<void(TvynWSClient& sender, const std::string& certificate, bool ok, int depth, int error,
                       bool& accept)>
        OnSSLVerifyPeer;
    std::function<void(TvynWSClient& sender, TvynWSConnection& connection, bool& handled)> OnBeforeHeartBeat;
    std::function<void(TvynWSClient& sender, bool& handled)> OnBeforeWatchDog;
    std::function<void(TvynWSClient& sender, const std::string& error)> OnLoadBalancerError;

    // ---- operations ---------------------------------------------------------------------------
    // True while a connection object exists.
    bool Active() const;
    // Connects (TCP, TLS and, in framed mode, the handshake request) in the calling thread, or
    // disconnects. Failures are reported through OnException.
    void SetActive(bool value);
    // SetActive(true) on a thread of its own. A Start while one is on its way is ignored, and a
    // later deactivation (SetActive(false), Stop, Disconnect) cancels every Start not yet run.
    void Start();
    void Stop();  // SetActive(false) on a thread of its own
    // True from a Start, or the beginning of a connect, until the link is up or the attempt ended.
    bool Connecting() const;
    bool Connect(int timeoutMs);
    bool Disconnect(int timeoutMs);
    bool Connected() const;
    TvynWSConnectionPtr Connection() const;
    std::string Protocol() const { return ProtocolList(); }
    // The negotiated ALPN name of the current TLS connection.
    std::string NegotiatedALPN() const;

    void Ping(const std::string& text = {});
    bool Ping(int timeoutMs, const std::string& text = {});
    void WriteData(std::string_view text, int aSize = 0, TwsStreaming aStreaming = stmNone);
    void WriteData(TvynMemoryStream& stream, int aSize = 0, TwsStreaming aStreaming = stmNone);
    std::string WriteAndWaitData(std::string_view text, int timeoutMs);
    // Keeps a secret that a protocol sends (a password inside its packets) out of the traffic log
    // of this activation.
    void MaskInTrafficLog(std::string_view secret);

    void SetNotifyEvents(TwsNotifyEvent value) override;
    void ProtocolStateChanged() override;

    // ---- API object ---------------------------------------------------------------------------
    // Attaches an API object (the one attached before leaves): see TvynWSAPI_client.
    // @throws TvynWSException "Error API: %s not supported." (the class name) for any other object.
    void RegisterAPI(TvynComponent_Base& api);
    void UnRegisterAPI();
    TvynWSAPI_client* API() const;

    // The bookkeeping of an opened or closed connection, for protocols that receive the
    // connection's events instead of the client: the watchdog stops (and its count resets) on
    // open; on close the heartbeat stops and the watchdog starts when enabled and attempts remain.
    void ConnectionOpened();
    void ConnectionClosed();
    // Stops the heartbeat timers, takes the options and starts the heartbeat timer afresh (a
    // protocol's keep-alive rides on it).
    void RestartHeartBeat(const TvynWSHeartBeat_Options& options);
    int WatchDogAttemptsMade() const { return FWatchDogAttempts.load(); }

protected:
    void Loaded() override;
    // A watchdog tick: reconnects when the link is down and attempts remain.
    virtual void WatchDogTick();
    void RaiseConnect(TvynWSConnection& connection) override;
    void RaiseDisconnect(TvynWSConnection& connection, int code) override;
    bool RouteToAPI(const std::function<void(TvynWSComponent_Base&)>& notify) override;

private:
    friend class TvynWSAPI_client;
    TvynTCPParams SocketParams();
    TvynHttpRequestParams HttpParams();
    void RequestSession();
    void AskLoadBalancer();
    std::shared_ptr<TvynHTTPTokenSource> AttachedTokenSource() const;
    struct TTokenWait;
    // Asks for a token; the connect goes on with it, on this thread when it comes at once.
    void AskForToken(TvynHTTPTokenSource& tokens, const std::shared_ptr<TvynTCPSocket>& socket);
    void ConnectWithToken(const std::shared_ptr<TvynTCPSocket>& socket, const std::string& type,
                          const std::string& token);
    // Gives up a token wait, so that a token coming later connects nothing.
    void CancelTokenWait();
    void ActivationFailed(std::exception_ptr error);
    void TcpConnected(const std::shared_ptr<TvynTCPSocket>& socket);
    void TcpDisconnected();
    void NotifyDisconnected(const TvynWSConnectionPtr& connection);
    void ReadStep();
    void ReadException(std::exception_ptr error);
    void SendHandshake(TvynWSConnectionClient& connection);
    void Deactivate();
    void StopReadThread();
    void AbortConnect();
    TvynWSHeartBeat_Options HeartBeatOptions();
    void StartHeartBeat();
    void StopHeartBeat();
    void StartWatchDog();
    void HeartBeatTick();
    bool ProtocolsReady(const TvynWSConnection& connection);
    void HeartBeatTimeoutTick();
    void Redirect(const std::string& location);
    // Runs `work` on a thread the client owns; finished ones are joined at the next call, the
    // rest at destruction.
    void RunHelper(std::function<void()> work);
    void JoinHelpers();
    // `ticket`: 1 + FStopRequests when a start was asked for.
    void RunDetached(bool activate, unsigned ticket);
    // Wakes whoever waits for the link to change (Connect, Disconnect).
    void LinkChanged();
    void WaitForLinkChange(std::chrono::steady_clock::time_point end);
    // Stops a thread and joins it, or, from the thread itself or inside one of its events,
    // keeps it stopped until JoinRetired.
    template <class T>
    void Retire(std::unique_ptr<T>& thread) {
        RetireThread(std::unique_ptr<TvynIdThread>(thread.release()));
    }
    void RetireThread(std::unique_ptr<TvynIdThread> thread);
    void JoinRetired(bool all);
    std::unique_ptr<TvynTimer> NewTimer(const char* name, int intervalMs, std::function<void()> tick);

    TvynWSTLS_Options FTLSOptions;
    TvynWSProxy_Options FProxy;
    std::shared_ptr<TvynWSIdLogFileClient> FTrafficLog;  // of the current activation; set under FMutex

    mutable std::mutex FMutex;  // the objects of the current connection
    std::shared_ptr<TvynTCPSocket> FSocket;
    std::unique_ptr<TvynTCPReadThread> FReadThread;
    std::shared_ptr<TvynWSConnectionClient> FConnection;
    std::shared_ptr<TTokenWait> FTokenWait;  // of the activation waiting for its token
    std::unique_ptr<TvynTimer> FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer;
    std::mutex FTimerMutex;

    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FDisconnecting{false};
    std::atomic<bool> FReadingThread{false};
    std::atomic<bool> FDisconnectPending{false};
    std::atomic<bool> FThreadStart{false};
    std::atomic<unsigned> FStopRequests{0};  // deactivations asked for so far
    std::atomic<unsigned> FPendingStart{0};  // 1 + FStopRequests when the Start was asked for; 0: none
    std::atomic<bool> FWatchDogEnabled{false};
    std::atomic<int> FWatchDogAttempts{0};
    static constexpr int kMaxRedirects = 5;  // followed one after another without an open link
    std::atomic<int> FRedirects{0};
    std::atomic<bool> FActiveWhenLoaded{false};

    std::mutex FRetiredMutex;
    std::vector<std::unique_ptr<TvynIdThread>> FRetired;

    struct Helper {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::mutex FHelpersMutex;
    std::vector<Helper> FHelpers;  // Start, Stop and redirect threads
    std::condition_variable FLinkChanged;  // with FMutex
    std::uint64_t FLinkGeneration = 0;     // under FMutex

    mutable std::mutex FAPIMutex;
    TvynWSAPI_client* FAPI = nullptr;
};

// An application interface beside the client's protocols: it receives the notifications of
// connections that negotiated no subprotocol, instead of the client's own events or, with
// RawMessages, as well as them. Its connect and disconnect keep the client's watchdog and
// heartbeat as a protocol's do; with RawMessages the client's own events keep them instead.
class TvynWSAPI_client : public TvynWSComponent_Base {
public:
    ~TvynWSAPI_client() override;

    std::string URL;  // when set, the client's URL is set from it on attaching
    bool RawMessages = false;

    TvynWSClient* Client() const { return FClient.load(); }
    // Attaches to a client, taking its API slot and its NotifyEvents, or detaches (nullptr).
    // Destroying either side detaches.
    void SetClient(TvynWSClient* client);

protected:
    void RaiseConnect(TvynWSConnection& connection) override;
    void RaiseDisconnect(TvynWSConnection& connection, int code) override;

private:
    friend class TvynWSClient;
    std::atomic<TvynWSClient*> FClient{nullptr};
};

}  // namespace vyn
