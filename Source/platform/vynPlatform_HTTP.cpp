#include "platform/vynPlatform_HTTP.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vyn {

namespace {

struct CurlFree {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};

struct SListFree {
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};

struct Transfer {
    const TvynHttpRequest& Request;
    TvynHttpResponse& Response;
    std::size_t MaxBodyBytes;
    bool Cancelled = false;
    bool TooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    if (!t->Request.OnChunk) {
        if (t->Response.Body.size() + chunk.size() > t->MaxBodyBytes) {
            t->TooLarge = true;
            return 0;  // ends the transfer
        }
        t->Response.Body.append(chunk);
    } else if (!t->Request.OnChunk(chunk)) {
        t->Cancelled = true;
        return 0;  // ends the transfer
    }
    return chunk.size();
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        static_cast<Transfer*>(user)->Response.StatusLine.assign(line);
    }
    return size * count;
}

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    const auto& traffic = static_cast<Transfer*>(user)->Request.OnTraffic;
    const std::string_view bytes(data, size);
    switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT: traffic("Sent", bytes); break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN: traffic("Recv", bytes); break;
    default: break;
    }
    return 0;
}

std::string ProxyUrl(const TvynProxyParams& p) {
    static constexpr const char* kSchemes[] = {"http://", "socks4://", "socks4a://", "socks5h://"};
    const std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    return kSchemes[p.Kind] + host + ":" + std::to_string(p.Port);
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TvynHttpSession::TvynHttpSession() {
    GlobalInit();
    FHandle = curl_easy_init();
}

TvynHttpSession::~TvynHttpSession() { curl_easy_cleanup(static_cast<CURL*>(FHandle)); }

namespace {

// libcurl's OpenSSL context, just made: the caller's versions, curves, depth and verdicts.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
    const auto* tls = static_cast<const TvynTLSParams*>(user);
    return ConfigureTlsContext(sslCtx, *tls).empty() ? CURLE_OK : CURLE_SSL_CIPHER;
}

// A CR, LF or NUL in the method, the URL or a header would let the value write lines of its own.
void CheckNoLineBreaks(const TvynHttpRequest& request) {
    auto refuse = [](const std::string& what) {
        throw TvynHttpError("HTTP: the " + what + " holds CR, LF or NUL; nothing was sent.", 0);
    };
    if (HasLineBreakOrNul(request.Method)) refuse("method");
    if (HasLineBreakOrNul(request.Url)) refuse("URL");
    for (const std::string& line : request.Headers)
        if (HasLineBreakOrNul(line)) refuse(line.substr(0, std::min<std::size_t>(line.find(':'), 64)) + " header");
}

}  // namespace

TvynHttpResponse HttpRequest(const TvynHttpRequest& request, const TvynHttpRequestParams& params,
                             TvynHttpSession* session) {
    GlobalInit();
    CheckNoLineBreaks(request);
    std::unique_ptr<CURL, CurlFree> own;
    CURL* c = session ? static_cast<CURL*>(session->Handle()) : nullptr;
    if (c) {
        curl_easy_reset(c);  // keeps the open connections and TLS sessions
    } else {
        own.reset(curl_easy_init());
        c = own.get();
    }
    if (!c) throw TvynHttpError("HTTP: could not create a request", 0);
    TvynHttpResponse response;
    Transfer transfer{request, response, params.MaxBodyBytes};
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = UrlAsSent(request.Url);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.OnTraffic) {
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
    if (params.TimeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(params.TimeoutMs));
    // Without a limit of the caller's, a peer that stops half-way must not hold the request for
    // ever: the connection (TLS included) has its time, and a transfer that moves nothing for
    // a while ends. A stream read as it comes (events) may rest as long as it likes.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(params.ConnectTimeoutMs));
    if (!request.OnChunk) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(params.StallTimeoutMs / 1000)));
    }
    if (!params.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, params.UserAgent.c_str());
    if (request.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    }
    std::unique_ptr<curl_slist, SListFree> headers;
    // libcurl would add "Expect: 100-continue" to larger bodies; servers need not support it.
    for (const std::string& line : request.Headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const TvynTLSParams& tls = params.TLS;
    // The options the TLS sockets honour, applied to libcurl's OpenSSL context the same way.
    if (const int version = static_cast<int>(tls.Version); version == tlsv1_0 || version == tlsv1_1)
        throw TvynHttpError("TLS: TLS 1.0 and 1.1 are not offered; TLS 1.2 is the oldest version allowed", 0);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<TvynTLSParams*>(&tls));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.VerifyCertificate ? 2L : 0L);
    // Without a root file, the trust the TLS sockets get from OpenSSL's defaults, SSL_CERT_FILE
    // included (libcurl itself reads only its built-in bundle path).
    const char* envRoots = std::getenv("SSL_CERT_FILE");
    if (!tls.RootCertFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, tls.RootCertFile.c_str());
    } else if (envRoots && *envRoots) {
        curl_easy_setopt(c, CURLOPT_CAINFO, envRoots);
    }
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
    if (transfer.TooLarge) {
        throw TvynHttpError("HTTP: the response body is larger than " + std::to_string(params.MaxBodyBytes) +
                                " bytes; the transfer was stopped.",
                            0);
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.Cancelled))
        throw TvynHttpError(MaskSecrets("HTTP " + request.Method + " " + request.Url + " failed: " +
                                            (error[0] ? error : curl_easy_strerror(result)),
                                        request.Secrets),
                            0);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    if (response.Status >= 400) {
        const std::string line =
            response.StatusLine.empty() ? "HTTP/1.1 " + std::to_string(response.Status) : response.StatusLine;
        throw TvynHttpError(line, response.Status, std::move(response.Body));
    }
    return response;
}

std::string HttpGet(const std::string& url, const TvynHttpRequestParams& params, std::vector<std::string> secrets) {
    TvynHttpRequest request;
    request.Url = url;
    request.Secrets = std::move(secrets);
    return HttpRequest(request, params).Body;
}

namespace {

// Replaces the value after every `marker` (found without regard to case) up to the first of
// `stops` with `replacement`.
void MaskValues(std::string& text, std::string& lower, std::string_view marker, const char* stops,
                std::string_view replacement) {
    for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
        const std::size_t value = at + marker.size();
        std::size_t end = lower.find_first_of(stops, value);
        if (end == std::string::npos) end = lower.size();
        text.replace(value, end - value, replacement);
        lower.replace(value, end - value, replacement);
    }
}

}  // namespace

std::string MaskKnownSecrets(std::string text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "proxy-authorization:" contains "authorization:", so one name finds both.
    MaskValues(text, lower, "authorization:", "\r\n", " ****");
    // A presigned request target carries a signature and a session token; a custom authorizer's
    // signature travels as a header or a parameter.
    for (const char* parameter : {"x-amz-signature=", "x-amz-security-token=", "x-amz-customauthorizer-signature="})
        MaskValues(text, lower, parameter, "& \r\n", "****");
    MaskValues(text, lower, "x-amz-customauthorizer-signature:", "\r\n", " ****");
    // A shared access signature (Azure SAS tokens and SAS URLs, also quoted inside JSON bodies).
    MaskValues(text, lower, "sig=", "& \r\n\"", "****");
    return text;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    }
    return MaskKnownSecrets(std::move(text));
}

namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendPercentByte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += {'%', kHex[b >> 4], kHex[b & 0x0F]};
}

// Appends `part` with every byte that a URL may not carry there percent-encoded; `extra` names
// the delimiters the part may hold besides unreserved characters, sub-delimiters, ":" and "@".
void AppendUrlPart(std::string& out, std::string_view part, std::string_view extra) {
    static constexpr std::string_view kAllowed = "!$&'()*+,;=:@";
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const auto b = static_cast<unsigned char>(c);
        const bool escape = c == '%' ? !(i + 2 < part.size() && IsHexDigit(part[i + 1]) && IsHexDigit(part[i + 2]))
                                     : !(IsUnreserved(c) || kAllowed.find(c) != std::string_view::npos ||
                                         extra.find(c) != std::string_view::npos);
        if (escape) {
            AppendPercentByte(out, b);
        } else {
            out += c;
        }
    }
}

std::string RemoveDotSegments(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::size_t pos = 1;;) {
        const std::size_t end = path.find('/', pos);
        const bool last = end == std::string_view::npos;
        const std::string_view segment = path.substr(pos, last ? std::string_view::npos : end - pos);
        if (segment == ".." && !kept.empty()) kept.pop_back();
        if (segment != "." && segment != "..") {
            kept.push_back(segment);
        } else if (last) {
            kept.emplace_back();  // "/a/b/.." is "/a/"
        }
        if (last) break;
        pos = end + 1;
    }
    std::string out;
    for (const std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string UrlAsSent(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const std::size_t mark = url.find("://");
    if (mark == std::string_view::npos) return std::string(url);
    const std::string scheme = LowerAscii(url.substr(0, mark));
    const std::string_view rest = url.substr(mark + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string out = scheme + "://";
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += authority.substr(0, at + 1);
        authority.remove_prefix(at + 1);
    }
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view port = hasPort ? authority.substr(colon + 1) : std::string_view{};
    out += LowerAscii(authority.substr(0, hasPort ? colon : authority.size()));
    const bool secure = scheme == "https" || scheme == "wss";
    if (!port.empty() && port != (secure ? "443" : "80")) {
        out += ':';
        out += port;
    }
    std::string_view target = rest.substr(authorityEnd);
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    AppendUrlPart(out, RemoveDotSegments(path.empty() ? "/" : path), "/");
    if (q != std::string_view::npos) {
        out += '?';
        AppendUrlPart(out, target.substr(q + 1), "/?");
    }
    return out;
}

}  // namespace vyn
