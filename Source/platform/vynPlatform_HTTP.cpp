/*
 * Sends HTTP requests through libcurl's easy and multi interfaces, and provides helpers for header
 * lookup, Retry-After delays, masking secrets in messages and normalising URLs. HttpRequest checks
 * the request, resets a session's easy handle, and points every callback at a per-call Transfer
 * holding the request, the response and the first error a callback raised. It then drives the
 * handle through Perform on the session's multi handle until the transfer ends, is cancelled or
 * stalls. Callbacks never let exceptions into libcurl: Guard stores them, the callback returns an
 * abort value, and HttpRequest rethrows afterwards. Statuses of 400 or above become a
 * TvynHttpError carrying the body and headers.
 */
#include "platform/vynPlatform_HTTP.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vyn {

namespace {

// Counts the bytes of each line without its CR/LF, summed over every header line of the transfer,
// interim answers included.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;  // of the response header lines together

struct SListFree {
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};

// Per-call state that every libcurl callback reaches through its user pointer; it lives on
// HttpRequest's stack, so the handle must drop its pointers to it before that call returns.
struct Transfer {
    const TvynHttpRequest& Request;
    TvynHttpResponse& Response;
    // Cap on Response.Body, used only when no OnChunk consumer takes the body.
    std::size_t MaxBodyBytes;
    std::size_t HeaderBytes = 0;
    std::int64_t Offset = 0;             // of the next body byte to read
    // Starts at -1 so that the first progress call, even one reporting 0 bytes, reaches the
    // callback.
    std::int64_t Sent = -1;              // last reported to OnUploadProgress
    bool Stopped = false;                // OnChunk ended the transfer
    std::exception_ptr Error = nullptr;  // what ended the transfer from a callback
    const TvynTLSParams* Tls = nullptr;

    // Runs a callback of the caller's: an exception must not cross libcurl's C frames.
    template <class F>
    bool Guard(F&& call) noexcept {
        try {
            call();
            return true;
        } catch (...) {
            // Only the first error is kept, so the exception rethrown later is the one that
            // started the stop.
            if (!Error) Error = std::current_exception();
            return false;
        }
    }
    void Fail(const std::string& message) {
        // Status 0 marks a failure that did not come from an HTTP response.
        if (!Error) Error = std::make_exception_ptr(TvynHttpError(message, 0));
    }
    std::int64_t BodySize() const {
        // A streamed body reports its declared size; an in-memory body reports its string length.
        return Request.ReadBody ? Request.BodySize : static_cast<std::int64_t>(Request.Body.size());
    }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    if (t->Request.OnChunk) {
        bool more = false;
        if (!t->Guard([&] { more = t->Request.OnChunk(chunk); })) return 0;
        // Lets HttpRequest tell a deliberate stop by OnChunk (libcurl reports CURLE_WRITE_ERROR)
        // from a real failure.
        t->Stopped = !more;
        return more ? chunk.size() : 0;  // 0 ends the transfer
    }
    // Checked before appending: with a 1000-byte cap and 900 bytes held, a 200-byte chunk fails
    // even though part of it would fit.
    if (t->Response.Body.size() + chunk.size() > t->MaxBodyBytes) {
        t->Fail("HTTP: the response body is larger than " + std::to_string(t->MaxBodyBytes) +
                " bytes; the transfer was stopped.");
        return 0;
    }
    t->Response.Body.append(chunk);
    return chunk.size();
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t->HeaderBytes += line.size();
    if (t->HeaderBytes > kMaxHeaderBytes) {
        t->Fail("HTTP: the response headers are larger than " + std::to_string(kMaxHeaderBytes) +
                " bytes; the transfer was stopped.");
        return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {  // a new answer (one after "100 Continue", say)
        t->Response.StatusLine.assign(line);
        // Drops the headers of an interim answer so that only the final answer's headers remain.
        t->Response.Headers.clear();
    } else if (!line.empty()) {
        t->Response.Headers.emplace_back(line);
    }
    // The full count, stripped CR/LF included, must be returned; any other value makes libcurl
    // abort.
    return size * count;
}

// Forwards only header and data traffic; informational text and other kinds are ignored. An
// exception from OnTraffic does not stop the transfer here, but Guard stores it and HttpRequest
// rethrows it afterwards.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view bytes(data, size);
    const char* direction = type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT ? "Sent"
                            : type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN ? "Recv"
                                                                                     : nullptr;
    if (direction) t->Guard([&] { t->Request.OnTraffic(direction, bytes); });
    return 0;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::int64_t left = t->Request.BodySize - t->Offset;
    // Asks for no more than the buffer holds or the body has left: with a 16384-byte buffer,
    // BodySize 10000 and Offset 8000, want is 2000.
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size * count), left));
    // Returning 0 tells libcurl the body is complete.
    if (want == 0) return 0;
    std::size_t got = 0;
    if (!t->Guard([&] { got = t->Request.ReadBody(t->Offset, buffer, want); })) return CURL_READFUNC_ABORT;
    // A reader that yields nothing before the end, or more than was asked, cannot match the
    // declared size, so the transfer is aborted.
    if (got == 0 || got > want) {
        t->Fail("HTTP: the request body could not be read past " + std::to_string(t->Offset) + " of " +
                std::to_string(t->Request.BodySize) + " bytes; the transfer was stopped.");
        return CURL_READFUNC_ABORT;
    }
    t->Offset += static_cast<std::int64_t>(got);
    return got;
}

// libcurl rewinds a body to send it again on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // Only absolute seeks inside the body are accepted; seeking to BodySize itself leaves nothing
    // more to send.
    if (origin != SEEK_SET || offset < 0 || offset > t->Request.BodySize) return CURL_SEEKFUNC_FAIL;
    t->Offset = offset;
    return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    // Progress is reported many times with the same count; a repeated value is skipped, and a
    // non-zero return aborts the transfer.
    if (sent == t->Sent) return 0;
    t->Sent = sent;
    return t->Guard([&] { t->Request.OnUploadProgress(sent, t->BodySize()); }) ? 0 : 1;
}

std::string ProxyUrl(const TvynProxyParams& p) {
    static constexpr const char* kSchemes[] = {"http://", "socks4://", "socks4a://", "socks5h://"};
    // An IPv6 literal needs brackets: host "::1" on port 8080 becomes "[::1]:8080" after the
    // scheme.
    const std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    // Kind indexes the table directly, so its values must follow the table's order.
    return kSchemes[p.Kind] + host + ":" + std::to_string(p.Port);
}

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init must run once before handles are made; call_once also keeps concurrent
    // first calls from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Captures the view, not the bytes: the data must outlive the request. substr shortens the last
// part and yields 0 bytes at the end.
TvynHttpBodyReader MemoryBodyReader(std::string_view data) {
    return [data](std::int64_t offset, char* buffer, std::size_t capacity) {
        const std::string_view part = data.substr(static_cast<std::size_t>(offset), capacity);
        std::memcpy(buffer, part.data(), part.size());
        return part.size();
    };
}

TvynHttpFileBody FileBody(const std::string& fileName) {
    std::error_code notRegular;
    // The error-code form does not throw, so a missing file and an unopenable one give the same
    // message below.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(fileName, notRegular));
    auto in = std::make_shared<std::ifstream>(fileName, std::ios::binary);
    if (notRegular || !*in) throw std::runtime_error("Cannot open file \"" + fileName + "\".");
    // The stream is shared by every copy of the reader, and each call seeks to the offset asked
    // for, which is what lets OnSeek rewind a body.
    return {size, [in, fileName](std::int64_t offset, char* buffer, std::size_t capacity) {
                // Clears the end-of-file state a previous read may have set, which would otherwise
                // make seekg fail.
                in->clear();
                in->seekg(offset);
                in->read(buffer, static_cast<std::streamsize>(capacity));
                if (in->bad()) throw std::runtime_error("Cannot read file \"" + fileName + "\".");
                // gcount is short only at the end of the file.
                return static_cast<std::size_t>(in->gcount());
            }};
}

// Either handle may be null; HttpRequest checks both before use.
TvynHttpSession::TvynHttpSession() {
    GlobalInit();
    FHandle = curl_easy_init();
    FMulti = curl_multi_init();
}

TvynHttpSession::~TvynHttpSession() {
    curl_multi_cleanup(static_cast<CURLM*>(FMulti));
    curl_easy_cleanup(static_cast<CURL*>(FHandle));
}

void TvynHttpSession::Interrupt() {
    // Ends a curl_multi_poll wait early; Perform then checks its cancel flag at once instead of
    // after the poll timeout.
    if (FMulti) curl_multi_wakeup(static_cast<CURLM*>(FMulti));
}

namespace {

// libcurl's OpenSSL context, just made: the caller's versions, curves, depth and verdicts.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
    // A failure of the shared TLS settings aborts with CURLE_SSL_CIPHER; an error from the
    // caller's hook is stored by Guard as a TvynHttpError and aborts with CURLE_SSL_CERTPROBLEM,
    // and HttpRequest rethrows the stored error.
    auto* transfer = static_cast<Transfer*>(user);
    const TvynTLSParams& tls = *transfer->Tls;
    if (!ConfigureTlsContext(sslCtx, tls).empty()) return CURLE_SSL_CIPHER;
    if (!tls.ConfigureContext) return CURLE_OK;
    return transfer->Guard([&] {
        if (const std::string error = tls.ConfigureContext(sslCtx); !error.empty()) throw TvynHttpError("TLS: " + error, 0);
    }) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Refuses what must not be sent: a CR, LF or NUL in the method, the URL or a header would let
// the value write lines of its own.
void CheckRequest(const TvynHttpRequest& request, const TvynTLSParams& tls) {
    auto refuse = [](const std::string& what) {
        throw TvynHttpError("HTTP: the " + what + " holds CR, LF or NUL; nothing was sent.", 0);
    };
    if (HasLineBreakOrNul(request.Method)) refuse("method");
    if (HasLineBreakOrNul(request.Url)) refuse("URL");
    for (const std::string& line : request.Headers)
        if (HasLineBreakOrNul(line)) refuse(line.substr(0, std::min<std::size_t>(line.find(':'), 64)) + " header");
    if (request.ReadBody && request.BodySize < 0)
        throw TvynHttpError("HTTP: a request body size is negative.", 0);
    // The options the TLS sockets honour, applied to libcurl's OpenSSL context the same way.
    if (const int version = static_cast<int>(tls.Version); version == tlsv1_0 || version == tlsv1_1)
        throw TvynHttpError("TLS: TLS 1.0 and 1.1 are not offered; TLS 1.2 is the oldest version allowed", 0);
}

void SetLimits(CURL* c, const TvynHttpRequestParams& params) {
    // A TimeoutMs of 0 or less leaves the whole-transfer timeout off; the connect timeout is
    // always set.
    if (params.TimeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(params.TimeoutMs));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(params.ConnectTimeoutMs));
}

// Without a limit of the caller's, a peer that stops half-way must not hold the request for
// ever: the connection (TLS included) has its time, and once it is up a transfer that moves no
// byte either way for a while ends. libcurl's own low-speed limit averages over several seconds,
// so it would end such a stall seconds late.
class StallWatch {
public:
    StallWatch(CURL* c, std::chrono::milliseconds limit) : FCurl(c), FLimit(limit) {}

    // False once nothing has moved for the limit.
    bool Moving() {
        curl_off_t sent = 0, received = 0, connected = 0;
        long headers = 0;
        curl_easy_getinfo(FCurl, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(FCurl, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(FCurl, CURLINFO_HEADER_SIZE, &headers);
        curl_easy_getinfo(FCurl, CURLINFO_PRETRANSFER_TIME_T, &connected);
        // Any change in upload, download or header byte counts restarts the clock, and so does a
        // connection not yet set up (pretransfer time still 0), so stalls are timed only once the
        // connection is up.
        const std::array<curl_off_t, 3> seen{sent, received, headers};
        if (seen != FSeen || connected == 0) {
            FSeen = seen;
            FLast = Clock::now();
        }
        return Clock::now() - FLast < FLimit;
    }
    // How long a wait for the sockets may last before Moving must look again.
    int WaitMs() const {
        // Rounded up and clamped to 1..1000 ms: 2500 ms left gives 1000, and 0.2 ms left gives 1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(FLast + FLimit - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 1, kLongestWaitMs));
    }

    static constexpr int kLongestWaitMs = 1000;

private:
    using Clock = std::chrono::steady_clock;
    CURL* FCurl;
    std::chrono::milliseconds FLimit;
    // No count can be -1, so the first call always counts as movement.
    std::array<curl_off_t, 3> FSeen{-1, -1, -1};
    Clock::time_point FLast = Clock::now();
};

void SetMethodAndBody(CURL* c, const TvynHttpRequest& request, Transfer& transfer) {
    // A GET sends no body, even when Body is set.
    if (request.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.ReadBody) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        // Upload mode would default to PUT; the custom method set above replaces it.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.BodySize));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &OnSeek);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &transfer);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
        // libcurl does not copy POSTFIELDS, so the request's Body must stay unchanged until the
        // call returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    }
    if (request.OnUploadProgress) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        // libcurl calls the progress function only with NOPROGRESS turned off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
}

void SetTls(CURL* c, const TvynTLSParams& tls, Transfer& transfer) {
    // Read back by OnSslContext when libcurl builds its TLS context.
    transfer.Tls = &tls;
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
    // 2 checks the peer's name against its certificate; 0 turns the check off.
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
}

void SetProxy(CURL* c, const TvynProxyParams& proxy) {
    if (!proxy.Enabled) return;
    curl_easy_setopt(c, CURLOPT_PROXY, ProxyUrl(proxy).c_str());  // libcurl keeps a copy
    // Through an HTTP proxy the request is tunnelled with CONNECT rather than handed to the proxy
    // to forward.
    if (proxy.Kind == pxkHTTP) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!proxy.Username.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.Username.c_str());
        // Once a username is given, the password is set too, even when empty.
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    }
}

enum class TEnd { Done, Cancelled, Stalled };

struct TOutcome {
    TEnd End = TEnd::Done;
    CURLcode Code = CURLE_OK;  // of a transfer done
};

// Runs the transfer on the session's multi handle, whose waits Interrupt ends, so that a cancel
// takes effect at once rather than at libcurl's next progress call.
TOutcome Perform(TvynHttpSession& session, const std::atomic<bool>* cancel, std::optional<StallWatch> stall) {
    auto* multi = static_cast<CURLM*>(session.Multi());
    auto* easy = static_cast<CURL*>(session.Handle());
    // The easy handle must be attached before curl_multi_perform can drive it.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        throw TvynHttpError("HTTP: could not start the request", 0);
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }  // also ends a transfer under way
    } detach{multi, easy};
    for (int running = 1; running;) {
        // Checked before each round; Interrupt ends the poll so this is reached soon after the
        // flag is set.
        if (cancel && cancel->load()) return {TEnd::Cancelled};
        CURLMcode code = curl_multi_perform(multi, &running);
        if (stall && running && !stall->Moving()) return {TEnd::Stalled};
        // Without a stall watch the poll still wakes every second, so the cancel flag is seen even
        // without Interrupt.
        const int waitMs = stall ? stall->WaitMs() : StallWatch::kLongestWaitMs;
        // Polls only when perform succeeded and work remains; a failed poll is thrown on the next
        // line like a failed perform.
        if (code == CURLM_OK && running) code = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (code != CURLM_OK) throw TvynHttpError(std::string("HTTP: ") + curl_multi_strerror(code), 0);
    }
    TOutcome outcome;
    int queued = 0;
    // Drains every queued message; the result of a finished transfer becomes the outcome.
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE) outcome.Code = message->data.result;
    return outcome;
}

}  // namespace

TvynHttpResponse HttpRequest(const TvynHttpRequest& request, const TvynHttpRequestParams& params,
                             TvynHttpSession* session) {
    GlobalInit();
    CheckRequest(request, params.TLS);
    std::optional<TvynHttpSession> own;
    // A session made here closes its connections when this call returns.
    if (!session) session = &own.emplace();
    auto* c = static_cast<CURL*>(session->Handle());
    if (!c || !session->Multi()) throw TvynHttpError("HTTP: could not create a request", 0);
    curl_easy_reset(c);  // keeps the open connections and TLS sessions
    TvynHttpResponse response;
    Transfer transfer{request, response, params.MaxBodyBytes};
    char error[CURL_ERROR_SIZE] = {};
    // The normalised URL is what libcurl receives; request.Url appears only in error messages.
    const std::string url = UrlAsSent(request.Url);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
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
    SetLimits(c, params);
    if (!params.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, params.UserAgent.c_str());
    SetMethodAndBody(c, request, transfer);
    std::unique_ptr<curl_slist, SListFree> headers;
    // libcurl would add "Expect: 100-continue" to larger bodies; servers need not support it.
    for (const std::string& line : request.Headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // A header name with no value tells libcurl to leave out its own header of that name.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    SetTls(c, params.TLS, transfer);
    SetProxy(c, params.Proxy);
    // The handle keeps pointers to this call's buffers and callbacks: none may outlive it.
    struct Forget {
        CURL* c;
        // Declared after headers, so it runs first: the handle drops its pointers to the header
        // list, error buffer and Transfer before they are destroyed.
        ~Forget() { curl_easy_reset(c); }
    } forget{c};
    // A stream read as it comes (events) may rest as long as it likes.
    std::optional<StallWatch> stall;
    // Without OnChunk the body is buffered, and StallTimeoutMs bounds a transfer that stops
    // moving.
    if (!request.OnChunk) stall.emplace(c, std::chrono::milliseconds(params.StallTimeoutMs));
    const TOutcome outcome = Perform(*session, request.Cancel, stall);
    // A stored callback error comes first, since the abort codes libcurl reports come from it.
    if (transfer.Error) std::rethrow_exception(transfer.Error);
    if (outcome.End == TEnd::Cancelled) throw TvynHttpError(kHttpRequestCancelled, 0);
    auto failed = [&](const std::string& why) {
        return TvynHttpError(
            MaskSecrets("HTTP " + request.Method + " " + request.Url + " failed: " + why, request.Secrets),
            0);
    };
    if (outcome.End == TEnd::Stalled)
        throw failed("nothing was sent or received for " + std::to_string(params.StallTimeoutMs) + " ms");
    // A write error after OnChunk asked to stop counts as success, and the status is still read.
    if (outcome.Code != CURLE_OK && !(outcome.Code == CURLE_WRITE_ERROR && transfer.Stopped))
        throw failed(error[0] ? error : curl_easy_strerror(outcome.Code));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    if (response.Status >= 400) {
        const std::string line =
            response.StatusLine.empty() ? "HTTP/1.1 " + std::to_string(response.Status) : response.StatusLine;
        throw TvynHttpError(line, response.Status, std::move(response.Body), std::move(response.Headers));
    }
    return response;
}

// Returns the first header whose name matches ignoring case, with the value trimmed of spaces and
// tabs. The name must be exactly the text before the first colon, so "Content-Type : x" does not
// match "Content-Type". A missing header and an empty value both give an empty string.
std::string HttpHeaderValue(const std::vector<std::string>& headers, std::string_view name) {
    for (const std::string& line : headers) {
        const std::size_t colon = line.find(':');
        if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        const std::size_t value = line.find_first_not_of(" \t", colon + 1);
        return value == std::string::npos ? std::string()
                                          : line.substr(value, line.find_last_not_of(" \t") + 1 - value);
    }
    return {};
}

std::chrono::milliseconds RetryAfterDelay(std::string_view value, std::chrono::milliseconds fallback,
                                          std::chrono::milliseconds limit) {
    // Only the delay-seconds form is read; an HTTP date or an empty value gives the fallback.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
    // Ten digits at most means 9999999999 s, whose count in milliseconds fits in 64 bits.
    if (value.size() > 10) return limit;  // beyond any limit; the count must not overflow
    // "120" with a 60-second limit gives 60000 ms.
    return std::min(limit, std::chrono::milliseconds(std::stoll(std::string(value)) * 1000));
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
    // The text and its lower-case copy are replaced in step so their positions stay aligned; the
    // next search starts one past the marker just found.
    for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
        const std::size_t value = at + marker.size();
        std::size_t end = lower.find_first_of(stops, value);
        // A value that runs to the end of the text is masked to the end.
        if (end == std::string::npos) end = lower.size();
        text.replace(value, end - value, replacement);
        lower.replace(value, end - value, replacement);
    }
}

}  // namespace

std::string MaskKnownSecrets(std::string text) {
    std::string lower = text;
    // Markers are searched in the lower-case copy; replacements go into both strings.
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
        // After each replacement the search resumes just past the four inserted asterisks.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    }
    // Given secrets are replaced first, then the values that follow known markers.
    return MaskKnownSecrets(std::move(text));
}

namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendPercentByte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Upper-case hex: byte 0x2F becomes "%2F".
    out += {'%', kHex[b >> 4], kHex[b & 0x0F]};
}

// Appends `part` with every byte that a URL may not carry there percent-encoded; `extra` names
// the delimiters the part may hold besides unreserved characters, sub-delimiters, ":" and "@".
void AppendUrlPart(std::string& out, std::string_view part, std::string_view extra) {
    static constexpr std::string_view kAllowed = "!$&'()*+,;=:@";
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const auto b = static_cast<unsigned char>(c);
        // A "%" already followed by two hex digits is kept as an escape; otherwise it is encoded,
        // so "%zz" becomes "%25zz". Other bytes pass only if unreserved, sub-delimiters, ":", "@"
        // or in extra; a space becomes "%20".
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

// Expects a path starting with "/", which the loop skips. "/a/./b/../c" becomes "/a/c"; ".." at
// the root is dropped, so "/../a" becomes "/a"; empty segments stay, so "/a//b" is unchanged.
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
    // Without a scheme the URL is returned as it stands, less its fragment.
    if (mark == std::string_view::npos) return std::string(url);
    const std::string scheme = LowerAscii(url.substr(0, mark));
    const std::string_view rest = url.substr(mark + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string out = scheme + "://";
    // The last "@" ends the user info, so an "@" inside the user info stays there.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += authority.substr(0, at + 1);
        authority.remove_prefix(at + 1);
    }
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon after the closing bracket marks a port: "[::1]:8080" has one and "[::1]" does not.
    const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view port = hasPort ? authority.substr(colon + 1) : std::string_view{};
    out += LowerAscii(authority.substr(0, hasPort ? colon : authority.size()));
    const bool secure = scheme == "https" || scheme == "wss";
    // An empty port, as in "host:", is dropped together with its colon.
    if (!port.empty() && port != (secure ? "443" : "80")) {
        out += ':';
        out += port;
    }
    std::string_view target = rest.substr(authorityEnd);
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    // An empty path is sent as "/".
    AppendUrlPart(out, RemoveDotSegments(path.empty() ? "/" : path), "/");
    if (q != std::string_view::npos) {
        out += '?';
        // The query may also hold "/" and "?" unescaped.
        AppendUrlPart(out, target.substr(q + 1), "/?");
    }
    return out;
}

}  // namespace vyn
