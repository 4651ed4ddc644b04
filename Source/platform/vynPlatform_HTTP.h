// Blocking HTTP requests on libcurl: the transport's session and load-balancer GETs, and every
// request of the HTTP client component.
#pragma once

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
    int StallTimeoutMs = 60000;        // no byte either way for this long ends a collected transfer
    std::size_t MaxBodyBytes = 64u << 20;  // a collected response body past it is an error
    std::string UserAgent;
    TvynProxyParams Proxy;
    TvynTLSParams TLS;  // used for https addresses (Enabled is ignored)
};

// A failing HTTP status (400 and above) or a transfer error (status 0).
class TvynHttpError : public std::runtime_error {
public:
    TvynHttpError(const std::string& message, long status, std::string body = {})
        : std::runtime_error(message), FStatus(status), FBody(std::move(body)) {}
    long Status() const { return FStatus; }
    const std::string& Body() const { return FBody; }

private:
    long FStatus;
    std::string FBody;
};

// One request. Header lines are "Name: value".
struct TvynHttpRequest {
    std::string Method = "GET";
    std::string Url;
    std::vector<std::string> Headers;
    std::string Body;  // sent for every method but GET
    // Receives the body as it arrives instead of collecting it; returning false ends the
    // transfer without an error.
    std::function<bool(std::string_view chunk)> OnChunk;
    // Sees every header and body byte, "Sent" or "Recv" (the traffic log).
    std::function<void(const char* direction, std::string_view bytes)> OnTraffic;
    // Values that error texts quoting the URL must not show (a password in the path), beside
    // what MaskKnownSecrets finds on its own.
    std::vector<std::string> Secrets;
};

struct TvynHttpResponse {
    long Status = 0;
    std::string StatusLine;  // "HTTP/1.1 200 OK"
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

private:
    void* FHandle;
};

// Runs the request, on `session`'s connections when one is given.
// @throws TvynHttpError for a transfer failure (status 0) or a status of 400 and above (the
//         message is the status line; the response body is kept in Body()).
TvynHttpResponse HttpRequest(const TvynHttpRequest& request, const TvynHttpRequestParams& params,
                             TvynHttpSession* session = nullptr);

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
