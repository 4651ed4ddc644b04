/*
 * Opens a client TCP connection: it resolves the name, optionally binds a local address, and
 * connects without blocking under one deadline. It can go through an HTTP CONNECT, SOCKS4/4A or
 * SOCKS5 proxy, then optionally run TLS, either with OpenSSL on the descriptor or through the
 * session object that TLS.Session returns. Fill moves received (decrypted) bytes into FInput,
 * which ReadInput and ReadInputAppend consume by advancing FInputPos. FInputMutex guards the
 * input, FIoMutex guards OpenSSL or session state, and FWriteMutex serializes writers, so one
 * thread can read while another writes. Disconnect marks the socket aborted and shuts it down, and
 * Close frees the TLS state and the descriptor.
 */
#include "platform/vynPlatform_TCP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/vynPlatform_Base64.h"

namespace vyn {

namespace {

using Clock = std::chrono::steady_clock;

// A fixed end point taken at construction, shared by every wait of one operation so that all the
// steps together stay within one budget.
class Deadline {
public:
    explicit Deadline(int ms) : FEnd(Clock::now() + std::chrono::milliseconds(ms)) {}
    // Clamps to 0 once the end has passed, so poll returns at once instead of receiving a negative
    // value, which would make it wait without limit.
    int RemainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FEnd - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    Clock::time_point FEnd;
};

// Builds the string straight from strerror_r's return value, which relies on the GNU variant
// returning a char pointer (into buf or a static text); the text is copied before buf goes out of
// scope.
std::string ErrnoText(int e) {
    char buf[256];
    return strerror_r(e, buf, sizeof buf);
}

// These errno values mean the peer reset or aborted the connection; they set TvynSocketError's
// ConnectionLost so the caller treats the connection as gone.
bool LostConnection(int e) { return e == ECONNRESET || e == EPIPE || e == ECONNABORTED || e == ENETRESET; }

// Every failure in this file ends as a TvynSocketError; `lost` is false unless the caller says the
// connection itself is gone.
[[noreturn]] void Fail(const std::string& message, bool lost = false) {
    throw TvynSocketError(message, lost);
}

// Drains OpenSSL's per-thread error queue and joins the entries with "; ", giving an empty string
// when nothing is queued; the queue is empty afterwards, so a second call returns nothing.
std::string OpenSslErrors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

bool IsIPLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Brackets any host that holds a colon so the port stays separable: ("::1", 443) gives
// "[::1]:443", and ("a.org", 80) gives "a.org:80".
std::string HostPort(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Waits for `events` on the socket; false on time-out. A socket shut down by Disconnect
// reports ready, and the next call on it fails.
bool WaitFd(int fd, short events, int timeoutMs) {
    // Only revents is filled in by poll; the loop restarts the same wait when a signal interrupts
    // it.
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0) return r > 0;
        // Any poll error other than an interruption counts as ready, so the following send or recv
        // reports the real errno instead of a false time-out.
        if (errno != EINTR) return true;
    }
}

// Used only while negotiating with a proxy. Partial sends continue from the offset, MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE, and EAGAIN waits for writability within the shared
// deadline.
void SendAll(int fd, std::string_view data, const Deadline& deadline, const char* what) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFd(fd, POLLOUT, deadline.RemainingMs())) Fail(std::string(what) + ": timed out");
        } else {
            Fail(std::string(what) + ": " + ErrnoText(errno));
        }
    }
}

// Reads exactly `n` bytes.
std::string RecvExact(int fd, std::size_t n, const Deadline& deadline, const char* what) {
    // Asks for no more than the missing count, so no byte past the proxy's reply is consumed;
    // those bytes belong to the tunnelled stream.
    std::string out;
    while (out.size() < n) {
        char buf[512];
        // With n = 10 and 4 bytes already read, at most 6 are requested, even though buf holds
        // 512.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r > 0) {
            out.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0) {
            Fail(std::string(what) + ": the proxy closed the connection");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitFd(fd, POLLIN, deadline.RemainingMs())) Fail(std::string(what) + ": timed out");
        } else {
            Fail(std::string(what) + ": " + ErrnoText(errno));
        }
    }
    return out;
}

void SetOption(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
    if (::setsockopt(fd, level, name, value, size) != 0)
        Fail(std::string("Could not set ") + what + ": " + ErrnoText(errno));
}

// Applied after the connection is up. The keep-alive times are converted from milliseconds to
// whole seconds with a floor of 1: 1500 ms gives 1 s, and 500 ms also gives 1 s.
void ApplySocketOptions(int fd, const TvynTCPParams& p) {
    if (!p.UseNagle) {
        const int one = 1;
        SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, "TCP_NODELAY");
    }
    if (p.LingerState >= 0) {
        // Lingering is switched on with LingerState seconds; a negative value leaves the system
        // default.
        const linger l{1, p.LingerState};
        SetOption(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l, "SO_LINGER");
    }
    if (p.KeepAlive) {
        const int one = 1;
        const int idle = std::max(1, p.KeepAliveTimeMs / 1000);
        const int interval = std::max(1, p.KeepAliveIntervalMs / 1000);
        SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, "SO_KEEPALIVE");
        SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "TCP_KEEPIDLE");
        SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval, "TCP_KEEPINTVL");
    }
}

// The BoundPortMin..BoundPortMax range takes precedence over BoundPort when Min > 0 and Max >=
// Min. The local address family follows the target address, so a BoundIP of the other family
// fails.
void Bind(int fd, const addrinfo& target, const TvynTCPParams& p) {
    int first = p.BoundPort, last = p.BoundPort;
    if (p.BoundPortMin > 0 && p.BoundPortMax >= p.BoundPortMin) {
        first = p.BoundPortMin;
        last = p.BoundPortMax;
    }
    // With no local IP and port 0, nothing is bound and the kernel picks both when connect runs.
    if (p.BoundIP.empty() && first == 0) return;
    sockaddr_storage local{};
    socklen_t size = 0;
    if (target.ai_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        if (!p.BoundIP.empty() && inet_pton(AF_INET6, p.BoundIP.c_str(), &a->sin6_addr) != 1) {
            Fail("Invalid local IPv6 address " + p.BoundIP);
        }
        size = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!p.BoundIP.empty() && inet_pton(AF_INET, p.BoundIP.c_str(), &a->sin_addr) != 1) {
            Fail("Invalid local IPv4 address " + p.BoundIP);
        }
        size = sizeof(sockaddr_in);
    }
    int lastError = 0;
    // Ports are tried in order and the first one that binds wins; with Min 5000 and Max 5002,
    // 5000, 5001 and 5002 are tried, and only the last errno is reported.
    for (int port = first; port <= last; ++port) {
        if (target.ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(static_cast<std::uint16_t>(port));
        } else {
            reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(static_cast<std::uint16_t>(port));
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), size) == 0) return;
        lastError = errno;
    }
    Fail("Could not bind socket to " + (p.BoundIP.empty() ? std::string("*") : p.BoundIP) + " port " +
         std::to_string(first) + (last != first ? "-" + std::to_string(last) : "") + ": " +
         ErrnoText(lastError));
}

// Fills *port only for IPv4 and IPv6; any other family gives an empty text and leaves *port as the
// caller set it.
std::string AddressText(const sockaddr_storage& a, int* port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        *port = ntohs(v6->sin6_port);
    } else if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        *port = ntohs(v4->sin_port);
    }
    return buf;
}

// ---- proxies ------------------------------------------------------------------------------------

void HttpConnect(int fd, const TvynTCPParams& p, const Deadline& deadline, TBytes& early) {
    // The target goes into both the request line and the Host header, in HostPort form, so IPv6
    // targets are bracketed.
    const std::string target = HostPort(p.Host, p.Port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!p.Proxy.Username.empty()) {
        // Basic authentication is the base64 of "user:password"; the header is sent only when a
        // user name is set.
        const std::string credentials = p.Proxy.Username + ":" + p.Proxy.Password;
        request +=
            "Proxy-Authorization: Basic " +
            Base64Encode({reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()}) +
            "\r\n";
    }
    request += "\r\n";
    SendAll(fd, request, deadline, "HTTP proxy");
    std::string response;
    std::size_t end;
    while ((end = response.find("\r\n\r\n")) == std::string::npos) {
        // The size is checked before each read, so the headers can reach about 16384 plus one
        // 1024-byte read before this fails.
        if (response.size() > 16384) Fail("HTTP proxy: response headers too long");
        char buf[1024];
        // Reads whole chunks, so bytes after the blank line can arrive in the same read; they are
        // handed back through `early`.
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            response.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0) {
            Fail("HTTP proxy closed the connection before answering");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitFd(fd, POLLIN, deadline.RemainingMs())) Fail("HTTP proxy: timed out");
        } else {
            Fail("HTTP proxy: " + ErrnoText(errno));
        }
    }
    const std::string status = response.substr(0, response.find("\r\n"));
    const std::size_t space = status.find(' ');
    // Requires the status line to start with "HTTP/" and to have "200" right after the first
    // space: "HTTP/1.1 200 Connection established" passes, and "HTTP/1.1 407 ..." fails with the
    // line quoted.
    if (status.rfind("HTTP/", 0) != 0 || space == std::string::npos ||
        status.compare(space + 1, 3, "200") != 0) {
        Fail("HTTP proxy refused the tunnel to " + target + ": " + status);
    }
    // Keeps whatever followed "\r\n\r\n" (end + 4), because those bytes were already taken from
    // the socket.
    early.assign(response.begin() + static_cast<std::ptrdiff_t>(end + 4), response.end());
}

void Socks4(int fd, const TvynTCPParams& p, bool remoteDns, const Deadline& deadline) {
    // Version 4, command 1 and then the port, high byte first.
    std::string request{4, 1, static_cast<char>(p.Port >> 8), static_cast<char>(p.Port & 0xFF)};
    if (remoteDns) {
        request += std::string{0, 0, 0, 1};
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(p.Host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            Fail("SOCKS4 proxy: could not resolve " + p.Host + " to an IPv4 address");
        }
        // Uses the first IPv4 result; s_addr is already in network order, so its four bytes are
        // copied as they are.
        const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        request.append(reinterpret_cast<const char*>(&a->sin_addr.s_addr), 4);
        ::freeaddrinfo(found);
    }
    // The user id is NUL-terminated, and an empty user name sends just the NUL.
    request += p.Proxy.Username;
    request += '\0';
    if (remoteDns) {
        request += p.Host;
        request += '\0';
    }
    SendAll(fd, request, deadline, "SOCKS4 proxy");
    // The reply is always 8 bytes, and only byte 1 is checked: anything but 0x5A fails, with the
    // code shown in hex.
    const std::string reply = RecvExact(fd, 8, deadline, "SOCKS4 proxy");
    if (static_cast<unsigned char>(reply[1]) != 0x5A) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(reply[1]));
        Fail("SOCKS4 proxy refused the connection to " + HostPort(p.Host, p.Port) + " (code " + code + ")");
    }
}

const char* Socks5ReplyText(int code) {
    static constexpr const char* kTexts[] = {"succeeded",
                                             "general SOCKS server failure",
                                             "connection not allowed by ruleset",
                                             "network unreachable",
                                             "host unreachable",
                                             "connection refused",
                                             "TTL expired",
                                             "command not supported",
                                             "address type not supported"};
    // Indexes the texts by reply code, so code 5 gives "connection refused"; codes outside 0..8
    // give "unknown error".
    return code >= 0 && code < 9 ? kTexts[code] : "unknown error";
}

void Socks5(int fd, const TvynTCPParams& p, const Deadline& deadline) {
    const bool auth = !p.Proxy.Username.empty();
    // Offers exactly one method, 2 (user name and password) when a user name is set and 0
    // otherwise, so the proxy must choose that one.
    SendAll(fd, std::string{5, 1, static_cast<char>(auth ? 2 : 0)}, deadline, "SOCKS5 proxy");
    const std::string method = RecvExact(fd, 2, deadline, "SOCKS5 proxy");
    if (method[0] != 5 || static_cast<unsigned char>(method[1]) != (auth ? 2 : 0)) {
        Fail(auth ? "SOCKS5 proxy does not accept user name and password authentication"
                  : "SOCKS5 proxy requires authentication");
    }
    if (auth) {
        // Each field carries a single length byte, hence the 255-byte limit.
        if (p.Proxy.Username.size() > 255 || p.Proxy.Password.size() > 255)
            Fail("SOCKS5 proxy: credentials too long");
        // Sub-negotiation version 1, then the user name and the password, each preceded by its
        // length.
        std::string sub{1, static_cast<char>(p.Proxy.Username.size())};
        sub += p.Proxy.Username;
        sub += static_cast<char>(p.Proxy.Password.size());
        sub += p.Proxy.Password;
        SendAll(fd, sub, deadline, "SOCKS5 proxy");
        if (RecvExact(fd, 2, deadline, "SOCKS5 proxy")[1] != 0)
            Fail("SOCKS5 proxy rejected the user name or password");
    }
    // Version 5, command 1 (connect) and a reserved 0. The address type follows: 1 with 4 bytes
    // for IPv4, 4 with 16 bytes for IPv6, or 3 with a length byte and the name, so a name is
    // resolved by the proxy.
    std::string request{5, 1, 0};
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, p.Host.c_str(), &a4) == 1) {
        request += '\1';
        request.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (inet_pton(AF_INET6, p.Host.c_str(), &a6) == 1) {
        request += '\4';
        request.append(reinterpret_cast<const char*>(&a6), 16);
    } else {
        if (p.Host.size() > 255) Fail("SOCKS5 proxy: host name too long");
        request += '\3';
        request += static_cast<char>(p.Host.size());
        request += p.Host;
    }
    request += static_cast<char>(p.Port >> 8);
    request += static_cast<char>(p.Port & 0xFF);
    SendAll(fd, request, deadline, "SOCKS5 proxy");
    const std::string head = RecvExact(fd, 4, deadline, "SOCKS5 proxy");
    if (head[1] != 0) {
        Fail("SOCKS5 proxy could not connect to " + HostPort(p.Host, p.Port) + ": " +
             Socks5ReplyText(static_cast<unsigned char>(head[1])));
    }
    // The reply's bound address and port are read and thrown away so that the stream starts at the
    // server's first byte. A domain of length 11, for example, makes rest 13.
    std::size_t rest = 2;  // the bound port
    switch (head[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    // For a domain, one more byte is read first: the length of the name that follows.
    case 3: rest += static_cast<unsigned char>(RecvExact(fd, 1, deadline, "SOCKS5 proxy")[0]); break;
    default: Fail("SOCKS5 proxy: malformed reply");
    }
    RecvExact(fd, rest, deadline, "SOCKS5 proxy");
}

}  // namespace

// ---- TLS ----------------------------------------------------------------------------------------

struct TvynTCPSocket::Tls {
    // Members are destroyed in reverse order, so Ssl is freed before the Ctx it was made from.
    struct CtxFree {
        void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
    };
    struct SslFree {
        void operator()(SSL* p) const noexcept { SSL_free(p); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> Ctx;
    std::unique_ptr<SSL, SslFree> Ssl;
    std::string Password;
    std::string Alpn;

    // Supplies the pass phrase for encrypted PEM keys; `user` is this Tls, set as the user data in
    // Connect. The phrase is cut to the buffer size, and the number of bytes copied is returned.
    static int PasswordCallback(char* buf, int size, int, void* user) {
        const auto* self = static_cast<const Tls*>(user);
        const int n = std::min<int>(size, static_cast<int>(self->Password.size()));
        std::memcpy(buf, self->Password.data(), static_cast<std::size_t>(n));
        return n;
    }

};

namespace {

// The caller's verdict on each certificate: a copy owned by the context, freed with it, so that
// no handshake (a renegotiation on a kept connection included) can reach a caller's freed object.
void FreeVerify(void*, void* verify, CRYPTO_EX_DATA*, int, long, void*) {
    // Called by OpenSSL's ex-data cleanup when the SSL_CTX is freed.
    delete static_cast<TvynTLSVerifyPeer*>(verify);
}

// Allocates one slot per process, with FreeVerify registered as the free function so that the
// stored copy dies with its context; the function-local static initializes once, even across
// threads.
int CtxVerifyIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeVerify);
    return index;
}

int VerifyCallback(int preverified, X509_STORE_CTX* store) {
    // Walks from the verification store back to its SSL and then to the SSL_CTX that holds the
    // caller's function.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* verify =
        ssl ? static_cast<const TvynTLSVerifyPeer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxVerifyIndex()))
            : nullptr;
    // Without a function (or with an empty one), OpenSSL's own verdict stands.
    if (!verify || !*verify) return preverified;
    char subject[512] = {};
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    // The caller decides from OpenSSL's verdict, the depth in the chain, the error code and the
    // subject in one-line form, cut to 511 characters; returning false makes the handshake fail.
    return (*verify)(preverified == 1, X509_STORE_CTX_get_error_depth(store), X509_STORE_CTX_get_error(store),
                     subject)
               ? 1
               : 0;
}

// tlsvAny maps to 0, which OpenSSL's version setters read as no limit.
int ProtocolVersion(TvynTLSVersion v) {
    switch (v) {
    case tlsv1_0: return TLS1_VERSION;
    case tlsv1_1: return TLS1_1_VERSION;
    case tlsv1_2: return TLS1_2_VERSION;
    case tlsv1_3: return TLS1_3_VERSION;
    case tlsvAny: break;
    }
    return 0;
}

}  // namespace

// Returns an error text, or an empty string on success, instead of throwing, so callers outside
// this class can use it too.
std::string ConfigureTlsContext(void* sslCtx, const TvynTLSParams& o) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    const int version = ProtocolVersion(o.Version);
    // An explicit TLS 1.0 or 1.1 is refused outright rather than raised to 1.2.
    if (version && version < TLS1_2_VERSION)
        return "TLS: TLS 1.0 and 1.1 are not offered; TLS 1.2 is the oldest version allowed";
    // With tlsv1_3, both the minimum and the maximum are TLS 1.3; with tlsvAny, the minimum is 1.2
    // and the maximum is 0, meaning the highest version OpenSSL supports.
    SSL_CTX_set_min_proto_version(ctx, version ? version : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (!o.CurveList.empty() && SSL_CTX_set1_groups_list(ctx, o.CurveList.c_str()) != 1)
        return "TLS: invalid curve list " + o.CurveList + ": " + OpenSslErrors();
    // With verification off, neither VerifyPeer nor VerifyDepth is applied.
    if (!o.VerifyCertificate) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return {};
    }
    if (o.VerifyPeer) {
        // Setting the slot again does not run the free function, so any copy from an earlier
        // configuration of the same context is deleted here first.
        delete static_cast<TvynTLSVerifyPeer*>(SSL_CTX_get_ex_data(ctx, CtxVerifyIndex()));
        SSL_CTX_set_ex_data(ctx, CtxVerifyIndex(), new TvynTLSVerifyPeer(o.VerifyPeer));
    }
    // VerifyCallback is installed even without VerifyPeer; it then passes OpenSSL's verdict
    // through unchanged.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyCallback);
    if (o.VerifyDepth >= 0) SSL_CTX_set_verify_depth(ctx, o.VerifyDepth);
    return {};
}

// ---- the socket -----------------------------------------------------------------------------

TvynTCPSocket::TvynTCPSocket() {
    // OpenSSL writes to the socket with write(), which raises SIGPIPE on a connection the peer
    // (or Disconnect) has closed; that must be an error, not the end of the program. An
    // application's own handler is left alone.
    static std::once_flag once;
    // The check runs once per process, whichever socket is built first.
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
    // Wake writes to this counter to end CheckForDataOnSource's poll. It is non-blocking so that
    // draining it never stalls, and if it cannot be created (-1), Wake does nothing and only the
    // socket is polled.
    FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TvynTCPSocket::~TvynTCPSocket() {
    // Close frees the TLS state before the descriptor; the wake descriptor outlives every
    // connection made with this object and is closed only here.
    Close();
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TvynTCPSocket::Close() {
    // The TLS objects go first, while the descriptor they use is still open.
    FTls.reset();
    FSession.reset();
    FSessionOutput.clear();
    // The exchange hands a given descriptor to exactly one caller, so it is never closed twice.
    const int fd = FFd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void TvynTCPSocket::Connect(const TvynTCPParams& p) {
    // The object can be reused: the previous connection and its flags are reset before anything
    // else.
    Close();
    FAborted = false;
    FPeerClosed = false;
    FReported = false;
    FSendTimeoutMs = p.SendTimeoutMs;
    FThrottleBitsPerSec = p.ThrottleBitsPerSec;
    ClearBuffers();
    // One deadline covers connecting to every address, the proxy exchange and the TLS handshake; a
    // ConnectTimeoutMs of 0 or less means 30000 ms.
    const Deadline deadline(p.ConnectTimeoutMs > 0 ? p.ConnectTimeoutMs : 30000);
    // Through a proxy, the TCP connection goes to the proxy, while p.Host stays the target for the
    // proxy request and for TLS.
    const std::string& host = p.Proxy.Enabled ? p.Proxy.Host : p.Host;
    const int port = p.Proxy.Enabled ? p.Proxy.Port : p.Port;
    if (host.empty()) Fail("No host to connect to");
    // The name goes into a proxy's CONNECT line and a TLS server name.
    if (HasLineBreakOrNul(host) || HasLineBreakOrNul(p.Host))
        Fail("The host name holds CR, LF or NUL; nothing was sent");

    addrinfo hints{};
    hints.ai_family = p.Family == ipfIPv4 ? AF_INET : p.Family == ipfIPv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        Fail("Could not resolve host " + host + ": " + gai_strerror(e));
    }
    // Frees the address list on every way out, exceptions included.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    std::string lastError = "no address";
    // Tries each resolved address in turn; the loop ends as soon as one leaves FFd set.
    for (const addrinfo* ai = found; ai && FFd < 0; ai = ai->ai_next) {
        const int fd =
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = ErrnoText(errno);
            continue;
        }
        // Stored before binding so that Close can release the descriptor if Bind throws.
        FFd = fd;
        try {
            // A bind failure ends the whole attempt; no further address is tried.
            Bind(fd, *ai, p);
        } catch (...) {
            Close();
            throw;
        }
        // A non-blocking connect normally reports EINPROGRESS; any other failure moves on to the
        // next address.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = ErrnoText(errno);
            Close();
            continue;
        }
        // A time-out ends the whole attempt, because the deadline is shared and nothing remains
        // for the next address.
        if (!WaitFd(fd, POLLOUT, deadline.RemainingMs())) {
            Close();
            Fail("Connect to " + HostPort(host, port) + " timed out after " +
                 std::to_string(p.ConnectTimeoutMs > 0 ? p.ConnectTimeoutMs : 30000) + " ms");
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        // Disconnect from another thread shuts the socket down, which ends the wait; FAborted
        // tells that apart from a real outcome.
        if (FAborted) {
            Close();
            Fail("Connect to " + HostPort(host, port) + " aborted");
        }
        // A refused address is closed and the next one is tried; lastError keeps its text for the
        // final message.
        if (error != 0) {
            lastError = ErrnoText(error);
            Close();
        }
    }
    if (FFd < 0) Fail("Could not connect to " + HostPort(host, port) + ": " + lastError);
    const int fd = FFd;
    try {
        ApplySocketOptions(fd, p);
        if (p.Proxy.Enabled) {
            TBytes early;
            switch (p.Proxy.Kind) {
            case pxkHTTP: HttpConnect(fd, p, deadline, early); break;
            case pxkSocks4: Socks4(fd, p, false, deadline); break;
            case pxkSocks4A: Socks4(fd, p, true, deadline); break;
            case pxkSocks5: Socks5(fd, p, deadline); break;
            }
            // Before the TLS handshake nothing can have come from the server: bytes past the
            // proxy's answer are the proxy's own, and would be taken for the server's.
            if (p.TLS.Enabled && !early.empty()) {
                Fail("HTTP proxy sent " + std::to_string(early.size()) +
                     " bytes after its answer, before the TLS handshake; the tunnel is not trusted");
            }
            // Without TLS, bytes past the proxy's answer are the server's first bytes, so they
            // become the initial input.
            FInput = std::move(early);
        }
        if (p.TLS.Enabled && p.TLS.Session) {
            TvynTlsSessionStart start;
            start.Fd = fd;
            start.Host = p.Host;
            start.TimeoutMs = deadline.RemainingMs();
            // FAborted is checked both before and after the wait, so a Disconnect during the
            // session's handshake stops it.
            start.Wait = [this, fd](short events, int timeoutMs) {
                return !FAborted && WaitFd(fd, events, timeoutMs) && !FAborted;
            };
            try {
                FSession = p.TLS.Session(start);
            } catch (const std::exception& e) {
                Fail(FAborted ? std::string("TLS handshake with " + HostPort(p.Host, p.Port) + " failed: aborted")
                              : std::string(e.what()));
            }
        } else if (p.TLS.Enabled) {
            // The OpenSSL path builds a fresh context for each connection, configured from p.TLS.
            FTls = std::make_unique<Tls>();
            Tls& tls = *FTls;
            const TvynTLSParams& o = p.TLS;
            tls.Password = o.Password;
            tls.Ctx.reset(SSL_CTX_new(TLS_client_method()));
            if (!tls.Ctx) Fail("TLS: " + OpenSslErrors());
            SSL_CTX* ctx = tls.Ctx.get();
            if (const std::string error = ConfigureTlsContext(ctx, o); !error.empty()) Fail(error);
            SSL_CTX_set_default_passwd_cb(ctx, &Tls::PasswordCallback);
            // The address stays valid for the callback because Tls lives on the heap behind FTls.
            SSL_CTX_set_default_passwd_cb_userdata(ctx, &tls);
            if (!o.CertFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, o.CertFile.c_str()) != 1) {
                Fail("TLS: could not load the client certificate " + o.CertFile + ": " + OpenSslErrors());
            }
            if (!o.KeyFile.empty()) {
                if (SSL_CTX_use_PrivateKey_file(ctx, o.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
                    Fail("TLS: could not load the private key " + o.KeyFile +
                         " (missing file or wrong pass phrase): " + OpenSslErrors());
                }
                // The key is checked against the certificate only when both files are given.
                if (!o.CertFile.empty() && SSL_CTX_check_private_key(ctx) != 1) {
                    Fail("TLS: the private key " + o.KeyFile + " does not match the certificate " +
                         o.CertFile);
                }
            }
            if (o.VerifyCertificate) {
                // Roots come from the system default paths unless a file is named.
                const bool loaded = o.RootCertFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                                           : SSL_CTX_load_verify_locations(
                                                                 ctx, o.RootCertFile.c_str(), nullptr) == 1;
                if (!loaded)
                    Fail("TLS: could not load the root certificates " + o.RootCertFile + ": " +
                         OpenSslErrors());
            }
            tls.Ssl.reset(SSL_new(ctx));
            SSL* ssl = tls.Ssl.get();
            if (!ssl || SSL_set_fd(ssl, fd) != 1) Fail("TLS: " + OpenSslErrors());
            // Server name indication is sent only for host names, not for IP literals.
            if (!IsIPLiteral(p.Host)) SSL_set_tlsext_host_name(ssl, p.Host.c_str());
            if (o.VerifyCertificate) {
                // The peer's identity is checked against an IP address or a host name, matching
                // what p.Host holds.
                const int ok = IsIPLiteral(p.Host)
                                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), p.Host.c_str())
                                   : SSL_set1_host(ssl, p.Host.c_str());
                if (ok != 1) Fail("TLS: could not set the host name to check: " + p.Host);
            }
            std::string alpn;
            // Builds the TLS wire form, a length byte followed by each name: {"h2","http/1.1"}
            // gives 2,'h','2',8,'h','t','t','p','/','1','.','1'. Empty names and names over 255
            // bytes are left out.
            for (const std::string& name : o.ALPNProtocols) {
                if (name.empty() || name.size() > 255) continue;
                alpn += static_cast<char>(name.size());
                alpn += name;
            }
            // Unlike most OpenSSL calls, SSL_set_alpn_protos returns 0 on success.
            if (!alpn.empty() && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                                                     static_cast<unsigned>(alpn.size())) != 0) {
                Fail("TLS: could not set ALPN names");
            }
            for (;;) {
                // Clears stale entries so that SSL_get_error and the message see only this
                // attempt's errors.
                ERR_clear_error();
                const int r = SSL_connect(ssl);
                if (r == 1) break;
                const int e = SSL_get_error(ssl, r);
                // On the non-blocking socket, OpenSSL asks to wait for readability or writability;
                // the loop waits in that direction and tries again until the deadline runs out or
                // Disconnect sets FAborted.
                if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !FAborted) {
                    if (!WaitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline.RemainingMs())) {
                        Fail("TLS handshake with " + HostPort(p.Host, p.Port) + " timed out");
                    }
                    continue;
                }
                std::string why = OpenSslErrors();
                const long verify = SSL_get_verify_result(ssl);
                // A certificate rejection explains the failure better than the generic error
                // queue, so it takes precedence.
                if (verify != X509_V_OK)
                    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
                if (why.empty())
                    why = FAborted ? "aborted" : "the connection was closed during the handshake";
                Fail("TLS handshake with " + HostPort(p.Host, p.Port) + " failed: " + why);
            }
            const unsigned char* chosen = nullptr;
            unsigned chosenLength = 0;
            // The selected name points into the SSL object, so it is copied out for
            // NegotiatedALPN.
            SSL_get0_alpn_selected(ssl, &chosen, &chosenLength);
            if (chosen) tls.Alpn.assign(reinterpret_cast<const char*>(chosen), chosenLength);
        }
    } catch (...) {
        // Any failure closes the descriptor and frees TLS state; FConnected is set only after
        // every step has succeeded.
        Close();
        throw;
    }
    FConnected = true;
}

std::string TvynTCPSocket::NegotiatedALPN() const {
    if (FSession) {
        // The session is read under FIoMutex because the reading thread may be using it at the
        // same time.
        std::lock_guard io(FIoMutex);
        return FSession->ApplicationProtocol();
    }
    return FTls ? FTls->Alpn : std::string();
}

// Reads until the input reaches kFillLimit or a read yields nothing. It returns false, and sets
// FPeerClosed, once the peer closed the connection or a read failed; a descriptor already closed
// returns false without setting it.
bool TvynTCPSocket::Fill() {
    std::uint8_t buf[16384];
    bool open = true;
    // A peer that keeps sending must not grow the input without end; the rest waits in the
    // kernel for the next read. Small chunks also keep reusing the same memory.
    while (InputBufferSize() < kFillLimit) {
        ssize_t n = 0;
        {
            std::lock_guard io(FIoMutex);
            const int fd = FFd;
            if (fd < 0) return false;
            if (FSession) {
                // Read returns above 0 for data, below 0 when the session has ended, and 0 when
                // nothing is ready. Output that reading produces, such as protocol replies, is
                // queued and sent after the lock is released.
                const long r = FSession->Read(std::span(buf));
                if (r > 0) n = r;
                if (r < 0) open = false;
                TBytes output = FSession->TakeOutput();
                FSessionOutput.insert(FSessionOutput.end(), output.begin(), output.end());
            } else if (FTls) {
                ERR_clear_error();
                const int r = SSL_read(FTls->Ssl.get(), buf, sizeof buf);
                if (r > 0) {
                    n = r;
                } else {
                    const int e = SSL_get_error(FTls->Ssl.get(), r);
                    // Wanting to read or write again means that no full record is ready yet; any
                    // other result, a close_notify included, ends the stream.
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
                }
            } else {
                n = ::recv(fd, buf, sizeof buf, 0);
                // 0 is an orderly close by the peer; EAGAIN and EINTR only mean that nothing is
                // waiting.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
            }
        }
        // Sent outside FIoMutex, so a slow send does not hold up the other thread's use of the TLS
        // state.
        if (FSession) FlushSessionOutput();
        if (n <= 0) break;
        {
            std::lock_guard lock(FInputMutex);
            // Only the append itself is done under FInputMutex; readers of the input never wait on
            // network I/O.
            FInput.insert(FInput.end(), buf, buf + n);
        }
        if (OnTraffic) OnTraffic("Recv", {buf, static_cast<std::size_t>(n)});
        // Received data is throttled too, at the same rate as sent data.
        Throttle(static_cast<std::size_t>(n));
        // A short read took all the kernel had: asking again would only return EAGAIN. (A TLS
        // read returns one record at most, so it goes on.)
        if (!FTls && !FSession && static_cast<std::size_t>(n) < sizeof buf) break;
    }
    if (!open) FPeerClosed = true;
    return open;
}

bool TvynTCPSocket::CheckForDataOnSource(int timeoutMs) {
    // Buffered input answers at once, without touching the socket.
    if (InputBufferSize() > 0) return true;
    const int fd = FFd;
    // After the peer closed, no more bytes can come, so this returns without polling.
    if (fd < 0 || FPeerClosed) return false;
    // Records OpenSSL already holds are not visible to poll.
    const bool pending = (FTls || FSession) && [&] {
        std::lock_guard io(FIoMutex);
        return FSession ? FSession->Pending() : SSL_pending(FTls->Ssl.get()) > 0;
    }();
    if (pending) {
        Fill();
        return InputBufferSize() > 0;
    }
    // Polls the socket and the wake descriptor together, so Wake can end the wait before data or
    // the time-out arrives.
    pollfd p[2] = {{fd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int r;
    // An interrupted poll restarts with the full time-out.
    do r = ::poll(p, FWakeFd >= 0 ? 2 : 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    // Reading the eventfd drains its counter; otherwise every later poll would return at once.
    if (r > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(FWakeFd, &count, sizeof count);  // re-arms it
    }
    // A socket shut down by Disconnect reports ready, and the read on it then fails.
    if (r < 0 || p[0].revents) Fill();
    // Even with the socket ready, the answer depends on what Fill added: a TLS record that is not
    // yet complete adds nothing.
    return InputBufferSize() > 0;
}

void TvynTCPSocket::Wake() {
    // Adds 1 to the eventfd counter. A wait in progress ends, and if none is in progress, the next
    // wait ends at once; a failed write is ignored.
    const std::uint64_t one = 1;
    if (FWakeFd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

std::size_t TvynTCPSocket::InputBufferSize() const {
    std::lock_guard lock(FInputMutex);
    // The unread count is the vector's size minus the bytes already consumed from its front.
    return FInput.size() - FInputPos;
}

std::size_t TvynTCPSocket::ReadInput(std::uint8_t* out, std::size_t max) {
    return TakeInput(max, [out](const std::uint8_t* from, std::size_t n) { std::memcpy(out, from, n); });
}

std::size_t TvynTCPSocket::ReadInputAppend(std::vector<std::uint8_t>& out, std::size_t max) {
    return TakeInput(max, [&out](const std::uint8_t* from, std::size_t n) { out.insert(out.end(), from, from + n); });
}

template <class Copy>
std::size_t TvynTCPSocket::TakeInput(std::size_t max, Copy copy) {
    std::lock_guard lock(FInputMutex);
    const std::size_t n = std::min(max, FInput.size() - FInputPos);
    if (n > 0) copy(FInput.data() + FInputPos, n);
    FInputPos += n;
    if (FInputPos == FInput.size()) {
        FInput.clear();
        FInputPos = 0;
    }
    return n;
}

void TvynTCPSocket::WriteWithin(std::span<const std::uint8_t> bytes, int timeoutMs) {
    // Serializes writers so that the records of two writes never interleave on the wire.
    std::lock_guard writer(FWriteMutex);
    const int fd = FFd;
    // Writing before Connect finished, or after Disconnect, counts as a lost connection.
    if (fd < 0 || !FConnected) Fail("Not connected.", true);
    if (FSession) {
        TBytes records;
        {
            std::lock_guard io(FIoMutex);
            // Output the session produced while reading is placed ahead of this write's records,
            // keeping the protocol messages in order.
            records = std::exchange(FSessionOutput, {});
            if (!FSession->Seal(bytes, records)) Fail("TLS write failed: " + FSession->Error(), true);
        }
        SendRecords(records, timeoutMs);
    } else {
        SendRecords(bytes, timeoutMs);
    }
    // The plaintext is logged, not the encrypted records, and only while sent logging is on.
    if (OnTraffic && FLogSent) OnTraffic("Sent", bytes);
    Throttle(bytes.size());
}

void TvynTCPSocket::FlushSessionOutput() {
    // If a writer holds the lock, this returns; the writer takes FSessionOutput and sends it ahead
    // of its own records.
    std::unique_lock writer(FWriteMutex, std::try_to_lock);
    if (!writer.owns_lock()) return;  // the writer at work sends it ahead of its records
    TBytes output;
    {
        std::lock_guard io(FIoMutex);
        output = std::exchange(FSessionOutput, {});
    }
    if (output.empty()) return;
    try {
        SendRecords(output, 0);
    } catch (const TvynSocketError&) {
        // the next read or write meets the same failure and reports it
    }
}

// Sends bytes through OpenSSL, or as they are (plain TCP, or records a session sealed).
// Called with FWriteMutex held.
void TvynTCPSocket::SendRecords(std::span<const std::uint8_t> bytes, int timeoutMs) {
    // SendRecords reads FFd once, so a concurrent Close or Disconnect makes the send fail instead
    // of reaching another descriptor.
    const int fd = FFd;
    if (fd < 0) Fail("Not connected.", true);
    // An explicit time-out wins over FSendTimeoutMs. With neither set, there is no limit: the wait
    // runs in 1-second slices, and FAborted is rechecked between them.
    const int limit = timeoutMs > 0 ? timeoutMs : FSendTimeoutMs;
    const Deadline deadline(limit > 0 ? limit : 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        short wait = 0;
        {
            std::lock_guard io(FIoMutex);
            if (FTls) {
                ERR_clear_error();
                std::size_t n = 0;
                // Writes through OpenSSL, which encrypts the plaintext and can take it in parts;
                // `sent` advances by what was accepted.
                const int r = SSL_write_ex(FTls->Ssl.get(), bytes.data() + sent, bytes.size() - sent, &n);
                if (r == 1) {
                    sent += n;
                } else {
                    const int e = SSL_get_error(FTls->Ssl.get(), r);
                    if (e == SSL_ERROR_WANT_WRITE) {
                        wait = POLLOUT;
                    } else if (e == SSL_ERROR_WANT_READ) {
                        wait = POLLIN;
                    } else {
                        const std::string why = OpenSslErrors();
                        Fail("TLS write failed" + (why.empty() ? std::string() : ": " + why), true);
                    }
                }
            } else {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n >= 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (errno == EAGAIN || errno == EINTR) {
                    wait = POLLOUT;
                } else {
                    const int e = errno;
                    // Only the errno values in LostConnection mark the connection as lost; any
                    // other failure leaves it counted as connected.
                    Fail(ErrnoText(e), LostConnection(e));
                }
            }
        }
        if (wait == 0) continue;
        if (FAborted) Fail("Not connected.", true);
        // Waits without the record lock, so the reading thread can go on reading meanwhile.
        const int slice = limit > 0 ? deadline.RemainingMs() : 1000;
        // Without a limit, a wait that expires only starts the next round.
        if (!WaitFd(fd, wait, slice) && limit > 0) Fail("Send timed out", false);
    }
}

void TvynTCPSocket::Throttle(std::size_t bytes) {
    // Waits until the average rate comes down to FThrottleBitsPerSec. For 1500 bytes at 1,000,000
    // bits/s: 1500 × 8 × 1,000,000 / 1,000,000 = 12000 µs, a 12 ms wait.
    if (FThrottleBitsPerSec <= 0 || bytes == 0) return;
    const auto end =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(bytes * 8 * 1000000ULL / static_cast<unsigned>(FThrottleBitsPerSec));
    while (!FAborted) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // Sleeps in slices of at most 10 ms, so a Disconnect ends the wait promptly.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
}

void TvynTCPSocket::ClearBuffers() {
    // Drops only the unread input, under the same lock readers take.
    std::lock_guard lock(FInputMutex);
    FInput.clear();
    FInputPos = 0;
}

void TvynTCPSocket::Disconnect(bool alreadyClosed) {
    (void)alreadyClosed;  // either way the peer is not told: the socket just closes
    FAborted = true;
    FConnected = false;
    const int fd = FFd;
    // Shut down, not closed: a thread still inside a call on it gets an error, never a reused descriptor.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // The disconnect is reported at once, even when the descriptor was already gone.
    ReportClosed();
}

void TvynTCPSocket::ReportClosed() {
    // The exchange lets OnDisconnected run at most once per connection; Connect clears the flag.
    if (!FReported.exchange(true) && OnDisconnected) OnDisconnected();
}

// After the peer closes, the connection still counts as connected while unread input remains, so
// the caller can drain it first.
bool TvynTCPSocket::Connected() const { return FConnected && !(FPeerClosed && InputBufferSize() == 0); }

void TvynTCPSocket::CheckForDisconnect() {
    // Throws only when the peer has closed and the input is drained, and reports the disconnect
    // only once.
    if (FPeerClosed && InputBufferSize() == 0) {
        FConnected = false;
        ReportClosed();
        Fail("Connection Closed Gracefully.", true);
    }
}

std::string TvynTCPSocket::PeerIP() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    // Asks the kernel on every call; with no socket, or if the call fails, the result is empty.
    int port = 0;
    return FFd >= 0 && ::getpeername(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? AddressText(a, &port)
                                                                                       : "";
}

int TvynTCPSocket::PeerPort() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    int port = 0;
    // AddressText is called here only to fill the port; 0 means no socket or a failed call.
    if (FFd >= 0 && ::getpeername(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0) AddressText(a, &port);
    return port;
}

std::string TvynTCPSocket::LocalIP() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    int port = 0;
    return FFd >= 0 && ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? AddressText(a, &port)
                                                                                       : "";
}

int TvynTCPSocket::LocalPort() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    int port = 0;
    // Like PeerPort, but for the local end.
    if (FFd >= 0 && ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0) AddressText(a, &port);
    return port;
}

bool TvynTCPSocket::IsIPv6() const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    // Decided by the local address family, so it is false when there is no socket.
    return FFd >= 0 && ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
           a.ss_family == AF_INET6;
}

}  // namespace vyn
