/*
 * Runs the client side of a link: the component picks a target (URL, load balancer, session, URL
 * or token credentials), opens the socket, builds a TvynWSConnectionClient, sends the upgrade
 * request and starts a reading thread whose passes call ReadStep, and ReadHandshake on the
 * connection enables it once the response checks out. FMutex guards the connection, socket,
 * reading thread, token wait and traffic log, and each change of the link bumps FLinkGeneration
 * and wakes FLinkChanged, which Connect and Disconnect wait on. FTimerMutex guards the heartbeat,
 * heartbeat timeout and watchdog timers and the heartbeat options; timers and threads are always
 * moved out under their lock and retired outside it. Start and Stop run SetActive on helper
 * threads, with a stop counter voiding older starts, and an optional API object takes the
 * notifications and drives ConnectionOpened and ConnectionClosed.
 */
#include "transport/vynWebSocket_Client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "foundation/vynBase_Helpers.h"
#include "foundation/vynJSON.h"
#include "platform/vynPlatform_Thread.h"

namespace vyn {

namespace {

// "yyyymmddhhnnsszzz" of the local time: the text of an empty ping.
std::string PingTimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // The milliseconds within the current second: 1234567 ms since the epoch gives 567, which
    // prints as the last three digits.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted; tm_mon 0 prints as 01.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
    return buf;
}

// Rethrows to test the exception's type: only a TvynSocketError that reports ConnectionLost counts
// as a closed connection, and every other type gives false.
bool IsClosedConnection(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TvynSocketError& e) {
        return e.ConnectionLost();
    } catch (...) {
        return false;
    }
}

// Without the blanks and control characters at either end.
std::string Trimmed(const std::string& text) {
    // Compares as unsigned char, so bytes of 0x80 and above (non-ASCII UTF-8) are kept and only
    // space and control bytes are trimmed.
    const auto kept = [](unsigned char c) { return c > ' '; };
    const auto first = std::find_if(text.begin(), text.end(), kept);
    // base() of the reverse iterator points one past the last kept character.
    const auto last = std::find_if(text.rbegin(), text.rend(), kept).base();
    // With nothing kept, first is end and last is begin, so the result is empty; "  ab \n" gives
    // "ab".
    return first < last ? std::string(first, last) : std::string();
}

// The absolute gap, cut to whole seconds: 2.9 s gives 2, whichever argument is later.
long long WholeSecondsBetween(TvynDateTime a, TvynDateTime b) {
    const auto d = a > b ? a - b : b - a;
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// ---- the client connection ------------------------------------------------------------------

void TvynWSConnectionClient::ReadHandshake() {
    // Runs on each read pass until the connection is enabled; a response split across passes keeps
    // its bytes gathered so far inside HandShake.
    auto socket = Socket();
    if (!socket) return;
    // A byte at a time, so that frames sent right after the response stay in the socket.
    bool complete = false;
    // Stops when the socket's buffer runs dry, leaving the rest of the response to the next call.
    while (!complete && socket->InputBufferSize() > 0) {
        std::uint8_t b = 0;
        if (socket->ReadInput(&b, 1) != 1) break;
        // Handshake bytes count in RecBytes like frame bytes.
        RecBytes += 1;
        HandShake.Feed({&b, 1}, complete);
    }
    if (!complete) return;
    HandShake.ScanHeaders();
    // A redirect never enables this connection: without a handler it fails with the masked
    // location, with one the client reconnects elsewhere.
    if (HandShake.Redirect && !HandShake.Location.empty()) {
        if (!OnRedirect) throw TvynWSException("Redirect to: " + TvynWSIdLogFileClient::Masked(HandShake.Location));
        OnRedirect(HandShake.Location);
        return;
    }
    // Protocol takes what Verify returns for this connection's key and the offered list.
    Protocol = HandShake.Verify(Key, Protocol);
    if (OfferedExtensions) {
        OfferedExtensions->DecodeExtensions(HandShake.Extensions);
        // Extensions is set only when the server accepted an offer; otherwise it stays null,
        // meaning none negotiated.
        if (OfferedExtensions->ExtensionNegotiated()) Extensions = std::move(OfferedExtensions);
    }
    // Enabled is set before OnEnabled so that Connect's wait, woken by the handler, sees the link
    // as ready.
    SetEnabled(true);
    if (OnEnabled) OnEnabled(*this);
}

// ---- settings -------------------------------------------------------------------------------

TvynWSClient::TvynWSClient() { FProxy.Port = 8080; }

TvynWSClient::~TvynWSClient() {
    // Handlers are silenced first, so the teardown below raises no events to the application.
    StopNotifications();
    {
        std::lock_guard lock(FAPIMutex);
        // Both sides are detached: the API's client pointer is cleared so its own destructor finds
        // no client to touch.
        if (FAPI) FAPI->FClient = nullptr;
        FAPI = nullptr;
    }
    // With the watchdog off, ConnectionClosed starts no new watchdog during the teardown.
    FWatchDogEnabled = false;
    // A connect blocked on another thread is broken off and a token wait given up before the
    // helpers are joined, so no join waits on them.
    AbortConnect();
    JoinHelpers();
    Deactivate();
    StopHeartBeat();
    std::unique_ptr<TvynTimer> watchdog;
    {
        std::lock_guard lock(FTimerMutex);
        watchdog = std::move(FWatchDogTimer);
    }
    // Retired outside FTimerMutex, like every timer below.
    Retire(watchdog);
    StopReadThread();
    // Joins every thread put aside earlier because it could not be joined on its own thread.
    JoinRetired(true);
    // The client's own handlers hear nothing more, but attached protocols learn that their link
    // ended, once, and are detached, so none goes on with a client that is gone.
    TvynWSConnectionPtr conn;
    {
        std::lock_guard lock(FMutex);
        // The field is emptied under FMutex; the protocols are ended outside it.
        conn = std::exchange(FConnection, nullptr);
    }
    EndProtocols(conn);
}

void TvynWSConnectionClient::HandshakeSent(int timeoutMs) {
    // A deadline in tick milliseconds: at tick 5000 with 10000 ms it becomes 15000. A timeout of 0
    // or less leaves the deadline as it was.
    if (timeoutMs > 0) FHandshakeDeadline = TickCountMs() + static_cast<std::uint64_t>(timeoutMs);
}

bool TvynWSConnectionClient::HandshakeOverdue() {
    std::uint64_t deadline = FHandshakeDeadline;
    // No deadline, not yet due, already enabled or already disconnected all mean no timeout.
    if (deadline == 0 || TickCountMs() < deadline || Enabled() || Disconnected()) return false;
    // The compare-exchange clears the deadline, so only one caller gets true and the timeout is
    // reported once.
    return FHandshakeDeadline.compare_exchange_strong(deadline, 0);
}

void TvynWSClient::SetNotifyEvents(TwsNotifyEvent value) {
    // neNoSync also makes the connection freed on destroy; the running timers take the same notify
    // mode.
    TvynWSComponent_Base::SetNotifyEvents(value);
    SetFreeConnectionOnDestroy(value == neNoSync);
    std::lock_guard lock(FTimerMutex);
    for (auto* timer : {&FHeartBeatTimer, &FHeartBeatTimeoutTimer, &FWatchDogTimer}) {
        if (*timer) (*timer)->SetNotifyEvents(value);
    }
}

void TvynWSClient::SetURL(std::string_view url) {
    std::string protocol, host, port, path, query;
    SplitUrl(url, &protocol, &host, &port, &path, &query);
    Host = host;
    TLS = protocol == "wss" || protocol == "tcps";
    Port = port.empty() ? (TLS ? 443 : 80) : std::atoi(port.c_str());
    Specifications.RFC6455 = !(protocol == "tcp" || protocol == "tcps");
    Options.SetParameters(query.empty() ? path : path + "?" + query);
}

TvynTCPParams TvynWSClient::SocketParams() {
    TvynTCPParams p;
    p.Host = Host;
    p.Port = Port;
    p.BoundIP = BoundIP;
    p.BoundPort = BoundPort;
    p.BoundPortMin = BoundPortMin;
    p.BoundPortMax = BoundPortMax;
    p.UseNagle = UseNagle;
    p.Family = IPVersion;
    p.ConnectTimeoutMs = ConnectTimeout;
    p.LingerState = LingerState;
    // A write timeout of 0 or less falls back to the default, the same rule TcpConnected uses for
    // the connection.
    p.SendTimeoutMs = WriteTimeout > 0 ? WriteTimeout : kDefaultWriteTimeoutMs;
    if (Throttle.Enabled) p.ThrottleBitsPerSec = Throttle.BitsPerSec;
    p.KeepAlive = TCPKeepAlive.Enabled;
    p.KeepAliveTimeMs = TCPKeepAlive.Time;
    p.KeepAliveIntervalMs = TCPKeepAlive.Interval;
    p.Proxy = FProxy.ToParams();
    if (TLS) {
        bool supplied = false;
        // A handler that supplies its own TLS settings gets them used as they are: the component's
        // TLS options, the verify callback and the after-create hook are skipped.
        if (OnSSLGetHandler) OnSSLGetHandler(*this, sslClient, p.TLS, supplied);
        if (supplied) {
            p.TLS.Enabled = true;
            return p;
        }
        p.TLS = FTLSOptions.ToParams();
        if (OnSSLVerifyPeer) {
            // The verdict starts as the library's own result and the handler may change it either
            // way.
            p.TLS.VerifyPeer = [this](bool ok, int depth, int error, const std::string& subject) {
                bool accept = ok;
                OnSSLVerifyPeer(*this, subject, ok, depth, error, accept);
                return accept;
            };
        }
        if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(*this, sslClient, p.TLS);
    }
    return p;
}

// Fixed 10 s requests through the same proxy and TLS options as the socket; used for session
// requests and the load balancer.
TvynHttpRequestParams TvynWSClient::HttpParams() {
    TvynHttpRequestParams p;
    p.TimeoutMs = 10000;
    p.UserAgent = "Mozilla/5.0 (Quorvel 2023.8.0)";
    p.Proxy = FProxy.ToParams();
    p.TLS = FTLSOptions.ToParams();
    return p;
}

void TvynWSClient::RequestSession() {
    // User and password go percent-encoded into the path of the session request.
    const std::string url = std::string(TLS ? "https://" : "http://") + Host + ":" + std::to_string(Port) +
                            "/vyn/req/auth/session/" + PercentEncodeUtf8(Authentication.User) + "/" +
                            PercentEncodeUtf8(Authentication.Password);
    TvynStringList lines;
    // The raw and percent-encoded password are handed over with the request, the same pair the
    // traffic log masks in SetActive.
    lines.SetText(HttpGet(url, HttpParams(),
                          {Authentication.Password, PercentEncodeUtf8(Authentication.Password)}));
    // The answer's first three lines are the session id, its extensions and its protocols.
    if (lines.Count() > 2) {
        Authentication.Session.ID = lines[0];
        Authentication.Session.Extensions = lines[1];
        Authentication.Session.Protocols = lines[2];
    }
    // Fewer than three lines or an empty id fails the activation; with an empty id the fields
    // above have already been overwritten.
    if (lines.Count() <= 2 || lines[0].empty())
        throw TvynWSException("Session request failed: no session id");
    // The connect then asks for the session path instead of the configured parameters.
    Options.SetParameters("/vyn/auth/session/" + Authentication.Session.ID);
}

void TvynWSClient::AskLoadBalancer() {
    std::string answer;
    try {
        answer = HttpGet(std::string(TLS ? "https" : "http") + "://" + LoadBalancer.Host + ":" +
                             std::to_string(LoadBalancer.Port) + "/vyn@lb@client@get@binding",
                         HttpParams());
    } catch (const std::exception& e) {
        if (OnLoadBalancerError) OnLoadBalancerError(*this, e.what());
    }
    if (!answer.empty()) {
        TvynJSON binding;
        binding.Read(answer);
        // A missing member reads as empty, so a binding without "port" gives Port 0 and one
        // without "ssl" plain text.
        const auto member = [&](std::string_view name) {
            const auto node = binding.GetNode(name);
            return node ? node->Value() : std::string();
        };
        Host = member("host");
        Port = std::atoi(member("port").c_str());
        TLS = member("ssl") == "true";
        return;
    }
    // No binding from the balancer: up to ten random picks of a "scheme:host:port" entry.
    const int count = LoadBalancer.Servers.Count();
    for (int attempt = 0; attempt < 10 && count > 0; ++attempt) {
        std::uint8_t r[4];
        RandomBytes(r);
        // Four random bytes read big-endian, then taken modulo the count: bytes 0,0,1,2 give 258,
        // which with 5 entries picks index 3.
        const int pick =
            static_cast<int>((std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | r[2] << 8 | r[3]) %
                             static_cast<std::uint32_t>(count));
        TvynDelimitedStringList parts;
        parts.Delimiter = ':';
        parts.SetDelimitedText(LoadBalancer.Servers[pick]);
        // An entry that does not split into exactly three parts is skipped but still uses up one
        // of the ten attempts; after ten such misses Host and Port stay as they were.
        if (parts.Count() != 3) continue;
        // TLS only for a scheme of exactly three letters reading WSS in any case.
        TLS = ContainsTextNoCase(parts[0], "WSS") && parts[0].size() == 3;
        Host = ReplaceAllText(parts[1], "/", "");
        Port = std::atoi(parts[2].c_str());
        return;
    }
}

// ---- activation -----------------------------------------------------------------------------

bool TvynWSClient::Active() const { return Connection() != nullptr; }

TvynWSConnectionPtr TvynWSClient::Connection() const {
    // The pointer is copied under FMutex, so the caller keeps the connection alive even after
    // NotifyDisconnected clears the field.
    std::lock_guard lock(FMutex);
    return FConnection;
}

bool TvynWSClient::Connected() const {
    std::lock_guard lock(FMutex);
    // Asks the socket, not the connection: a link still in its handshake is connected but not
    // enabled.
    return FSocket && FSocket->Connected();
}

std::string TvynWSClient::NegotiatedALPN() const {
    std::lock_guard lock(FMutex);
    return FSocket ? FSocket->NegotiatedALPN() : std::string();
}

void TvynWSClient::SetActive(bool value) {
    if (IsDesigning() || IsLoading()) {
        // While designing or loading the wish is stored and Loaded applies it.
        FActiveWhenLoaded = value;  // applied by Loaded
        return;
    }
    if (!value) {
        // The stop counter voids any start still queued by Start with an older ticket.
        ++FStopRequests;
        return Deactivate();
    }
    // Already connected or a connect under way: a second activation does nothing.
    if (IsDestroying() || Connected() || FConnecting) return;
    StopHeartBeat();
    StopReadThread();
    // Only retired threads that have finished are joined; one still running stays for later.
    JoinRetired(false);
    if (OnBeforeConnect) OnBeforeConnect(*this);
    FWatchDogEnabled = WatchDog.Enabled;
    auto socket = std::make_shared<TvynTCPSocket>();
    // The socket's own disconnect report drives TcpDisconnected.
    socket->OnDisconnected = [this] { TcpDisconnected(); };
    std::shared_ptr<TvynWSIdLogFileClient> log;
    if (LogFile.Enabled && !LogFile.FileName.empty()) {
        log = std::make_shared<TvynWSIdLogFileClient>(LogFile.FileName);
        // Password, encoded password and proxy password are masked in every logged record.
        for (const std::string& secret :
             {Authentication.Password, PercentEncodeUtf8(Authentication.Password), FProxy.Password})
            log->AddSecret(secret);
        socket->OnTraffic = [log](const char* direction, std::span<const std::uint8_t> data) {
            log->Write(direction, data);
        };
    }
    {
        std::lock_guard lock(FMutex);
        // Published before connecting, so AbortConnect on another thread can find and break this
        // socket.
        FSocket = socket;
        FTrafficLog = log;
    }
    FConnecting = true;
    try {
        if (LoadBalancer.Enabled) AskLoadBalancer();
        // With a token source the connect goes on once the token comes, possibly on another
        // thread, so this call returns now.
        if (const auto tokens = AttachedTokenSource()) return AskForToken(*tokens, socket);
        if (Authentication.Enabled && !Authentication.Token.Enabled) {
            if (Authentication.Session.Enabled) {
                RequestSession();
            } else if (Authentication.URL.Enabled) {
                // URL authentication puts the encoded credentials into the requested path instead.
                Options.SetParameters("/vyn/auth/url/" + PercentEncodeUtf8(Authentication.User) + "/" +
                                      PercentEncodeUtf8(Authentication.Password));
            }
        }
        socket->Connect(SocketParams());
        TcpConnected(socket);
    } catch (...) {
        // Any failure here, a token source's throw included, ends the activation the same way.
        ActivationFailed(std::current_exception());
    }
}

void TvynWSClient::ActivationFailed(std::exception_ptr error) {
    // Clears the connecting flag and wakes waiters in Connect, then reports and lets the watchdog
    // try again if it is on.
    FConnecting = false;
    LinkChanged();
    if (IsDestroying()) return;
    ReportException(nullptr, error);
    if (FWatchDogEnabled) StartWatchDog();
}

// ---- token authentication -------------------------------------------------------------------

// The token an activation waits for. Its first outcome goes on with the connect: on the asking
// thread when it comes inside RequestToken, else on a helper thread, never on the token
// component's own. A deactivation, a later activation or the destructor gives the wait up, so
// an outcome that comes after touches nothing of the client.
struct TvynWSClient::TTokenWait {
    std::mutex Mutex;
    bool Asking = true;    // inside RequestToken: the asking thread takes the outcome up
    bool Settled = false;  // an outcome came, or the wait was given up
    bool Cancelled = false;
    bool Proceeding = false;        // the outcome is being acted on
    std::function<void()> Outcome;  // one that came while Asking

    // True when nothing had been done with an outcome yet.
    bool Cancel() {
        std::lock_guard lock(Mutex);
        // A second Cancel, or one after Proceed, returns false.
        const bool waiting = !Proceeding && !Cancelled;
        Settled = Cancelled = true;
        return waiting;
    }
    bool Proceed() {
        std::lock_guard lock(Mutex);
        // Once proceeding, a later Cancel returns false, so CancelTokenWait leaves the connecting
        // flag to the connect itself.
        Proceeding = !Cancelled;
        return Proceeding;
    }
    // The outcome that came while Asking, if any; a later one goes to a helper thread.
    std::function<void()> AskingDone() {
        std::lock_guard lock(Mutex);
        Asking = false;
        // Later outcomes see Asking false and go to a helper thread.
        return std::move(Outcome);
    }
};

std::shared_ptr<TvynHTTPTokenSource> TvynWSClient::AttachedTokenSource() const {
    if (!Authentication.Enabled || !Authentication.Token.Enabled) return nullptr;
    // An OAuth source is preferred over a JWT one; the result is null when neither is set.
    return Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
}

void TvynWSClient::AskForToken(TvynHTTPTokenSource& tokens, const std::shared_ptr<TvynTCPSocket>& socket) {
    // A component that refreshes its own token has the valid one: a reconnect starts no new grant.
    if (const auto [type, token] = tokens.CurrentToken(); !token.empty()) return ConnectWithToken(socket, type, token);
    auto wait = std::make_shared<TTokenWait>();
    std::shared_ptr<TTokenWait> previous;
    {
        std::lock_guard lock(FMutex);
        // A new wait replaces the previous one under FMutex, where CancelTokenWait takes it.
        previous = std::exchange(FTokenWait, wait);
    }
    if (previous) previous->Cancel();  // its activation ended long ago
    // Under the wait's lock, so that a cancel (the destructor's too) either comes first, and
    // nothing of this client is touched, or finds the helper registered for joining.
    auto settle = [this, wait](std::function<void()> outcome) {
        auto proceed = [wait, outcome = std::move(outcome)] {
            // Proceed is checked when the outcome runs, so a cancel between scheduling and running
            // still stops it.
            if (wait->Proceed()) outcome();
        };
        std::lock_guard lock(wait->Mutex);
        // Only the first outcome counts; a cancel also sets Settled, so any outcome after it is
        // dropped here.
        if (std::exchange(wait->Settled, true)) return;
        if (wait->Asking) {
            wait->Outcome = std::move(proceed);
        } else {
            RunHelper(std::move(proceed));
        }
    };
    try {
        tokens.RequestToken(
            [this, settle, socket](const std::string& type, const std::string& token) {
                settle([this, socket, type, token] { ConnectWithToken(socket, type, token); });
            },
            [this, settle](const std::string& error, const std::string& description) {
                const std::string text = Trimmed(error + " " + description);
                settle([this, text] { ActivationFailed(std::make_exception_ptr(TvynWSException(text))); });
            });
    } catch (...) {
        // Cancelled so that a callback arriving later does nothing; the exception reaches
        // SetActive's handler.
        wait->Cancel();  // the activation fails with this exception instead
        throw;
    }
    // An outcome that came inside RequestToken runs here, on the asking thread; afterwards
    // outcomes go to helpers.
    if (const auto outcome = wait->AskingDone()) outcome();
}

void TvynWSClient::ConnectWithToken(const std::shared_ptr<TvynTCPSocket>& socket, const std::string& type,
                                    const std::string& token) {
    try {
        // Failures go to ActivationFailed, like a failed socket connect.
        if (token.empty()) throw TvynWSException("OAuth Error Token is empty");
        // Both go into the Authorization line: they must not start lines of their own.
        if (HasLineBreakOrNul(type) || HasLineBreakOrNul(token))
            throw TvynWSException("OAuth Error Token holds CR, LF or NUL");
        Authentication.Token.AuthName = type;
        Authentication.Token.AuthToken = token;
        // Masked before the connect, since the handshake writes the token into the log.
        MaskInTrafficLog(token);
        socket->Connect(SocketParams());
        TcpConnected(socket);
    } catch (...) {
        ActivationFailed(std::current_exception());
    }
}

void TvynWSClient::CancelTokenWait() {
    std::shared_ptr<TTokenWait> wait;
    {
        std::lock_guard lock(FMutex);
        // The wait is taken out under FMutex, so a token outcome arriving later finds it
        // cancelled.
        wait = std::exchange(FTokenWait, nullptr);
    }
    // A connect already under way ends as AbortConnect makes it.
    if (!wait || !wait->Cancel()) return;
    FConnecting = false;
    LinkChanged();
}

void TvynWSClient::Loaded() {
    // The exchange makes a stored activation apply once.
    if (FActiveWhenLoaded.exchange(false)) SetActive(true);
}

void TvynWSClient::TcpConnected(const std::shared_ptr<TvynTCPSocket>& socket) {
    // Cleared here; from now on the published connection shows the link.
    FConnecting = false;
    auto conn = std::make_shared<TvynWSConnectionClient>();
    try {
        conn->Transport = Specifications.RFC6455 ? trpRFC6455 : trpTCP;
        // A client always masks the frames it writes.
        conn->Masked = true;
        conn->Protocol = ProtocolList();
        conn->URL = Options.Parameters();
        conn->ValidateUTF8 = Options.ValidateUTF8;
        conn->CleanDisconnect = Options.CleanDisconnect;
        conn->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
        conn->FragmentedMessages = Options.FragmentedMessages;
        conn->MaxMessageSize = Options.MaxMessageSize;
        conn->WriteTimeOut = WriteTimeout > 0 ? WriteTimeout : kDefaultWriteTimeoutMs;
        conn->QueueOptions = QueueOptions;
        conn->AttachSocket(socket);
        BindConnection(conn);
        if (FTrafficLog && LogFile.UnMaskFrames) {
            // Each written frame is logged unmasked as "[opcode name] payload", and the socket
            // then leaves the masked bytes out of the log.
            conn->OnFrameWritten = [log = FTrafficLog](TOpcode op, std::span<const std::uint8_t> payload) {
                const std::string line =
                    std::string("[") + OpcodeLogName(op) + "] " +
                    std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
                log->WriteRecord("Sent", {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
            };
        }
        conn->OnEnabled = [this](TvynWSConnectionClient& c) {
            LinkChanged();
            // LinkChanged wakes Connect before the connect notification runs.
            DoNotifyConnect(c.shared_from_this());
        };
        conn->OnRedirect = [this](const std::string& location) { Redirect(location); };
        conn->OnBeforeDisconnect = [this] {
            if (!IsDestroying()) StopHeartBeat();
        };
        {
            // The connection is published and the generation bumped together, under FMutex.
            std::lock_guard lock(FMutex);
            FConnection = conn;
            ++FLinkGeneration;
            FLinkChanged.notify_all();
        }
        auto reader = std::make_unique<TvynTCPReadThread>(socket);
        reader->SetDebugName("TCPRead");
        // Each pass first checks the handshake deadline through a weak pointer, so the thread
        // keeps no connection alive; an overdue handshake is reported and the pass ends there.
        reader->OnReadThread = [this, weak = std::weak_ptr(conn)] {
            if (auto c = weak.lock(); c && c->HandshakeOverdue()) {
                ReportException(c, std::make_exception_ptr(TvynWSException("Read timed out.")));
                return;
            }
            if (auto c = Connection()) {
                try {
                    // Then the send queues are flushed; an error after a deactivation set
                    // MustDisconnect is expected and not reported.
                    c->FlushSendQueues();
                } catch (const std::exception& e) {
                    if (!c->MustDisconnect) ReportError(c, e.what());  // a deactivation cut it short
                }
            }
        };
        reader->OnReadMessage = [this] { ReadStep(); };
        reader->OnReadException = [this](std::exception_ptr e) { ReadException(e); };
        // Raw TCP has no handshake: enabled and announced at once.
        if (conn->Transport == trpTCP) {
            conn->SetEnabled(true);
            LinkChanged();
            DoNotifyConnect(conn);
        } else {
            SendHandshake(*conn);
        }
        // The reader starts only after the request went out, so its first pass can already read
        // the response.
        reader->ReadSocket = true;
        reader->Start();
        {
            std::lock_guard lock(FMutex);
            FReadThread = std::move(reader);
        }
        // StartHeartBeat does nothing unless the heartbeat is enabled with an interval.
        StartHeartBeat();
    } catch (const std::exception& e) {
        // Setup failures are reported against the new connection rather than thrown to the
        // activating caller.
        ReportError(conn, e.what());
    }
}

void TvynWSClient::SendHandshake(TvynWSConnectionClient& conn) {
    TvynWSHandshakeRequest r;
    r.Parameters = Options.Parameters();
    r.Host = Host;
    r.Port = Port;
    r.Origin = Options.Origin;
    r.ProtocolList = conn.Protocol;
    // Credentials go into the request only while authentication is enabled.
    if (Authentication.Enabled) {
        r.Basic = Authentication.Basic.Enabled;
        r.User = Authentication.User;
        r.Password = Authentication.Password;
        r.Token = Authentication.Token.Enabled;
        r.AuthName = Authentication.Token.AuthName;
        r.AuthToken = Authentication.Token.AuthToken;
    }
    // The offer is kept on the connection; ReadHandshake matches it against the server's answer.
    conn.OfferedExtensions = std::make_unique<TvynWSExtensions>();
    conn.OfferedExtensions->Assign(Extensions);
    conn.OfferedExtensions->SetMode(appClient);
    conn.OfferedExtensions->WriteHeader(r.ExtensionOffers);
    // A fresh key per connection; ReadHandshake verifies the response against it.
    conn.Key = NewWebSocketKey();
    BuildHandshakeRequest(r, conn.Key, conn.HeadersResponse);
    if (OnHandshake) {
        // The caller waits: the handler's edits must be in place before the request goes out.
        if (NotifyEvents() == neNoSync) {
            OnHandshake(conn, conn.HeadersResponse);
        } else {
            RunOnMainThread([&] { OnHandshake(conn, conn.HeadersResponse); });
        }
    }
    const std::string text = HandshakeRequestText(conn.HeadersResponse);
    // Written straight to the socket, ahead of any frame.
    conn.Socket()->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // A server that takes the connection and never answers must not hold it for ever.
    conn.HandshakeSent(ReadTimeout > 0 ? ReadTimeout : kDefaultHandshakeTimeoutMs);
}

// ---- reading --------------------------------------------------------------------------------

void TvynWSClient::ReadStep() {
    // The cast holds because TcpConnected only ever publishes client connections.
    auto conn = std::static_pointer_cast<TvynWSConnectionClient>(Connection());
    if (IsDestroying() || !conn) return;
    if (conn->Disconnected()) {
        // A failed write marks the link lost while input may still wait: nobody reads it now,
        // and the socket reports the end only once its input is empty.
        if (auto socket = conn->Socket()) socket->ClearBuffers();
        return;
    }
    // While set, TcpDisconnected defers to the end of this pass.
    FReadingThread = true;
    try {
        conn->ReadData();
    } catch (...) {
        // Cleared before reporting, so a disconnect raised from the report is notified at once
        // rather than deferred.
        FReadingThread = false;
        ReportException(conn, std::current_exception());
    }
    FReadingThread = false;
    // A disconnect found while reading is told after the error that caused it.
    if (FDisconnectPending.exchange(false)) NotifyDisconnected(conn);
}

void TvynWSClient::ReadException(std::exception_ptr error) {
    if (IsDestroying()) return;
    // A lost connection is told without a connection object: the disconnect was already notified.
    if (IsClosedConnection(error)) {
        // The socket has reported the disconnect already; the text follows without a connection.
        if (Options.RaiseDisconnectExceptions) DoNotifyException(error);
        return;
    }
    // Any other reading error is reported against the current connection.
    ReportException(Connection(), error);
}

void TvynWSClient::TcpDisconnected() {
    if (IsDestroying()) return;
    // Deferred while this client reads, so the reading error is told first.
    if (FReadingThread) {
        FDisconnectPending = true;
        return;
    }
    NotifyDisconnected(Connection());
}

void TvynWSClient::NotifyDisconnected(const TvynWSConnectionPtr& conn) {
    {
        std::lock_guard lock(FMutex);
        // Only the current connection is notified, and only once: the second call finds the field
        // already cleared.
        if (!conn || FConnection != conn) return;
        FConnection.reset();
        ++FLinkGeneration;
        FLinkChanged.notify_all();
    }
    // While set, a Deactivate called from a disconnect handler only retires the watchdog and stops
    // the reading thread.
    FDisconnecting = true;
    DoNotifyDisconnect(conn);
    FDisconnecting = false;
}

// ---- deactivation ---------------------------------------------------------------------------

void TvynWSClient::Deactivate() {
    FWatchDogEnabled = false;
    auto conn = Connection();
    // No link yet but a connect under way: that connect is broken off.
    if (!conn && FConnecting) AbortConnect();
    if (!conn || FDisconnecting) {
        std::unique_ptr<TvynTimer> watchdog;
        {
            std::lock_guard lock(FTimerMutex);
            watchdog = std::move(FWatchDogTimer);
        }
        Retire(watchdog);
        // A link the peer ended may still be telling its last events: once this returns
        // (off the reading thread) none is under way.
        StopReadThread();
        return;
    }
    // The socket is aborted before any thread is joined: a read or write blocked on a peer that
    // stopped reading returns at once, and the threads it held end.
    conn->MustDisconnect = true;
    // Freed before the close, so a reading thread stuck on a full notification queue can move on.
    WakeNotifiers();  // a reading thread held back by a full notification queue
    if (Options.CleanDisconnect) {
        try {
            conn->Close(1000);  // bounded: a close frame waits at most a moment for the socket
        } catch (const std::exception&) {}
    }
    // Marked disconnected before the socket goes, so ReadStep stops reading it.
    conn->SetDisconnected(true);
    std::shared_ptr<TvynTCPSocket> socket;
    {
        std::lock_guard lock(FMutex);
        socket = FSocket;
    }
    if (socket) {
        // Pending input is dropped and the socket closed without waiting.
        socket->ClearBuffers();
        socket->Disconnect(false);
    }
    StopHeartBeat();
    // The reading thread is retired last, after the socket can no longer block it.
    StopReadThread();
}

void TvynWSClient::AbortConnect() {
    CancelTokenWait();
    // A connect under way on another thread gives up at once. Outside FMutex: the socket
    // reports the disconnect, and that reads the connection.
    std::shared_ptr<TvynTCPSocket> socket;
    {
        std::lock_guard lock(FMutex);
        socket = FSocket;
    }
    // Disconnect(false) is called outside FMutex; the socket's report reads the connection under
    // it.
    if (socket) socket->Disconnect(false);
}

void TvynWSClient::StopReadThread() {
    std::unique_ptr<TvynTCPReadThread> reader;
    {
        std::lock_guard lock(FMutex);
        // Taken under FMutex and retired outside it, so the join blocks no other caller of the
        // lock.
        reader = std::move(FReadThread);
    }
    Retire(reader);
}

void TvynWSClient::RetireThread(std::unique_ptr<TvynIdThread> thread) {
    if (!thread) return;
    // A thread cannot join itself, and one running this very event would wait on its own return.
    if (thread->IsCurrentThread() || thread->IsExecutingOnCurrentThread()) {
        // Waiting here would never end: stopped now, joined later (next activation or destruction).
        thread->Terminate();
        std::lock_guard lock(FRetiredMutex);
        FRetired.push_back(std::move(thread));
        return;
    }
    thread.reset();  // terminates, waits for an event under way on another thread, joins
}

void TvynWSClient::JoinRetired(bool all) {
    std::vector<std::unique_ptr<TvynIdThread>> done;
    {
        std::lock_guard lock(FRetiredMutex);
        for (auto it = FRetired.begin(); it != FRetired.end();) {
            // all=false takes only threads that have finished, so JoinRetired(false) never blocks
            // on a running one.
            if (all || (*it)->Finished()) {
                done.push_back(std::move(*it));
                it = FRetired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A thread that is the current one goes back onto the list instead of being joined.
    for (auto& t : done) RetireThread(std::move(t));
}

// ---- heartbeat and watchdog -----------------------------------------------------------------

std::unique_ptr<TvynTimer> TvynWSClient::NewTimer(const char* name, int intervalMs,
                                                  std::function<void()> tick) {
    auto timer = std::make_unique<TvynTimer>();
    timer->SetDebugName(name);
    timer->SetInterval(intervalMs);
    // Timers raise their ticks in the component's notify mode.
    timer->SetNotifyEvents(NotifyEvents());
    timer->OnTimer = [tick = std::move(tick)](TvynTimer&) { tick(); };
    timer->OnException = [this](TvynTimer&, const std::exception& e) {
        auto conn = Connection();
        // A write cut short by a deactivation is not reported.
        if (conn && conn->MustDisconnect) return;  // a deactivation cut the tick's write short
        ReportException(conn, std::make_exception_ptr(TvynWSException(e.what())));
    };
    return timer;
}

TvynWSHeartBeat_Options TvynWSClient::HeartBeatOptions() {
    std::lock_guard lock(FTimerMutex);
    // A copy under FTimerMutex, since RestartHeartBeat may change the options from another thread.
    return HeartBeat;
}

void TvynWSClient::StartHeartBeat() {
    const TvynWSHeartBeat_Options beat = HeartBeatOptions();
    if (!beat.Enabled || beat.Interval <= 0) return;
    // Interval is in seconds: 30 gives a 30000 ms timer.
    auto timer = NewTimer("HeartBeat", beat.Interval * 1000, [this] { HeartBeatTick(); });
    std::unique_ptr<TvynTimer> old;
    {
        std::lock_guard lock(FTimerMutex);
        // A protocol may have switched the heartbeat off from the reading thread meanwhile.
        if (!HeartBeat.Enabled) return;
        timer->SetEnabled(true);
        // A running heartbeat timer is replaced and retired outside the lock.
        old = std::exchange(FHeartBeatTimer, std::move(timer));
    }
    Retire(old);
}

void TvynWSClient::StopHeartBeat() {
    std::unique_ptr<TvynTimer> beat, timeout;
    {
        std::lock_guard lock(FTimerMutex);
        beat = std::move(FHeartBeatTimer);
        timeout = std::move(FHeartBeatTimeoutTimer);
    }
    // Both timers are taken under one lock, so a restart sees neither.
    Retire(timeout);
    Retire(beat);
}

void TvynWSClient::HeartBeatTick() {
    auto conn = Connection();
    if (IsDestroying() || !conn || conn->Disconnected()) return;
    bool handled = false;
    // A handler that sets handled replaces the whole tick, the timeout timer included.
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(*this, *conn, handled);
    if (handled) return;
    bool keptAlive = false;
    ForEachProtocol([&](TvynWSProtocol& p) {
        // Every protocol matching the link is asked; keptAlive holds the answer of the last one.
        if (p.Matches(conn->Protocol)) keptAlive = p.DoHeartBeat();
    });
    // With no protocol keeping the link alive a ping goes out, its text the local time stamp.
    if (!keptAlive) Ping();
    std::lock_guard lock(FTimerMutex);
    // A timeout below 1 second means pongs are not watched.
    if (HeartBeat.Timeout < 1) return;
    // Created once on the first tick and left running until StopHeartBeat or an expiry retires it.
    if (!FHeartBeatTimeoutTimer) {
        FHeartBeatTimeoutTimer =
            NewTimer("HeartBeatTimeout", HeartBeat.Timeout * 1000, [this] { HeartBeatTimeoutTick(); });
        FHeartBeatTimeoutTimer->SetEnabled(true);
    }
}

void TvynWSClient::HeartBeatTimeoutTick() {
    auto conn = Connection();
    if (IsDestroying() || !conn) return;
    const auto now = std::chrono::system_clock::now();
    // The gap between the last pong and the last ping: ping at 100 s and pong at 101 s gives 1,
    // under a timeout of 5, so the link answered.
    const long long answered = WholeSecondsBetween(conn->LastPong(), conn->LastPing());
    const TvynWSHeartBeat_Options beat = HeartBeatOptions();
    const long long timeout = beat.Timeout, interval = beat.Interval;
    if (answered < timeout) {
        conn->ResetFirstPing();
        return;
    }
    // With an interval of 10 and a timeout of 30, pings at 0, 10 and 20 s left unanswered expire
    // at 30 s, counted from the first ping; with an interval of 40 each ping gets its own 30 s.
    const bool expired = (interval >= timeout && WholeSecondsBetween(now, conn->LastPing()) >= timeout) ||
                         (timeout >= interval && WholeSecondsBetween(now, conn->FirstPing()) >= timeout);
    if (!expired) return;
    std::unique_ptr<TvynTimer> timer;
    {
        std::lock_guard lock(FTimerMutex);
        timer = std::move(FHeartBeatTimeoutTimer);
    }
    // The timeout timer is retired before the report, so one expiry is reported once.
    Retire(timer);
    ReportException(conn, std::make_exception_ptr(TvynWSException("HeartBeat Timeout exceeded.")));
}

void TvynWSClient::StartWatchDog() {
    std::lock_guard lock(FTimerMutex);
    // One watchdog at a time; the interval is in seconds.
    if (FWatchDogTimer || WatchDog.Interval <= 0) return;
    FWatchDogTimer = NewTimer("WatchDog", WatchDog.Interval * 1000, [this] { WatchDogTick(); });
    FWatchDogTimer->SetEnabled(true);
}

void TvynWSClient::WatchDogTick() {
    // No attempt while a connect is under way.
    if (IsDestroying() || FConnecting) return;
    const int attempts = WatchDog.Attempts;
    // Attempts below 1 mean no limit; with 3, the third tick retires the timer.
    if (attempts >= 1 && FWatchDogAttempts >= attempts) return;
    bool handled = false;
    if (OnBeforeWatchDog) OnBeforeWatchDog(*this, handled);
    // The reconnect runs on a start thread, so a tick never blocks the thread it runs on.
    if (!handled && !Active()) Start();
    // An attempt counts even when a handler took it or the link was already up.
    if (attempts >= 1 && ++FWatchDogAttempts >= attempts) {
        std::unique_ptr<TvynTimer> timer;
        {
            std::lock_guard lock(FTimerMutex);
            timer = std::move(FWatchDogTimer);
        }
        Retire(timer);
    }
}

void TvynWSClient::ConnectionOpened() {
    std::unique_ptr<TvynTimer> watchdog;
    {
        std::lock_guard lock(FTimerMutex);
        watchdog = std::move(FWatchDogTimer);
    }
    Retire(watchdog);
    // A link that opened restores the full attempt and redirect budget.
    FWatchDogAttempts = 0;
    FRedirects = 0;
}

void TvynWSClient::ConnectionClosed() {
    StopHeartBeat();
    const int attempts = WatchDog.Attempts;
    // The watchdog comes back only while enabled and with attempts left.
    if (FWatchDogEnabled && (attempts <= 0 || FWatchDogAttempts < attempts)) StartWatchDog();
}

void TvynWSClient::RestartHeartBeat(const TvynWSHeartBeat_Options& options) {
    StopHeartBeat();
    {
        std::lock_guard lock(FTimerMutex);
        // The options change under FTimerMutex with both timers stopped, then the heartbeat starts
        // anew.
        HeartBeat.Assign(options);
    }
    StartHeartBeat();
}

void TvynWSClient::RaiseConnect(TvynWSConnection& connection) {
    // Counters reset and the watchdog retired before handlers run.
    ConnectionOpened();
    TvynWSComponent_Base::RaiseConnect(connection);
}

void TvynWSClient::RaiseDisconnect(TvynWSConnection& connection, int code) {
    // Heartbeat stopped before handlers hear the disconnect; the watchdog may start after.
    StopHeartBeat();
    TvynWSComponent_Base::RaiseDisconnect(connection, code);
    ConnectionClosed();
}

// ---- start, stop, connect, disconnect, redirect ---------------------------------------------

void TvynWSClient::RunHelper(std::function<void()> work) {
    // Work asked for during destruction never runs.
    if (IsDestroying()) return;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(FHelpersMutex);
        for (auto it = FHelpers.begin(); it != FHelpers.end();) {
            // Finished helpers are reaped on each new one and joined outside the lock; their
            // threads have returned.
            if (*it->Done) {
                finished.push_back(std::move(it->Thread));
                it = FHelpers.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        FHelpers.push_back({std::thread([work = std::move(work), done] {
                                work();
                                *done = true;
                            }),
                            done});
    }
    for (std::thread& t : finished) t.join();  // they have ended: this returns at once
}

void TvynWSClient::JoinHelpers() {
    std::vector<Helper> helpers;
    {
        std::lock_guard lock(FHelpersMutex);
        // Swapped out, so helpers that finish meanwhile are not joined twice.
        helpers.swap(FHelpers);
    }
    for (Helper& h : helpers) {
        if (h.Thread.get_id() == std::this_thread::get_id()) {
            h.Thread.detach();  // destroyed from its own helper: it ends right after this
        } else {
            h.Thread.join();
        }
    }
}

void TvynWSClient::RunDetached(bool activate, unsigned ticket) {
    RunHelper([this, activate, ticket] {
        // EnterCS lets only one start or stop run at a time.
        EnterCS();
        try {
            // A start asked for before a later stop stays undone.
            if (!activate || FStopRequests.load() + 1 == ticket) SetActive(activate);
        } catch (...) {}
        if (activate) {
            unsigned mine = ticket;
            // The pending mark is cleared only if it still holds this ticket.
            FPendingStart.compare_exchange_strong(mine, 0);
        }
        LeaveCS();
    });
}

void TvynWSClient::Start() {
    // The same ticket means no stop came between: that start is still on its way.
    const unsigned ticket = FStopRequests.load() + 1;
    // Repeated Start calls with no Stop between start once.
    if (FPendingStart.exchange(ticket) == ticket) return;
    FThreadStart = true;
    RunDetached(true, ticket);
}

void TvynWSClient::Stop() {
    ++FStopRequests;
    RunDetached(false, 0);
}

bool TvynWSClient::Connecting() const {
    const unsigned pending = FPendingStart.load();
    // Also counts a start queued by Start that no later stop has voided.
    return FConnecting || (pending != 0 && pending == FStopRequests.load() + 1);
}

bool TvynWSClient::Connect(int timeoutMs) {
    SetActive(true);
    // With no wait, or with no link and no connect under way after SetActive, the answer is false
    // at once.
    if (timeoutMs <= 0 || (!FConnecting && !Connection())) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A protocol's handshake runs where the connect notification goes: on this very thread when
    // it is the main thread and notifications are queued to it, so the wait runs them here; with
    // a program's own event loop it cannot, and the wait ends with the link.
    const bool notifiedHere = NotifyEvents() != neNoSync && IsMainThread();
    const bool waitForProtocols = !(notifiedHere && MainThreadDispatcherInstalled());
    for (;;) {
        // Done when the link is enabled and, where waiting on them can work, every matching
        // protocol says Ready.
        if (auto c = Connection(); c && c->Enabled() && (!waitForProtocols || ProtocolsReady(*c))) return true;
        if (!FConnecting && !Connection()) return false;
        if (std::chrono::steady_clock::now() >= end) return false;
        if (notifiedHere && waitForProtocols) {
            CheckSynchronize(1);  // runs the queued notifications the link waits for
        } else {
            WaitForLinkChange(end);
        }
    }
}

void TvynWSClient::LinkChanged() {
    std::lock_guard lock(FMutex);
    ++FLinkGeneration;
    FLinkChanged.notify_all();
}

void TvynWSClient::ProtocolStateChanged() { LinkChanged(); }

void TvynWSClient::WaitForLinkChange(std::chrono::steady_clock::time_point end) {
    std::unique_lock lock(FMutex);
    const std::uint64_t seen = FLinkGeneration;
    // The generation is read under the lock, so any change after it ends the wait; the deadline
    // ends it too.
    FLinkChanged.wait_until(lock, end, [&] { return FLinkGeneration != seen; });
}

bool TvynWSClient::ProtocolsReady(const TvynWSConnection& connection) {
    bool ready = true;
    ForEachProtocol([&](TvynWSProtocol& p) {
        // With no matching protocol the link counts as ready.
        if (p.Matches(connection.Protocol) && !p.Ready()) ready = false;
    });
    return ready;
}

bool TvynWSClient::Disconnect(int timeoutMs) {
    SetActive(false);
    if (timeoutMs <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(FMutex);
    // True once the connection field is empty, at once when there was none.
    return FLinkChanged.wait_until(lock, end, [this] { return FConnection == nullptr; });
}

void TvynWSClient::Redirect(const std::string& location) {
    // Credentials follow a redirect: never from TLS to plain text, and never round in circles.
    std::string scheme = location.substr(0, location.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (TLS && (scheme == "ws" || scheme == "http")) {
        // The counter is reset on a refusal, so the next link starts with the full budget.
        FRedirects = 0;
        throw TvynWSException("Redirect from a secure connection to a plain one refused: " +
                              TvynWSIdLogFileClient::Masked(location));
    }
    if (++FRedirects > kMaxRedirects) {
        FRedirects = 0;
        throw TvynWSException("Too many redirects (" + std::to_string(kMaxRedirects) + "); the last was to " +
                              TvynWSIdLogFileClient::Masked(location));
    }
    // On a thread of its own: the reading thread that found the redirect must not wait for itself.
    RunHelper([this, location] {
        Disconnect(10000);
        try {
            SetURL(location);
        } catch (...) {}
        Connect(10000);
    });
}

// ---- writing --------------------------------------------------------------------------------

void TvynWSClient::Ping(const std::string& text) {
    auto conn = Connection();
    if (!conn) return;
    try {
        // Failures are reported, not thrown; an empty text becomes the time stamp.
        conn->Ping(text.empty() ? PingTimeStamp() : text);
    } catch (const std::exception& e) {
        ReportError(conn, e.what());
    }
}

bool TvynWSClient::Ping(int timeoutMs, const std::string& text) {
    auto conn = Connection();
    if (!conn) return false;
    try {
        // A missing connection or a failure gives false, as does a ping with no matching pong in
        // time.
        return conn->Ping(text.empty() ? PingTimeStamp() : text, timeoutMs);
    } catch (const std::exception& e) {
        ReportError(conn, e.what());
        return false;
    }
}

void TvynWSClient::WriteData(std::string_view text, int aSize, TwsStreaming aStreaming) {
    auto conn = Connection();
    if (!conn) return;
    try {
        // Dropped when there is no link; errors become reports.
        conn->WriteData(text, aSize, aStreaming);
    } catch (const std::exception& e) {
        ReportError(conn, e.what());
    }
}

void TvynWSClient::WriteData(TvynMemoryStream& stream, int aSize, TwsStreaming aStreaming) {
    auto conn = Connection();
    if (!conn) return;
    try {
        conn->WriteData(stream, aSize, aStreaming);
    } catch (const std::exception& e) {
        ReportError(conn, e.what());
    }
}

void TvynWSClient::MaskInTrafficLog(std::string_view secret) {
    std::lock_guard lock(FMutex);
    // Without a traffic log there is nothing to mask.
    if (FTrafficLog) FTrafficLog->AddSecret(secret);
}

std::string TvynWSClient::WriteAndWaitData(std::string_view text, int timeoutMs) {
    auto conn = Connection();
    if (!conn) return {};
    try {
        // An empty answer stands for no link, a timeout or an error.
        return conn->WriteAndWaitData(text, timeoutMs);
    } catch (const std::exception& e) {
        ReportError(conn, e.what());
        return {};
    }
}

// ---- API object -----------------------------------------------------------------------------

void TvynWSClient::RegisterAPI(TvynComponent_Base& api) {
    auto* object = dynamic_cast<TvynWSAPI_client*>(&api);
    // Only client API objects can attach.
    if (!object) throw TvynWSException("Error API: " + api.ClassName() + " not supported.");
    object->SetClient(this);
}

void TvynWSClient::UnRegisterAPI() {
    if (auto* api = API()) api->SetClient(nullptr);
}

TvynWSAPI_client* TvynWSClient::API() const {
    std::lock_guard lock(FAPIMutex);
    return FAPI;
}

bool TvynWSClient::RouteToAPI(const std::function<void(TvynWSComponent_Base&)>& notify) {
    TvynWSAPI_client* api = nullptr;
    {
        std::lock_guard lock(FAPIMutex);
        // Without an API the caller handles the notification itself.
        if (!FAPI) return true;
        api = FAPI;
        // The call is marked while FAPIMutex is held, the lock SetClient takes to detach, and runs
        // outside it.
        MarkCall(*api);
    }
    // RawMessages is read before the call and returned to the caller.
    const bool raw = api->RawMessages;
    CallMarked({api}, notify);
    return raw;
}

TvynWSAPI_client::~TvynWSAPI_client() {
    // Notifications stop, the client is dropped, then calls under way are waited for.
    StopNotifications();
    SetClient(nullptr);
    WaitForCalls();
}

void TvynWSAPI_client::SetClient(TvynWSClient* client) {
    TvynWSClient* old = FClient.load();
    if (old == client) return;
    if (old) {
        std::lock_guard lock(old->FAPIMutex);
        // Only detaches itself if the old client still points here.
        if (old->FAPI == this) old->FAPI = nullptr;
    }
    FClient = client;
    if (!client) return;
    SetNotifyEvents(client->NotifyEvents());
    SetFreeConnectionOnDestroy(client->FreeConnectionOnDestroy());
    {
        std::lock_guard lock(client->FAPIMutex);
        // An API that held the new client before loses its client pointer.
        if (client->FAPI) client->FAPI->FClient = nullptr;
        client->FAPI = this;
    }
    // The API's URL, when it has one, replaces the client's target.
    if (!URL.empty()) client->SetURL(URL);
}

void TvynWSAPI_client::RaiseConnect(TvynWSConnection& connection) {
    TvynWSComponent_Base::RaiseConnect(connection);
    // A raw API leaves watchdog and counters alone; otherwise the client resets them.
    if (auto* client = Client(); client && !RawMessages) client->ConnectionOpened();
}

void TvynWSAPI_client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    TvynWSComponent_Base::RaiseDisconnect(connection, code);
    // A raw API leaves the heartbeat and watchdog as they are; otherwise the client stops and
    // restarts them.
    if (auto* client = Client(); client && !RawMessages) client->ConnectionClosed();
}

}  // namespace vyn
