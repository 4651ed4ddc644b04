/*
 * Runs one blocking HTTP request at a time on the caller's thread, with any thread able to cancel
 * it. Get, Post, Put and GetSSE build a request and pass it to Execute, which asks DoPrepareToken
 * for an Authorization line, adds the configured header fields and log hooks, and hands off to the
 * platform transfer. A shared cancel flag, the busy count kept by TCancelScope, and two condition
 * variables let Cancel wake a running transfer, a Pause, or a token wait. Token callbacks may fire
 * after the client is destroyed, so they first check a weak reference to FAlive.
 */
#include "http/vynHTTP_Client.h"

#include <algorithm>
#include <cctype>

namespace vyn {

TvynIdHTTP::TvynIdHTTP() = default;

TvynIdHTTP::~TvynIdHTTP() { BeginDestroying(); }

// Turning logging off drops the writer at once; turning it on only sets the flag, and Execute
// creates the writer lazily on the next request.
void TvynIdHTTP::SetLog(bool value) {
    FLog = value;
    if (!value) FLogWriter.reset();
}

namespace {

TvynHttpRequest NewRequest(const char* method, const std::string& url, std::string_view body = {}) {
    TvynHttpRequest r;
    r.Method = method;
    r.Url = url;
    r.Body.assign(body);
    return r;
}

}  // namespace

std::string TvynIdHTTP::Get(const std::string& url) { return Execute(NewRequest("GET", url)); }

std::string TvynIdHTTP::Post(const std::string& url, std::string_view body) {
    return Execute(NewRequest("POST", url, body));
}

std::string TvynIdHTTP::Put(const std::string& url, std::string_view body) {
    return Execute(NewRequest("PUT", url, body));
}

std::string TvynIdHTTP::Put(const std::string& url, std::int64_t size, const TvynHttpBodyReader& read,
                            const TvynHttpProgress& onProgress) {
    TvynHttpRequest r = NewRequest("PUT", url);
    r.ReadBody = read;
    r.BodySize = size;
    r.OnUploadProgress = onProgress;
    return Execute(std::move(r));
}

void TvynIdHTTP::GetSSE(const std::string& url, const std::string& charset) {
    Request.Accept = "text/event-stream" + (charset.empty() ? std::string() : ";charset=UTF-8");
    Request.CacheControl = "no-store";
    TvynHttpRequest r = NewRequest("GET", url);
    // Each chunk goes to OnSSEMessage as it arrives; the lambda returns false once a handler sets
    // cancel, which tells the transfer to stop.
    r.OnChunk = [this](std::string_view chunk) {
        bool cancel = false;
        if (OnSSEMessage) OnSSEMessage(*this, std::string(chunk), cancel);
        return !cancel;
    };
    Execute(std::move(r));
}

// Raises the busy count under FCancelMutex so that Cancel, which ignores an idle client, sets the
// flag for everything inside the scope.
TvynIdHTTP::TCancelScope::TCancelScope(TvynIdHTTP& http) : FHttp(http) {
    std::lock_guard lock(FHttp.FCancelMutex);
    ++FHttp.FBusy;
}

TvynIdHTTP::TCancelScope::~TCancelScope() {
    std::lock_guard lock(FHttp.FCancelMutex);
    // Only the outermost scope to end clears the flag, so a cancel lasts through nested requests
    // and pauses, then never reaches the next unit.
    if (--FHttp.FBusy == 0) FHttp.FCancelled = false;
}

void TvynIdHTTP::Cancel() {
    {
        std::lock_guard lock(FCancelMutex);
        // With nothing running, nothing is set, so a stray Cancel cannot abort a later request.
        if (FBusy == 0) return;
        FCancelled = true;
    }
    // Wakes a Pause; the session interrupt after the token wake ends a transfer that is blocked in
    // I/O.
    FCancelWake.notify_all();
    // A token wait either sees the flag or is already waiting for this wake.
    { std::lock_guard lock(FTokenMutex); }
    FTokenArrived.notify_all();
    FSession.Interrupt();
}

void TvynIdHTTP::ClearCancel() {
    std::lock_guard lock(FCancelMutex);
    FCancelled = false;
}

// The scope makes this wait count as busy, so a Cancel that arrives during it is not dropped.
void TvynIdHTTP::Pause(std::chrono::milliseconds duration) {
    TCancelScope pausing(*this);
    std::unique_lock lock(FCancelMutex);
    // wait_for with a predicate returns true only when the flag is set, so a timeout ends normally
    // and a cancel throws with status 0.
    if (FCancelWake.wait_for(lock, duration, [this] { return Cancelled(); }))
        throw EIdHTTPProtocolException(kHttpRequestCancelled, 0);
}

void TvynIdHTTP::DoPrepareToken() {
    // The OAuth2 client first, as the WebSocket client chooses.
    const auto& source = Authentication.Token.OAuth ? Authentication.Token.OAuth : Authentication.Token.JWT;
    // True only when the JWT component is the source; only that case uses the refresh-based expiry
    // below.
    const bool jwt = source == Authentication.Token.JWT;
    if (!source) return;
    // A component that refreshes its own token has the valid one: no new grant for it.
    const auto [currentType, currentToken] = source->CurrentToken();
    std::unique_lock lock(FTokenMutex);
    if (!currentToken.empty()) {
        FTokenType = currentType;
        FToken = currentToken;
    }
    // Example: RefreshAfter 3600 stamps expiry at grant time plus one hour; a request after that
    // clears the cached token and asks for a fresh grant.
    if (jwt && FTokenExpiry != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= FTokenExpiry)
        FToken.clear();
    if (FToken.empty()) {
        FTokenError.clear();
        // The lock is released before RequestToken, because a component may call back
        // synchronously and the callbacks take FTokenMutex.
        lock.unlock();
        // The callbacks may come after this client is gone: they hold only a weak reference.
        std::weak_ptr<bool> alive = FAlive;
        const int refresh = source->RefreshAfter();
        source->RequestToken(
            [this, alive, refresh, jwt](const std::string& type, const std::string& token) {
                if (alive.expired()) return;
                std::lock_guard l(FTokenMutex);
                FTokenType = type;
                FToken = token;
                if (jwt && refresh > 0)
                    FTokenExpiry = std::chrono::steady_clock::now() + std::chrono::seconds(refresh);
                FTokenArrived.notify_all();
            },
            [this, alive](const std::string& error, const std::string& description) {
                if (alive.expired()) return;
                std::lock_guard l(FTokenMutex);
                FTokenError = "Error " + error + ". " + description;
                FTokenArrived.notify_all();
            });
        lock.lock();
        // Waits at most Authentication.Token.ReadTimeout ms for a token, an error, or a Cancel;
        // the Cancel path holds FTokenMutex briefly before notifying, so no wake-up is lost.
        FTokenArrived.wait_for(lock, std::chrono::milliseconds(Authentication.Token.ReadTimeout),
                               [this] { return !FToken.empty() || !FTokenError.empty() || Cancelled(); });
        if (!FTokenError.empty()) throw std::runtime_error(FTokenError);
    }
    if (FToken.empty()) return;  // none in time: the request goes without
    if (HasLineBreakOrNul(FTokenType) || HasLineBreakOrNul(FToken)) {
        FToken.clear();  // asked for afresh by the next request
        throw std::runtime_error("The request token holds CR, LF or NUL; nothing was sent.");
    }
    TvynStringList& headers = Request.CustomHeaders;
    // Goes backwards so that Delete does not shift unvisited lines; any line whose first 13
    // characters read "authorization" in any case is removed, leaving exactly one.
    for (int i = headers.Count() - 1; i >= 0; --i) {
        std::string start = headers[i].substr(0, 13);
        std::transform(start.begin(), start.end(), start.begin(), [](unsigned char c) { return std::tolower(c); });
        if (start == "authorization") headers.Delete(i);
    }
    headers.Add("Authorization: " + FTokenType + " " + FToken);
}

std::string TvynIdHTTP::Execute(TvynHttpRequest r) {
    // Counts the request as busy before the token step, so a Cancel during a token wait also takes
    // effect.
    TCancelScope running(*this);
    DoPrepareToken();
    if (FLog && !FLogWriter) FLogWriter = std::make_unique<TvynWSIdLogFileClient>(LogOptions.FileName);
    if (!FLog) FLogWriter.reset();
    if (FLogWriter) {
        // Masked wherever it shows, a server echoing it back included.
        std::lock_guard lock(FTokenMutex);
        // Read under FTokenMutex because a late token callback may be writing FToken on another
        // thread.
        FLogWriter->AddSecret(FToken);
    }

    // Custom header lines come first, then the non-empty fixed fields in this order.
    for (int i = 0; i < Request.CustomHeaders.Count(); ++i) r.Headers.push_back(Request.CustomHeaders[i]);
    auto field = [&](const char* name, const std::string& value) {
        if (!value.empty()) r.Headers.push_back(std::string(name) + ": " + value);
    };
    field("Content-Type", Request.ContentType);
    field("Accept", Request.Accept);
    field("Content-Encoding", Request.ContentEncoding);
    field("Cache-Control", Request.CacheControl);
    // A streamed body is logged as it goes out, piece by piece, never held whole.
    if (TvynWSIdLogFileClient* log = FLogWriter.get()) {
        r.OnTraffic = [log](const char* direction, std::string_view bytes) {
            log->Write(direction, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        };
    }
    // The transfer reads this atomic flag directly, so a Cancel is seen while data is moving.
    r.Cancel = &FCancelled;
    TvynHttpRequestParams params;
    params.TimeoutMs = ReadTimeout;
    params.ConnectTimeoutMs = ConnectTimeout;
    params.MaxBodyBytes = MaxResponseSize;
    params.StallTimeoutMs = StallTimeout;
    params.UserAgent = Request.UserAgent;
    params.Proxy = Proxy.ToParams();
    params.TLS = TLSOptions.ToParams();
    // Cleared before the transfer so that a failure leaves no headers or code from the previous
    // request.
    FResponseCode = 0;
    FResponseHeaders.clear();
    // The log holds a partial line back for masking; a request ends its records.
    struct FlushLog {
        TvynWSIdLogFileClient* log;
        ~FlushLog() {
            if (log) log->Flush();
        }
    } flushLog{FLogWriter.get()};
    try {
        TvynHttpResponse response = HttpRequest(r, params, &FSession);
        FResponseCode = static_cast<int>(response.Status);
        FResponseHeaders = std::move(response.Headers);
        return std::move(response.Body);
    } catch (const TvynHttpError& e) {
        // Status and headers are kept for an error answer too, so ResponseCode and ResponseHeader
        // describe it before the exception is rethrown.
        FResponseCode = static_cast<int>(e.Status());
        FResponseHeaders = e.Headers();
        throw EIdHTTPProtocolException(e.what(), e.Status(), e.Body(), e.Headers());
    }
}

}  // namespace vyn
