#include "platform/vynPlatform_HTTP.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vyn {

namespace {

struct CurlFree {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string ProxyUrl(const TvynProxyParams& p) {
    static constexpr const char* kSchemes[] = {"http://", "socks4://", "socks4a://", "socks5h://"};
    const std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    return kSchemes[p.Kind] + host + ":" + std::to_string(p.Port);
}

}  // namespace

std::string HttpGet(const std::string& url, const TvynHttpRequestParams& params) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw TvynHttpError("HTTP: could not create a request", 0);
    CURL* c = curl.get();
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(params.TimeoutMs));
    if (!params.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, params.UserAgent.c_str());
    const TvynTLSParams& tls = params.TLS;
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.VerifyCertificate ? 2L : 0L);
    if (!tls.RootCertFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.RootCertFile.c_str());
    if (!tls.CertFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.CertFile.c_str());
    if (!tls.KeyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.KeyFile.c_str());
    if (!tls.Password.empty()) curl_easy_setopt(c, CURLOPT_KEYPASSWD, tls.Password.c_str());
    if (params.Proxy.Enabled) {
        const std::string proxy = ProxyUrl(params.Proxy);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        if (params.Proxy.Kind == pxkHTTP) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!params.Proxy.Username.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, params.Proxy.Username.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, params.Proxy.Password.c_str());
        }
    }
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK)
        throw TvynHttpError("HTTP GET " + url + " failed: " + (error[0] ? error : curl_easy_strerror(result)),
                            0);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) throw TvynHttpError("HTTP/1.1 " + std::to_string(status), status);
    return body;
}

}  // namespace vyn
