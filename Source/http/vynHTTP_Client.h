// The HTTP client that the stack's REST calls go through: Get, Post and Put with custom header
// lines, content type, accept and content encoding; TLS, proxy and traffic-log options like the
// WebSocket client's; server-sent events; and an optional request token from a token component.
//
// One request at a time, on the calling thread, which it blocks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/vynBase_Classes.h"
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

// What the client asks of a token component (OAuth2 or JWT): start getting a token and tell
// the outcome through one of the two callbacks, from any thread.
class TvynHTTPTokenSource {
public:
    virtual ~TvynHTTPTokenSource() = default;
    using TokenCallback = std::function<void(const std::string& tokenType, const std::string& token)>;
    using ErrorCallback = std::function<void(const std::string& error, const std::string& description)>;
    virtual void RequestToken(TokenCallback onToken, ErrorCallback onError) = 0;
    // Seconds a token is used before a new one is asked for; 0: for ever.
    virtual int RefreshAfter() const { return 0; }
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
    int ReadTimeout = 0;  // ms for a whole request; 0: none (the connect has 30 s, a stall StallTimeout)
    std::size_t MaxResponseSize = 64u << 20;  // bytes of a response body kept in memory
    int StallTimeout = 60000;  // ms without a byte that end a request (not an event stream)
    std::function<void(TvynIdHTTP& sender, const std::string& message, bool& cancel)> OnSSEMessage;

    bool Log() const { return FLog; }
    void SetLog(bool value);

    // Each returns the response body. @throws EIdHTTPProtocolException
    std::string Get(const std::string& url);
    std::string Post(const std::string& url, std::string_view body);
    std::string Put(const std::string& url, std::string_view body);
    // GETs a server-sent event stream, raising OnSSEMessage per chunk until the server ends it
    // or a handler cancels. @throws EIdHTTPProtocolException
    void GetSSE(const std::string& url, const std::string& charset = {});
    int ResponseCode() const { return FResponseCode; }

protected:
    // The token step: with a token component, puts "Authorization: <type> <token>" among the
    // custom headers, asking the component first when there is no valid token.
    virtual void DoPrepareToken();

private:
    std::string Execute(const std::string& method, const std::string& url, std::string_view body,
                        std::function<bool(std::string_view)> onChunk = {});

    bool FLog = false;
    std::unique_ptr<TvynWSIdLogFileClient> FLogWriter;
    TvynHttpSession FSession;  // connections and TLS sessions kept from request to request
    int FResponseCode = 0;
    std::mutex FTokenMutex;
    std::condition_variable FTokenArrived;
    std::string FTokenType, FToken, FTokenError;
    std::chrono::steady_clock::time_point FTokenExpiry{};
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace vyn
