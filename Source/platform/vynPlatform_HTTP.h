// Blocking HTTP requests on libcurl: the transport's session and load-balancer GETs, and every
// request of the HTTP client component.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vynPlatform_TCP.h"

namespace vyn {

struct TvynHttpRequestParams {
    int TimeoutMs = 10000;             // the whole request; 0: no limit of its own
    int ConnectTimeoutMs = 30000;      // TCP and TLS
    // Once connected, no byte either way for this long ends a collected transfer.
    int StallTimeoutMs = 60000;
    std::size_t MaxBodyBytes = 64u << 20;  // a collected response body past it is an error
    std::string UserAgent;
    TvynProxyParams Proxy;
    TvynTLSParams TLS;  // used for https addresses (Enabled is ignored)
};

// A failing HTTP status (400 and above) or a transfer error (status 0).
class TvynHttpError : public std::runtime_error {
public:
    TvynHttpError(const std::string& message, long status, std::string body = {},
                  std::vector<std::string> headers = {})
        : std::runtime_error(message),
          FStatus(status),
          FBody(std::move(body)),
          FHeaders(std::move(headers)) {}
    long Status() const { return FStatus; }
    const std::string& Body() const { return FBody; }
    const std::vector<std::string>& Headers() const { return FHeaders; }  // of the error answer

private:
    long FStatus;
    std::string FBody;
    std::vector<std::string> FHeaders;
};

// The text of the error a cancelled request ends with.
inline constexpr char kHttpRequestCancelled[] = "Request cancelled.";

// Gives up to `capacity` bytes of a request body from `offset` on at `buffer` and returns how
// many; it may be asked for an offset again (libcurl resends a body on a fresh connection).
using TvynHttpBodyReader =
    std::function<std::size_t(std::int64_t offset, char* buffer, std::size_t capacity)>;
// Bytes of a request body sent so far, and the body's size.
using TvynHttpProgress = std::function<void(std::int64_t sent, std::int64_t total)>;
// A reader over `data`, which must outlive the request.
TvynHttpBodyReader MemoryBodyReader(std::string_view data);
// A regular file as a request body, read as it goes out.
struct TvynHttpFileBody {
    std::int64_t Size = 0;
    TvynHttpBodyReader Read;  // @throws std::runtime_error "Cannot read file "name"."
};
// @throws std::runtime_error "Cannot open file "name"." (also for what is not a regular file)
TvynHttpFileBody FileBody(const std::string& fileName);

// One request. Header lines are "Name: value".
struct TvynHttpRequest {
    std::string Method = "GET";
    std::string Url;
    std::vector<std::string> Headers;
    std::string Body;  // sent for every method but GET, unless ReadBody is set
    // A body of BodySize bytes read as it goes out, so that it need not be held in memory. A
    // reader that throws ends the request with its error.
    TvynHttpBodyReader ReadBody;
    std::int64_t BodySize = 0;
    // Raised on the requesting thread as the body goes out.
    TvynHttpProgress OnUploadProgress;
    // Receives the body as it arrives instead of collecting it; returning false ends the
    // transfer without an error.
    std::function<bool(std::string_view chunk)> OnChunk;
    // Sees every header and body byte, "Sent" or "Recv" (the traffic log).
    std::function<void(const char* direction, std::string_view bytes)> OnTraffic;
    // Values that error texts quoting the URL must not show (a password in the path), beside
    // what MaskKnownSecrets finds on its own.
    std::vector<std::string> Secrets;
    // Once true, the request ends with TvynHttpError(kHttpRequestCancelled, 0): at its start, or
    // at once while it runs when the setter also calls TvynHttpSession::Interrupt.
    const std::atomic<bool>* Cancel = nullptr;
};

struct TvynHttpResponse {
    long Status = 0;
    std::string StatusLine;  // "HTTP/1.1 200 OK"
    std::vector<std::string> Headers;  // "Name: value" lines of the final answer
    std::string Body;
};

// Keeps connections (and TLS sessions) open from one request to the next on the same thread.
class TvynHttpSession {
public:
    TvynHttpSession();
    ~TvynHttpSession();
    TvynHttpSession(const TvynHttpSession&) = delete;
    TvynHttpSession& operator=(const TvynHttpSession&) = delete;
    void* Handle() const { return FHandle; }
    void* Multi() const { return FMulti; }
    // Wakes the request running on this session (or the next one) to look at its Cancel flag.
    // Safe from any thread.
    void Interrupt();

private:
    void* FHandle;
    void* FMulti;  // runs the transfers, so that Interrupt can end their waits
};

// Runs the request, on `session`'s connections when one is given.
// @throws TvynHttpError for a transfer failure (status 0) or a status of 400 and above (the
//         message is the status line; the response body is kept in Body()).
TvynHttpResponse HttpRequest(const TvynHttpRequest& request, const TvynHttpRequestParams& params,
                             TvynHttpSession* session = nullptr);

// The value of the first `name` header line (name without regard to case), or empty.
std::string HttpHeaderValue(const std::vector<std::string>& headers, std::string_view name);

// The pause a Retry-After value asks for, at most `limit`; `fallback` when the value is not a
// number of seconds (the HTTP-date form included).
std::chrono::milliseconds RetryAfterDelay(std::string_view value, std::chrono::milliseconds fallback,
                                          std::chrono::milliseconds limit);

// GETs `url` and returns the body; `secrets` as TvynHttpRequest::Secrets. @throws TvynHttpError
std::string HttpGet(const std::string& url, const TvynHttpRequestParams& params,
                    std::vector<std::string> secrets = {});

// The text with the values of the secrets a request carries by name written as "****":
// Authorization and Proxy-Authorization headers, the X-Amz-Signature and X-Amz-Security-Token
// parameters of a presigned URL, a custom authorizer's X-Amz-CustomAuthorizer-Signature (header
// or parameter), and the "sig=" of a shared access signature.
std::string MaskKnownSecrets(std::string text);
// The same, and every occurrence of each of `secrets` (ignoring empty ones).
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// The form in which the HTTP client puts a URL on the wire, which is also the form a request
// signature covers: scheme and host in lower case, the scheme's default port dropped, "." and
// ".." path segments resolved (RFC 3986, 5.2.4), the fragment dropped, and every byte that may
// not stand in a path or query (blanks, controls, bytes above 127, " < > [ \ ] ^ ` { | }, a "%"
// not followed by two hex digits) written as upper-case %XX.
std::string UrlAsSent(std::string_view url);

}  // namespace vyn
