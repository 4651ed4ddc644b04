// Blocking HTTP requests on libcurl, for the transport's session and load-balancer requests.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/vynPlatform_TCP.h"

namespace vyn {

struct TvynHttpRequestParams {
    int TimeoutMs = 10000;
    std::string UserAgent;
    TvynProxyParams Proxy;
    TvynTLSParams TLS;  // used for https addresses (Enabled is ignored)
};

// A failing HTTP status (400 and above) or a transfer error (status 0).
class TvynHttpError : public std::runtime_error {
public:
    TvynHttpError(const std::string& message, long status) : std::runtime_error(message), FStatus(status) {}
    long Status() const { return FStatus; }

private:
    long FStatus;
};

// GETs `url` and returns the body. @throws TvynHttpError
std::string HttpGet(const std::string& url, const TvynHttpRequestParams& params);

}  // namespace vyn
