/*
 * Runs OAuth2 token grants against a token endpoint: client credentials, refresh, and the
 * authorization code with PKCE, whose redirect is caught by a loopback HTTP(S) listener on
 * cpp-httplib. For a code, Start calls Authorize, which binds the listener, records the pending
 * state and verifier, and opens the browser. The redirect then reaches HandleRedirect on a
 * listener thread, which exchanges the code through Send, Post and one of Answered, Refused or
 * Failed. A good answer goes through DoTokenAnswer and KeepToken, which arms a clock thread; the
 * clock later calls Tick and Refresh, or closes a listener left waiting. FMutex guards the state
 * these threads share, and FStops counts Stop calls so that an answer to a request made before a
 * Stop arms no refresh.
 */
#include "http/vynHTTP_OAuth2_Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "foundation/vynBase_Helpers.h"
#include "foundation/vynJSON.h"
#include "platform/vynPlatform_Base64.h"
#include "platform/vynPlatform_HTTP.h"
#include "transport/vynSocket_Classes.h"

namespace vyn {

namespace {

constexpr char kSuccessText[] = "The operation was successful, you can close your browser now.";
constexpr char kBrowserFailure[] = "WebBrowser cannot be opened.";
// Passed as MaxResponseSize to the token request, which bounds how much of an endpoint's answer is
// read.
constexpr std::size_t kMaxTokenAnswer = 256 * 1024;  // bytes; a few JWTs fit many times over
// Sixty seconds, passed as the token request's read timeout.
constexpr int kTokenRequestTimeoutMs = 60000;
constexpr std::size_t kMaxErrorText = 1000;  // bytes of a peer's text in an error description
// 2147483 seconds is 2147483000 ms, just under 2^31 - 1 = 2147483647; ArmRefresh refuses longer
// intervals.
constexpr int kMaxTimerSeconds = 2147483;    // its milliseconds still fit a signed 32-bit value
constexpr std::size_t kListenerThreads = 4;  // a browser opens a few connections at once
// Passed as the listener's payload limit; a redirect carries its parameters in the query, not in a
// body.
constexpr std::size_t kMaxRedirectBody = 1024;

// Set on the listener's worker threads, which must never wait for their own listener.
thread_local bool tOnListenerThread = false;

// A scope guard: F runs when the object leaves scope, whether by return or by exception. The
// deduction guide below lets it be built straight from a lambda.
template <class F>
struct TAtExit {
    F Run;
    ~TAtExit() { Run(); }
};
template <class F>
TAtExit(F) -> TAtExit<F>;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

// CR and LF would split a header line; other controls have no business in a token either.
bool HasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Text that is only blanks, tabs, CRs and LFs, or empty text, gives an empty string.
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Joins the trimmed, non-blank lines with single spaces; lines "openid", "  " and " email " give
// "openid email", and a list with no text gives an empty scope, which callers leave out.
std::string ScopeText(const TvynStringList& lines) {
    std::string scope;
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string line = Trimmed(lines[i]);
        if (line.empty()) continue;
        if (!scope.empty()) scope += ' ';
        scope += line;
    }
    return scope;
}

// A peer's text shortened to fit an error description, cut at a character boundary.
std::string Capped(std::string text) {
    // The cut backs off over UTF-8 continuation bytes (10xxxxxx); if a three-byte character starts
    // at byte 999, byte 1000 is a continuation byte, so the text keeps 999 bytes plus "...".
    if (text.size() <= kMaxErrorText) return text;
    std::size_t end = kMaxErrorText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "...";
}

// RFC 7636: 32 random bytes give a verifier of 43 characters.
std::string NewCodeVerifier() {
    std::uint8_t bytes[32];
    RandomBytes(bytes);
    return Base64UrlEncode(bytes);
}

// S256 from RFC 7636: the SHA-256 digest of the verifier comes as hex, is turned back into its 32
// raw bytes, and those are base64url-encoded, giving the 43-character code_challenge.
std::string CodeChallenge(const std::string& verifier) {
    return Base64UrlEncode(HexToBytes(Sha256Hex(TextToUtf8Bytes(verifier))));
}

// The state is compared in constant time: its bytes are the secret of the redirect.
bool SameState(const std::string& expected, const std::string& received) {
    // An empty expected state never matches, so no pending authorization, or a state never made,
    // cannot be passed by a redirect that sends an empty state.
    return !expected.empty() && expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// application/x-www-form-urlencoded from "name=value" items: every name and value
// percent-encoded, so no value can add a pair of its own.
std::string FormEncode(const TvynStringList& parameters) {
    // Each item splits at its first '=', so "a=b=c" becomes name "a" with value "b=c"; an item
    // with no '=' is sent as the name followed by an empty value.
    std::string form;
    for (int i = 0; i < parameters.Count(); ++i) {
        const std::string& item = parameters[i];
        const std::size_t separator = item.find('=');
        if (!form.empty()) form += '&';
        form += PercentEncodeUtf8(item.substr(0, separator));
        form += '=';
        if (separator != std::string::npos) form += PercentEncodeUtf8(item.substr(separator + 1));
    }
    return form;
}

bool IsLoopback(const std::string& ip) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// With TLS, a positive SSLOptions.Port overrides the plain Port; otherwise Port is used for both
// schemes.
int ListenerPort(const TvynHTTPOAuthLocalServer_Options& o) {
    return o.SSL && o.SSLOptions.Port > 0 ? o.SSLOptions.Port : o.Port;
}

std::string HostAndPort(const std::string& ip, int port) {
    // An address holding ':' is IPv6 and goes in brackets, so ("::1", 8080) gives "[::1]:8080".
    return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

// The whole text must be one decimal int: "3600" gives 3600, while "3600.0", " 3600", "" or a
// value beyond int's range give nullopt.
std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Exactly four hex digits at position at, or nullopt when fewer remain or one of them is not hex.
std::optional<char32_t> Hex4(std::string_view text, std::size_t at) {
    unsigned value = 0;
    if (at + 4 > text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
    if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return static_cast<char32_t>(value);
}

// The JSON reader keeps a string's escapes as written; a token is wanted as the text it stands for.
std::string UnescapeJSON(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c != 'u') {
            out += c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            continue;
        }
        const auto unit = Hex4(text, i + 1);
        if (!unit) {
            out += "\\u";
            continue;
        }
        i += 4;
        char32_t code = *unit;
        const bool high = code >= 0xD800 && code < 0xDC00;
        if (high && i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u') {
            const auto low = Hex4(text, i + 3);
            if (low && *low >= 0xDC00 && *low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            }
        }
        // A surrogate left unpaired cannot be encoded in UTF-8 and becomes U+FFFD.
        detail::AppendUtf8(out, code >= 0xD800 && code < 0xE000 ? U'\uFFFD' : code);
    }
    return out;
}

// A missing member gives an empty string; a non-string member, such as a numeric expires_in, comes
// back as its raw JSON text.
std::string JsonText(const TvynJSON& json, std::string_view name) {
    const IvynObjectJSON node = json.GetNode(name);
    if (!node) return {};
    return node->JSONType == vynJSONString ? UnescapeJSON(node->Value()) : node->Value();
}

std::string BasicAuthorization(const TvynHTTPOAuth2_Options& o) {
    // Basic authentication splits user and password at the first colon, so a colon in the user
    // name would move part of it into the password.
    if (o.Username.empty()) return {};
    if (o.Username.find(':') != std::string::npos)
        throw std::runtime_error("The OAuth2 user name must not hold a colon.");
    return "Basic " + Base64EncodeText(o.Username + ":" + o.Password, true);
}

// Resolved before the fork: the child may only make async-signal-safe calls.
std::string FindProgram(const std::string& name) {
    // Empty PATH entries are skipped (end > 0), and an unset or empty PATH falls back to a fixed
    // list of system directories.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t end = std::min(dirs.find(':'), dirs.size());
        const std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
        if (end > 0 && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs.remove_prefix(std::min(end + 1, dirs.size()));
    }
    return {};
}

// Runs xdg-open with the URL as its only argument, no shell between. The browser is a
// grandchild that init adopts, so nobody has to wait for it; it inherits none of our sockets.
// A failed exec comes back through a close-on-exec pipe.
void OpenWithXdgOpen(const std::string& url) {
    // The parent reads the pipe after waiting for the intermediate child. End of file (got == 0)
    // means every write end closed, which happens when exec succeeds and close-on-exec drops the
    // grandchild's copy. Reading an int means execv failed and sent its errno.
    std::string program = FindProgram("xdg-open");
    if (program.empty()) throw std::runtime_error("xdg-open is not installed.");
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed.");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::fork() == 0) {
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execv(argv[0], argv);
            const int error = errno;
            [[maybe_unused]] const auto written = ::write(pipe[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    int error = 0;
    ssize_t got = -1;
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
        do got = ::read(pipe[0], &error, sizeof error);
        while (got < 0 && errno == EINTR);
    }
    ::close(pipe[0]);
    if (child < 0 || got != 0) throw std::runtime_error("xdg-open cannot be started.");
}

// Never prompts on a terminal for the pass phrase of the listener's key.
int KeyPassPhrase(char* buffer, int size, int, void* userdata) {
    // The phrase is copied without a terminating NUL, since OpenSSL takes the returned length. No
    // phrase, an empty one or one longer than the buffer returns -1, which fails the key load.
    const auto* phrase = static_cast<const std::string*>(userdata);
    if (!phrase || phrase->empty() || phrase->size() > static_cast<std::size_t>(size)) return -1;
    phrase->copy(buffer, phrase->size());
    return static_cast<int>(phrase->size());
}

std::unique_ptr<httplib::Server> NewTlsServer(const TvynHTTPOAuthSSL_Options& o) {
    // TLS 1.2 is the lowest version accepted. The pass phrase is handed to OpenSSL only while the
    // chain and key load, and the user data is reset to null afterwards, so a later callback finds
    // no phrase and returns -1.
    auto server = std::make_unique<httplib::SSLServer>([&o](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_passwd_cb(&ctx, KeyPassPhrase);
        SSL_CTX_set_default_passwd_cb_userdata(&ctx, const_cast<std::string*>(&o.Password));
        const bool loaded = SSL_CTX_use_certificate_chain_file(&ctx, o.CertFile.c_str()) == 1 &&
                            SSL_CTX_use_PrivateKey_file(&ctx, o.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                            SSL_CTX_check_private_key(&ctx) == 1;
        SSL_CTX_set_default_passwd_cb_userdata(&ctx, nullptr);
        return loaded;
    });
    // A failed load leaves entries in this thread's OpenSSL error queue; clearing it keeps them
    // from showing up in a later, unrelated OpenSSL call.
    ERR_clear_error();
    if (!server->is_valid()) throw std::runtime_error("The local listener's certificate or key cannot be loaded.");
    return server;
}

// The traffic log of one token request: what it sent and what came back, secrets masked, the
// answer's tokens included. Does nothing without a file name.
class TTokenLog {
public:
    // Each secret is registered before any record is written, so the request's first record is
    // already masked.
    TTokenLog(const std::string& fileName, const std::vector<std::string>& secrets) {
        if (fileName.empty()) return;
        FLog = std::make_unique<TvynWSIdLogFileClient>(fileName);
        for (const std::string& secret : secrets) FLog->AddSecret(secret);
    }
    void Sent(const std::string& url, const TvynIdHTTPRequestFields& request, const std::string& body) {
        if (!FLog) return;
        std::string text = "POST " + url + "\r\nContent-Type: " + request.ContentType + "\r\nAccept: " + request.Accept;
        for (int i = 0; i < request.CustomHeaders.Count(); ++i) text += "\r\n" + request.CustomHeaders[i];
        Record("Sent", text + "\r\n\r\n" + body);
    }
    void Received(int status, const std::string& body, const std::string& failure) {
        if (!FLog) return;
        // The tokens of the answer become secrets before the answer is written, so the log never
        // shows them in clear.
        TvynJSON answer;
        answer.Read(body);
        for (const char* name : {"access_token", "refresh_token", "id_token"})
            if (const IvynObjectJSON node = answer.GetNode(name)) FLog->AddSecret(node->Value());
        Record("Recv", failure.empty() ? "HTTP " + std::to_string(status) + "\r\n\r\n" + body : failure);
    }

private:
    void Record(const char* direction, const std::string& text) {
        if (FLog) FLog->WriteRecord(direction, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::unique_ptr<TvynWSIdLogFileClient> FLog;
};

// What a redirect to the listener brought.
struct TRedirect {
    // Code and State are kept in full; ReadRedirect caps only the three error fields, which reach
    // events and error texts.
    std::string Code, State, Scope, Error, ErrorDescription, ErrorURI;
    std::string RawParams;  // every parameter as a name=value line
};

TRedirect ReadRedirect(const std::vector<std::pair<std::string, std::string>>& params) {
    TRedirect r;
    const std::pair<const char*, std::string*> fields[] = {
        {"code", &r.Code},   {"state", &r.State},     {"scope", &r.Scope}, {"error", &r.Error},
        {"error_description", &r.ErrorDescription}, {"error_uri", &r.ErrorURI}};
    for (const auto& [name, value] : params) {
        for (const auto& [known, field] : fields)
            if (name == known) *field = value;  // the last of a repeated name wins
        r.RawParams += name + "=" + value + "\r\n";
    }
    r.Error = Capped(r.Error);
    r.ErrorDescription = Capped(r.ErrorDescription);
    r.ErrorURI = Capped(r.ErrorURI);
    return r;
}

}  // namespace

// ---- options ---------------------------------------------------------------------------------

const std::string& TvynHTTPOAuth2_Options::State() {
    // Made once and then kept, so every caller sees the same state until SetState clears it;
    // Authorize clears it first, so each authorization gets a fresh one.
    if (FState.empty()) FState = NewHexId();
    return FState;
}

void TvynHTTPOAuth2_Options::Assign(const TvynHTTPOAuth2_Options& source) {
    // Copies the client credentials and grant type only; the generated state stays with this
    // object.
    ClientId = source.ClientId;
    ClientSecret = source.ClientSecret;
    Username = source.Username;
    Password = source.Password;
    GrantType = source.GrantType;
}

// ---- the local listener ----------------------------------------------------------------------

// The redirect listener on cpp-httplib: one GET handler for every path, bound before the
// constructor returns and already accepting, so that a stop is never missed.
class TvynHTTPComponentClient_OAuth2::TListener {
public:
    using THandler = std::function<TAnswer(const std::string& path, const TParams& params)>;

    // @throws std::runtime_error when the certificate does not load or the port cannot be bound
    TListener(const TvynHTTPOAuthLocalServer_Options& o, THandler handler) : FHandler(std::move(handler)) {
        // The server is fully configured and its port bound before the serving thread starts. The
        // constructor then blocks until new_task_queue has run, which shows listen_after_bind has
        // reached its accept loop.
        FServer = o.SSL ? NewTlsServer(o.SSLOptions) : std::make_unique<httplib::Server>();
        // One request a connection and short waits: a stopped listener's threads end soon.
        FServer->set_keep_alive_max_count(1);
        // Idle keep-alive connections close after 2 seconds and stalled reads or writes after 5,
        // so a stopped listener's pool threads are not held by a silent browser.
        FServer->set_keep_alive_timeout(2);
        FServer->set_read_timeout(5);
        FServer->set_write_timeout(5);
        FServer->set_payload_max_length(kMaxRedirectBody);
        FServer->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
        // httplib makes the task queue once it is running: from then on stop() takes effect.
        FServer->new_task_queue = [this] {
            {
                std::lock_guard lock(FMutex);
                FRunning = true;
            }
            FStarted.notify_all();
            return new httplib::ThreadPool(kListenerThreads);
        };
        if (o.LogOptions.Enabled && !o.LogOptions.FileName.empty())
            FLog = std::make_unique<TvynWSIdLogFileClient>(o.LogOptions.FileName);
        if (!FServer->bind_to_port(o.IP, ListenerPort(o)))
            throw std::runtime_error("The local listener cannot listen on " + HostAndPort(o.IP, ListenerPort(o)) + ".");
        FThread = std::thread([this] { FServer->listen_after_bind(); });
        std::unique_lock lock(FMutex);
        FStarted.wait(lock, [this] { return FRunning; });
    }

    ~TListener() {
        RequestStop();
        FThread.join();
    }

    // Closes the listening socket at once; the threads end after the requests they serve.
    void RequestStop() {
        // exchange makes the first caller the only one to call stop(), whether that is the owner,
        // a handler thread or the destructor.
        if (!FStopRequested.exchange(true)) FServer->stop();  // httplib's stop() is not idempotent
    }

private:
    void Serve(const httplib::Request& req, httplib::Response& res) {
        // Marks this pool thread so that JoinStoppedListeners, reached through the handler, does
        // not join the listener whose thread it runs on.
        tOnListenerThread = true;
        TParams params(req.params.begin(), req.params.end());
        TAnswer answer;
        try {
            answer = FHandler(req.path, params);
        } catch (const std::exception&) {
            answer = {500, {}};  // an event handler failed; its text is none of the browser's business
        }
        // A handler answer with status 0, such as a default TAnswer, goes out as 200.
        res.status = answer.Status ? answer.Status : 200;
        // no-store keeps the browser from caching the page, whose text may echo an endpoint's
        // answer.
        res.set_header("Cache-Control", "no-store");
        res.set_content(answer.Text, "text/plain; charset=utf-8");
        Log(req.path, params, res);
    }

    void Log(const std::string& path, const TParams& params, const httplib::Response& res) {
        if (!FLog) return;
        std::string request = "GET " + path;
        for (std::size_t i = 0; i < params.size(); ++i)
            request += (i ? "&" : "?") + params[i].first + "=" + (params[i].first == "code" ? "****" : params[i].second);
        auto record = [this](const char* direction, const std::string& text) {
            FLog->WriteRecord(direction, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        };
        record("Recv", request);
        record("Sent", "HTTP " + std::to_string(res.status) + "\r\n\r\n" + res.body);
    }

    THandler FHandler;
    std::unique_ptr<httplib::Server> FServer;
    std::unique_ptr<TvynWSIdLogFileClient> FLog;
    std::atomic<bool> FStopRequested{false};
    std::mutex FMutex;
    std::condition_variable FStarted;
    bool FRunning = false;
    std::thread FThread;
};

// ---- token requests --------------------------------------------------------------------------

struct TvynHTTPComponentClient_OAuth2::TTokenRequest {
    // Refresh picks which events fire and whether a transport failure throws; Stops is compared
    // against FStops when the answer arrives.
    bool Refresh = false;
    std::uint64_t Stops = 0;  // FStops when the request was made
    std::string URL;
    TvynStringList Parameters;  // "name=value", unencoded
    // Masked in the traffic log and in error texts, as given and form-encoded.
    std::vector<std::string> Secrets;

    // Values marked secret are masked both as given and percent-encoded, since the form body
    // carries the encoded form.
    void Add(const std::string& name, const std::string& value, bool secret = false) {
        Parameters.Add(name + "=" + value);
        if (secret) AddSecret(value);
    }
    void AddSecret(const std::string& value) {
        if (value.empty()) return;
        Secrets.push_back(value);
        Secrets.push_back(PercentEncodeUtf8(value));
    }
    // A text for an event or the browser: secrets masked, cut to a bounded length.
    std::string Masked(std::string text) const { return Capped(MaskSecrets(std::move(text), Secrets)); }
};

// Failure set means no HTTP answer was had; otherwise Status and Body hold what the endpoint sent,
// an error status included.
struct TvynHTTPComponentClient_OAuth2::TPosted {
    int Status = 0;
    std::string Body;
    std::string Failure;  // why no answer came, secrets masked
};

TvynHTTPComponentClient_OAuth2::TTokenRequest TvynHTTPComponentClient_OAuth2::NewTokenRequest(
    bool refresh, const TParams& grant, bool scope, const std::string& redirectURI) {
    const TvynHTTPOAuth2_Options& o = FOAuth2Options;
    TTokenRequest r;
    r.Refresh = refresh;
    {
        std::lock_guard lock(FMutex);
        // The Stop count at request time; KeepToken arms a refresh only if no Stop came in
        // between.
        r.Stops = FStops;
    }
    r.URL = FAuthorizationServerOptions.TokenURL;
    for (const auto& [name, value] : grant)
        r.Add(name, value, name == "code" || name == "code_verifier" || name == "refresh_token");
    const std::string scopeText = ScopeText(FAuthorizationServerOptions.Scope);
    // Only grants that pass scope=true send a scope: client credentials and refresh do, and the
    // code exchange does not, since its scope was fixed by the authorization request.
    if (scope && !scopeText.empty()) r.Add("scope", scopeText);
    if (!redirectURI.empty()) r.Add("redirect_uri", redirectURI);
    if (!o.ClientId.empty()) r.Add("client_id", o.ClientId);
    // With a user name, Post sends the credentials as a Basic header, so the client secret is left
    // out of the body. The secret and the password are masked either way.
    if (o.Username.empty() && !o.ClientSecret.empty()) r.Add("client_secret", o.ClientSecret);
    r.AddSecret(o.ClientSecret);
    r.AddSecret(o.Password);
    return r;
}

TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::Send(TTokenRequest& r) {
    bool handled = false;
    // A before-event that sets handled takes the request over: nothing is posted, and the default
    // TAnswer reaches the browser as an empty 200.
    const TvynOAuth2BeforeTokenEvent& before = r.Refresh ? OnBeforeRefreshToken : OnBeforeAccessToken;
    if (before) before(*this, r.URL, r.Parameters, handled);
    if (handled) return {};
    const TPosted posted = Post(r);
    if (!posted.Failure.empty()) {
        // A refresh has no browser to tell, so its transport failure is thrown; a timer refresh
        // reports it through Tick as TimerException.
        if (r.Refresh) throw std::runtime_error(posted.Failure);
        return Failed(r, posted.Failure);
    }
    if (posted.Status >= 400) return Refused(r, posted.Status, posted.Body);
    return Answered(r, posted.Status, posted.Body);
}

TvynHTTPComponentClient_OAuth2::TPosted TvynHTTPComponentClient_OAuth2::Post(const TTokenRequest& r) {
    TvynIdHTTP http;
    // Each request gets a new HTTP client with the configured TLS options; the answer size and
    // read time are bounded by the constants above.
    http.TLSOptions.Assign(FHTTPClientOptions.TLSOptions);
    http.Request.Accept = "application/json";
    http.Request.ContentType = "application/x-www-form-urlencoded";
    http.MaxResponseSize = kMaxTokenAnswer;
    http.ReadTimeout = kTokenRequestTimeoutMs;
    TTokenLog log(FHTTPClientOptions.LogOptions.FileName, r.Secrets);
    TPosted posted;
    try {
        // The scheme check runs inside the try, so a plain http token URL becomes a masked Failure
        // and not an exception.
        if (!StartsWithNoCase(r.URL, "https://")) throw std::runtime_error("Token URL must begin with https://.");
        if (const std::string basic = BasicAuthorization(FOAuth2Options); !basic.empty())
            http.Request.CustomHeaders.Add("Authorization: " + basic);
        const std::string body = FormEncode(r.Parameters);
        log.Sent(r.URL, http.Request, body);
        TvynIdHTTP::TCancelScope cancellable(http);
        {
            // The destroying check and the registration share the lock the destructor takes to
            // cancel FRequests, so a request either sees the destroying flag and fails, or is
            // registered before the destructor cancels.
            std::lock_guard lock(FMutex);
            if (IsDestroying()) throw std::runtime_error("The OAuth2 client is being destroyed.");
            FRequests.insert(&http);  // the destructor cancels what is under way
        }
        // Unregisters on every way out of the try, so the destructor never cancels a client that
        // has already been destroyed.
        TAtExit unregister{[&] {
            std::lock_guard lock(FMutex);
            FRequests.erase(&http);
        }};
        posted.Body = http.Post(r.URL, body);
        posted.Status = http.ResponseCode();
    } catch (const EIdHTTPProtocolException& e) {
        // An HTTP error status arrives as this exception and keeps its status and body for
        // Refused. Status 0 means no answer came at all, which is treated as a transport failure.
        posted.Status = e.ErrorCode();
        posted.Body = e.ErrorMessage();
        if (e.ErrorCode() == 0) posted.Failure = r.Masked(e.what());
    } catch (const std::exception& e) {
        posted.Failure = r.Masked(e.what());
    }
    log.Received(posted.Status, posted.Body, posted.Failure);
    return posted;
}

// The endpoint's answer with a success status; a token answer comes with 200 (RFC 6749, 5.1).
TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::Answered(const TTokenRequest& r, int status,
                                                                                 const std::string& body) {
    // Other success statuses, such as 201 or 204, count as errors, because only 200 carries a
    // token answer.
    if (status == 200) {
        DoTokenAnswer(r, body);
        return {status, kSuccessText};
    }
    // The body stays out of the description: it may hold a token.
    DoTokenError(r, "invalid_request", "The token endpoint answered with status " + std::to_string(status) + ".", {},
                 body);
    return {status, {}};
}

// An error status: 400 carries an OAuth2 error answer (RFC 6749, 5.2).
TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::Refused(const TTokenRequest& r, int status,
                                                                                const std::string& body) {
    // For 400 the JSON error member replaces "invalid_request" when present, and
    // error_description, even if empty, replaces the raw body. For other statuses the body itself
    // is the description, masked and capped in DoTokenError.
    std::string error = "invalid_request", description = body, errorURI;
    if (status == 400) {
        TvynJSON answer;
        answer.Read(body);
        if (const std::string named = JsonText(answer, "error"); !named.empty()) error = named;
        description = JsonText(answer, "error_description");
        errorURI = JsonText(answer, "error_uri");
    }
    DoTokenError(r, error, description, errorURI, body);
    // The browser sees the status and the masked body; Serve sends it as plain text.
    return {status, r.Masked(body)};
}

// No answer at all: the browser learns why with a 500.
TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::Failed(const TTokenRequest& r,
                                                                               const std::string& message) {
    // The message comes already masked from Post; the browser gets it with a 500.
    DoTokenError(r, "invalid_request", message, {}, {});
    return {500, message};
}

void TvynHTTPComponentClient_OAuth2::DoTokenError(const TTokenRequest& r, const std::string& error,
                                                  const std::string& description, const std::string& errorURI,
                                                  const std::string& rawParams) {
    // The error and its URI are only capped; the description is also masked, since it may repeat
    // the request's secrets.
    const std::string e = Capped(error), d = r.Masked(description), u = Capped(errorURI);
    const TvynOAuth2ErrorTokenEvent& event = r.Refresh ? OnErrorRefreshToken : OnErrorAccessToken;
    // The grant-specific event runs first, then the general token-error path; rawParams goes to
    // both unchanged.
    if (event) event(*this, e, d, u, rawParams);
    DoAuthTokenError(e, d, rawParams);
}

void TvynHTTPComponentClient_OAuth2::DoTokenAnswer(const TTokenRequest& r, const std::string& body) {
    TvynJSON answer;
    answer.Read(body);
    const std::string accessToken = JsonText(answer, "access_token"), tokenType = JsonText(answer, "token_type"),
                      expiresIn = JsonText(answer, "expires_in"), refreshToken = JsonText(answer, "refresh_token"),
                      scope = JsonText(answer, "scope");
    // Owners put the token into a header line: an owner left without one would wait in vain.
    if (accessToken.empty()) return DoTokenError(r, "invalid_request", "The token answer holds no access_token.", {}, body);
    // A CR or LF in either value could add header lines once owners build an Authorization header
    // from them.
    if (HasControl(accessToken) || HasControl(tokenType))
        return DoTokenError(r, "invalid_request",
                            "The token answer holds CR, LF or another control character in access_token or "
                            "token_type; it was refused.",
                            {}, body);
    if (!r.Refresh) {
        // A new code or client-credentials grant drops the old refresh token, so an answer without
        // refresh_token leaves none behind; a refresh keeps it unless its answer brings another.
        std::lock_guard lock(FMutex);
        FRefreshToken.clear();
    }
    bool handled = false;
    const TvynOAuth2AfterTokenEvent& after = r.Refresh ? OnAfterRefreshToken : OnAfterAccessToken;
    if (after) after(*this, accessToken, tokenType, expiresIn, refreshToken, scope, body, handled);
    // An after-event that sets handled keeps the token for itself: no refresh is armed and
    // CurrentToken keeps its old value.
    if (handled) return;
    KeepToken(r, refreshToken, expiresIn);  // first, so that a Stop from OnAuthToken holds
    {
        std::lock_guard lock(FMutex);
        FCurrent = {tokenType, accessToken};
        const auto lifetime = ParseInt(expiresIn);
        // expires_in 3600 makes the token lapse an hour from now; a missing, non-numeric or
        // non-positive value means it never lapses.
        FCurrentLapses = lifetime && *lifetime > 0
                             ? std::chrono::steady_clock::now() + std::chrono::seconds(*lifetime)
                             : std::chrono::steady_clock::time_point::max();
    }
    DoAuthToken(tokenType, accessToken, body);
}

std::pair<std::string, std::string> TvynHTTPComponentClient_OAuth2::CurrentToken() const {
    std::lock_guard lock(FMutex);
    // Once the lifetime has passed, an empty type and token are returned instead of a stale pair.
    if (std::chrono::steady_clock::now() >= FCurrentLapses) return {};
    return FCurrent;
}

// The refresh runs halfway through the token's life, so a fresh token is there before the old
// one expires.
void TvynHTTPComponentClient_OAuth2::KeepToken(const TTokenRequest& r, const std::string& refreshToken,
                                               const std::string& expiresIn) {
    // A refresh answer without refresh_token keeps the stored one, and an unparsable expires_in
    // keeps the last FExpiresIn. With expires_in 3600 the refresh is armed after 1800 seconds;
    // with 1 it rounds down to 0, which ArmRefresh treats as disarm.
    int seconds = 0;
    {
        std::lock_guard lock(FMutex);
        if (!r.Refresh || !refreshToken.empty()) FRefreshToken = refreshToken;
        if (const auto value = ParseInt(expiresIn)) FExpiresIn = *value;
        if (!FRefreshToken.empty() && r.Stops == FStops) seconds = FExpiresIn / 2;
    }
    ArmRefresh(seconds);
}

// ---- component -------------------------------------------------------------------------------

TvynHTTPComponentClient_OAuth2::TvynHTTPComponentClient_OAuth2() : OpenBrowser(OpenWithXdgOpen) {}

// The order matters: the destroying flag first stops new requests from registering, Stop clears
// the timers and the listener, cancelling in-flight requests lets a blocked Post return, and only
// then are the clock and listener threads joined.
TvynHTTPComponentClient_OAuth2::~TvynHTTPComponentClient_OAuth2() {
    BeginDestroying();
    Stop();
    {
        std::lock_guard lock(FMutex);
        FClockQuit = true;
        for (TvynIdHTTP* http : FRequests) http->Cancel();  // does not block
    }
    FClockWake.notify_all();
    if (FClock.joinable()) FClock.join();
    JoinStoppedListeners();
}

std::string TvynHTTPComponentClient_OAuth2::RedirectURI() const {
    const TvynHTTPOAuthLocalServer_Options& o = FLocalServerOptions;
    if (!o.RedirectURL.empty()) return o.RedirectURL;
    return (o.SSL ? "https://" : "http://") + HostAndPort(o.IP, ListenerPort(o));
}

std::string TvynHTTPComponentClient_OAuth2::RefreshToken() const {
    std::lock_guard lock(FMutex);
    return FRefreshToken;
}

int TvynHTTPComponentClient_OAuth2::ExpiresIn() const {
    std::lock_guard lock(FMutex);
    return FExpiresIn;
}

int TvynHTTPComponentClient_OAuth2::RefreshTimerInterval() const {
    std::lock_guard lock(FMutex);
    return FRefreshInterval;
}

// Start throws on bad settings; once a client-credentials request is sent, its outcome is reported
// through the events and Send's result is not used.
void TvynHTTPComponentClient_OAuth2::Start() {
    {
        std::lock_guard lock(FMutex);
        FRefreshToken.clear();
    }
    if (FOAuth2Options.GrantType == auth2Code) return Authorize();
    const std::string& tokenURL = FAuthorizationServerOptions.TokenURL;
    if (tokenURL.empty()) throw std::runtime_error("Token URL must not be empty.");
    if (!StartsWithNoCase(tokenURL, "https://")) throw std::runtime_error("Token URL must begin with https://.");
    TTokenRequest r = NewTokenRequest(false, {{"grant_type", "client_credentials"}}, true, RedirectURI());
    Send(r);
}

void TvynHTTPComponentClient_OAuth2::Stop() {
    {
        std::lock_guard lock(FMutex);
        // Bumping the count keeps a request still under way from arming a refresh when its answer
        // arrives.
        ++FStops;
        FPending.reset();
        FListenerCloseAt.reset();
        FRefreshAt.reset();
        FRefreshInterval = 0;
    }
    // Wakes the clock so it recomputes its deadline with the timers now cleared.
    FClockWake.notify_all();
    StopListener();
}

void TvynHTTPComponentClient_OAuth2::Refresh(const std::string& refreshToken) {
    {
        std::lock_guard lock(FMutex);
        // Stored first, so KeepToken keeps this token when the answer carries no new
        // refresh_token.
        FRefreshToken = refreshToken;
    }
    TTokenRequest r = NewTokenRequest(true, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, true, {});
    Send(r);
}

// ---- authorization code ----------------------------------------------------------------------

void TvynHTTPComponentClient_OAuth2::Authorize() {
    // The settings are checked and the listener bound before the URL is built, so a bad setting or
    // a busy port throws before any browser opens.
    const TvynHTTPOAuthAuthorizationServer_Options& a = FAuthorizationServerOptions;
    if (a.AuthURL.empty()) throw std::runtime_error("Authentication URL must not be empty.");
    if (a.TokenURL.empty()) throw std::runtime_error("Token URL must not be empty.");
    if (FOAuth2Options.ClientId.empty()) throw std::runtime_error("Client ID must not be empty.");
    if (!StartsWithNoCase(a.TokenURL, "https://")) throw std::runtime_error("Token URL must begin with https://.");
    StartListener();
    try {
        FOAuth2Options.SetState({});
        const TPendingAuthorization pending{FOAuth2Options.State(), NewCodeVerifier(), RedirectURI()};
        std::string url = AuthorizationURL(pending);
        {
            std::lock_guard lock(FMutex);
            FPending = pending;
            if (const int limit = FLocalServerOptions.TimeoutSeconds; limit > 0) {
                FListenerCloseAt = TClock::now() + std::chrono::seconds(limit);
                StartClock();
            }
        }
        // Notified after the lock is released, so the clock takes the new listener deadline into
        // account.
        FClockWake.notify_all();
        bool handled = false;
        // An event that sets handled opens the URL itself, or passes it on, in place of the
        // browser.
        if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(*this, url, handled);
        if (!handled) OpenAuthorizationPage(url);
    } catch (...) {
        {
            // Any failure, the browser's included, withdraws the pending authorization and closes
            // the listener before rethrowing, so no stale state can match a later redirect.
            std::lock_guard lock(FMutex);
            FPending.reset();
            FListenerCloseAt.reset();
        }
        StopListener();
        throw;
    }
}

std::string TvynHTTPComponentClient_OAuth2::AuthorizationURL(const TPendingAuthorization& pending) {
    const std::string& authURL = FAuthorizationServerOptions.AuthURL;
    TvynStringList query;
    query.Add("response_type=code");
    query.Add("client_id=" + FOAuth2Options.ClientId);
    query.Add("redirect_uri=" + pending.RedirectURI);
    if (const std::string scope = ScopeText(FAuthorizationServerOptions.Scope); !scope.empty()) query.Add("scope=" + scope);
    query.Add("state=" + pending.State);
    query.Add("code_challenge=" + CodeChallenge(pending.CodeVerifier));
    query.Add("code_challenge_method=S256");
    // Every value is form-encoded, and the query joins AuthURL with '&' when the URL already has a
    // query, with '?' otherwise.
    return authURL + (authURL.find('?') == std::string::npos ? "?" : "&") + FormEncode(query);
}

void TvynHTTPComponentClient_OAuth2::OpenAuthorizationPage(const std::string& url) {
    // xdg-open would hand another scheme (file:, a custom one) to its handler and read a
    // leading "-" as an option.
    if (!OpenBrowser || !(StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "http://")))
        throw std::runtime_error(kBrowserFailure);
    try {
        // Any exception from the opener becomes the single browser-failure text; its own message
        // is dropped.
        OpenBrowser(url);
    } catch (const std::exception&) {
        throw std::runtime_error(kBrowserFailure);
    }
}

void TvynHTTPComponentClient_OAuth2::StartListener() {
    {
        std::lock_guard lock(FMutex);
        // A listener that is already running is kept, so a second Authorize reuses the bound port.
        if (FListener) return;
    }
    // Joins listeners stopped earlier before a new one binds, possibly to the same port.
    JoinStoppedListeners();
    const TvynHTTPOAuthLocalServer_Options& o = FLocalServerOptions;
    if (!IsLoopback(o.IP))
        throw std::runtime_error("The local listener's IP must be a loopback address (127.x.x.x or ::1), not \"" +
                                 Capped(o.IP) + "\".");
    // Built outside the lock: the constructor waits for the serving thread, and a handler on that
    // thread takes FMutex.
    auto listener = std::make_unique<TListener>(
        o, [this](const std::string& path, const TParams& params) { return HandleRedirect(path, params); });
    std::lock_guard lock(FMutex);
    FListener = std::move(listener);
}

void TvynHTTPComponentClient_OAuth2::StopListener() {
    std::lock_guard lock(FMutex);
    if (!FListener) return;
    FListener->RequestStop();  // does not block
    // Kept until JoinStoppedListeners runs, because this may run on the listener's own thread,
    // which cannot join itself.
    FStoppedListeners.push_back(std::move(FListener));
}

void TvynHTTPComponentClient_OAuth2::JoinStoppedListeners() {
    if (tOnListenerThread) return;  // its own listener would wait for it: joined later
    // The vector is moved out under the lock; at the end of the scope its destruction runs each
    // TListener destructor, which joins that listener's thread without holding FMutex.
    std::vector<std::unique_ptr<TListener>> stopped;
    {
        std::lock_guard lock(FMutex);
        stopped.swap(FStoppedListeners);
    }
}

// Every redirect but the favicon's ends the authorization, right or wrong: the listener closes
// after answering it, and a second redirect finds nothing to match.
TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::HandleRedirect(const std::string& path,
                                                                                      const TParams& params) {
    // Browsers fetch a favicon on their own; it gets a 404 and leaves the pending authorization
    // waiting.
    if (path == "/favicon.ico") return {404, {}};
    const TRedirect r = ReadRedirect(params);
    std::optional<TPendingAuthorization> pending;
    {
        std::lock_guard lock(FMutex);
        // Taking the pending value out under the lock lets only one redirect consume it; a later
        // one finds none and is treated as a state mismatch.
        pending = std::exchange(FPending, std::nullopt);
        FListenerCloseAt.reset();
    }
    StopListener();
    // The state check comes before the error check, so an error redirect with a wrong or missing
    // state is reported as a mismatch and answered with a 500.
    if (!pending || !SameState(pending->State, r.State)) {
        const std::string description = Capped("State Value " + r.State + " is different from request " +
                                               (pending ? pending->State : std::string()));
        if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(*this, r.Error, description, r.ErrorURI, r.State, r.RawParams);
        DoAuthTokenError(r.Error, description, r.RawParams);
        return {500, {}};
    }
    if (!r.Error.empty()) {
        if (OnErrorAuthorizeCode)
            OnErrorAuthorizeCode(*this, r.Error, r.ErrorDescription, r.ErrorURI, r.State, r.RawParams);
        DoAuthTokenError(r.Error, r.ErrorDescription, r.RawParams);
        // An error redirect with the right state answers the browser with an empty 200.
        return {};
    }
    bool handled = false;
    // An event that sets handled exchanges the code itself; the browser then gets an empty 200.
    if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(*this, r.Code, r.State, r.Scope, r.RawParams, handled);
    TAnswer answer = handled ? TAnswer{} : ExchangeCode(r.Code, *pending);
    if (OnHTTPResponse) OnHTTPResponse(*this, answer.Status, answer.Text);
    return answer;
}

TvynHTTPComponentClient_OAuth2::TAnswer TvynHTTPComponentClient_OAuth2::ExchangeCode(
    const std::string& code, const TPendingAuthorization& pending) {
    // The code exchange repeats the same redirect_uri as the authorization request and proves it
    // with the PKCE verifier; no scope is sent.
    TTokenRequest r = NewTokenRequest(
        false, {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", pending.CodeVerifier}}, false,
        pending.RedirectURI);
    return Send(r);
}

void TvynHTTPComponentClient_OAuth2::ListenerTimedOut() {
    bool waiting = false;
    {
        std::lock_guard lock(FMutex);
        // A redirect may have taken the pending authorization just before the deadline; then the
        // listener is still closed but no timeout is reported.
        waiting = FPending.has_value();
        FPending.reset();
    }
    StopListener();
    if (waiting)
        DoAuthTokenError("Timeout",
                         "No authorization code came within " + std::to_string(FLocalServerOptions.TimeoutSeconds) +
                             " seconds; the local listener was closed.",
                         {});
}

// ---- clock: the refresh and the listener's time limit ----------------------------------------

void TvynHTTPComponentClient_OAuth2::ArmRefresh(int seconds) {
    {
        std::lock_guard lock(FMutex);
        // Intervals from 1 to kMaxTimerSeconds arm the refresh; 0, negatives and longer intervals
        // disarm it and report an interval of 0.
        const bool arm = seconds > 0 && seconds <= kMaxTimerSeconds;
        FRefreshInterval = arm ? seconds : 0;
        FRefreshAt.reset();
        if (arm) {
            FRefreshAt = TClock::now() + std::chrono::seconds(seconds);
            StartClock();
        }
    }
    FClockWake.notify_all();
}

// Under FMutex.
void TvynHTTPComponentClient_OAuth2::StartClock() {
    // Starts the clock thread once, and never after the destructor has set FClockQuit.
    if (!FClock.joinable() && !FClockQuit) FClock = std::thread([this] { RunClock(); });
}

void TvynHTTPComponentClient_OAuth2::RunClock() {
    // The loop holds FMutex except around the callbacks and while waiting. Both callbacks lock
    // FMutex themselves, so they run with it released.
    std::unique_lock lock(FMutex);
    while (!FClockQuit) {
        const auto now = TClock::now();
        // A due refresh comes before a due listener timeout; each deadline is cleared before its
        // callback runs, so it fires once.
        if (FRefreshAt && *FRefreshAt <= now) {
            FRefreshAt.reset();
            FRefreshInterval = 0;
            const std::string refreshToken = FRefreshToken;
            lock.unlock();
            Tick(refreshToken);
            lock.lock();
        } else if (FListenerCloseAt && *FListenerCloseAt <= now) {
            FListenerCloseAt.reset();
            lock.unlock();
            ListenerTimedOut();
            lock.lock();
        } else {
            const auto due = std::min(FRefreshAt.value_or(TClock::time_point::max()),
                                      FListenerCloseAt.value_or(TClock::time_point::max()));
            // With nothing armed the clock sleeps until notified; ArmRefresh, Authorize, Stop and
            // the destructor notify after changing a deadline.
            if (due == TClock::time_point::max())
                FClockWake.wait(lock);
            else
                FClockWake.wait_until(lock, due);
        }
    }
}

void TvynHTTPComponentClient_OAuth2::Tick(const std::string& refreshToken) {
    // Stop or a grant without a refresh token may have emptied it since the refresh was armed;
    // then nothing is sent.
    if (refreshToken.empty()) return;
    try {
        Refresh(refreshToken);
    } catch (const std::exception& e) {
        // Refresh throws on transport failures and on exceptions from events; on the clock thread
        // they are reported as a token error and the clock keeps running.
        DoAuthTokenError("TimerException", e.what(), {});
    }
}

}  // namespace vyn
