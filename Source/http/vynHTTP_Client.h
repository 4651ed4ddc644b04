// The HTTP client that the stack's REST calls go through: Get, Post and Put with custom header
// lines, content type, accept and content encoding; TLS, proxy and traffic-log options like the
// WebSocket client's; server-sent events; and an optional request token from a token component.
//
// One request at a time, on the calling thread, which it blocks; Cancel ends it from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/vynBase_Classes.h"
#include "http/vynHTTP_Token_Base.h"
#include "platform/vynPlatform_HTTP.h"
#include "transport/vynSocket_Classes.h"

namespace vyn {

// An error status of the server (ErrorCode), or, with ErrorCode 0, a failed transfer.
class EIdHTTPProtocolException : public TvynHttpError {
public:
    using TvynHttpError::TvynHttpError;
    int ErrorCode() const { return static_cast<int>(Status()); }
    const std::string& ErrorMessage() const { return Body(); }
};

struct TvynHttpLogFile {
    std::string FileName;
    void Assign(const TvynHttpLogFile& source) { *this = source; }
};

struct TvynHTTPAuthentication_Token {
    std::shared_ptr<TvynHTTPTokenSource> OAuth, JWT;
    int ReadTimeout = 60000;  // ms
};

struct TvynIdHTTPAuthentication_Options {
    TvynHTTPAuthentication_Token Token;
};

struct TvynIdHTTPRequestFields {
    TvynStringList CustomHeaders;  // "Name: value" lines
    std::string ContentType, Accept, ContentEncoding, CacheControl;
    std::string UserAgent = "Mozilla/5.0 (Quorvel 2023.8.0)";
};

class TvynIdHTTP : public TvynComponent_Base {
public:
    TvynIdHTTP();
    ~TvynIdHTTP() override;

    TvynIdHTTPTLS_Options TLSOptions;  // the server is verified by default
    TvynHTTPProxy_Options Proxy;
    TvynHttpLogFile LogOptions;
    TvynIdHTTPAuthentication_Options Authentication;
    TvynIdHTTPRequestFields Request;
    int ReadTimeout = 0;  // ms for a whole request; 0: none (ConnectTimeout and StallTimeout still hold)
    int ConnectTimeout = 30000;               // ms for the TCP connect and the TLS handshake
    std::size_t MaxResponseSize = 64u << 20;  // bytes of a response body kept in memory
    int StallTimeout = 60000;  // ms without a byte either way that end a request (not an event stream)
    std::function<void(TvynIdHTTP& sender, const std::string& message, bool& cancel)> OnSSEMessage;

    bool Log() const { return FLog; }
    void SetLog(bool value);

    // Each returns the response body. @throws EIdHTTPProtocolException
    std::string Get(const std::string& url);
    std::string Post(const std::string& url, std::string_view body);
    std::string Put(const std::string& url, std::string_view body);
    // PUTs `size` bytes that `read` gives as they go out (memory does not grow with the body),
    // raising `onProgress` on this thread as they do.
    std::string Put(const std::string& url, std::int64_t size, const TvynHttpBodyReader& read,
                    const TvynHttpProgress& onProgress = {});
    // GETs a server-sent event stream, raising OnSSEMessage per chunk until the server ends it
    // or a handler cancels. @throws EIdHTTPProtocolException
    void GetSSE(const std::string& url, const std::string& charset = {});
    int ResponseCode() const { return FResponseCode; }
    // A header of the last answer (an error status's included), or empty.
    std::string ResponseHeader(std::string_view name) const {
        return HttpHeaderValue(FResponseHeaders, name);
    }

    // Ends the request running on another thread at once: it throws EIdHTTPProtocolException
    // with ErrorCode 0 and the text "Request cancelled.". Inside a TCancelScope the cancel holds
    // until the scope ends, so it also refuses the scope's later requests and ends its Pauses.
    // With nothing running it does nothing: it never reaches a later request. Any thread.
    void Cancel();
    bool Cancelled() const { return FCancelled.load(); }
    // Waits `duration`, or until a Cancel, which throws as a cancelled request does.
    void Pause(std::chrono::milliseconds duration);

    // Makes the requests and pauses of its lifetime one unit for Cancel (nestable).
    class TCancelScope {
    public:
        explicit TCancelScope(TvynIdHTTP& http);
        ~TCancelScope();
        TCancelScope(const TCancelScope&) = delete;
        TCancelScope& operator=(const TCancelScope&) = delete;

    private:
        TvynIdHTTP& FHttp;
    };

protected:
    // The token step: with a token component, puts "Authorization: <type> <token>" among the
    // custom headers, asking the component first when there is no valid token.
    virtual void DoPrepareToken();
    // Forgets a cancel that holds, so that what follows (a failure notice, say) can still go out.
    void ClearCancel();

private:
    std::string Execute(TvynHttpRequest request);

    bool FLog = false;
    std::unique_ptr<TvynWSIdLogFileClient> FLogWriter;
    TvynHttpSession FSession;  // connections and TLS sessions kept from request to request
    int FResponseCode = 0;
    std::vector<std::string> FResponseHeaders;
    std::mutex FCancelMutex;
    std::condition_variable FCancelWake;
    int FBusy = 0;                        // requests and cancel scopes under way
    std::atomic<bool> FCancelled{false};  // set and reset under FCancelMutex; read by the transfer
    std::mutex FTokenMutex;
    std::condition_variable FTokenArrived;
    std::string FTokenType, FToken, FTokenError;
    std::chrono::steady_clock::time_point FTokenExpiry{};
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace vyn
