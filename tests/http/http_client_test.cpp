// The HTTP client against a local HTTPS server (http-test-server.py), servers that never answer
// (silent-server.py), tinyproxy and microsocks.
#include "http/vynHTTP_Client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "peers.h"

namespace vyn {
namespace {

// One echoing HTTPS server is shared by every test of the suite. Each test gets a fresh client
// that trusts the test CA, so certificate verification stays on.
class HTTPClient : public ::testing::Test {
protected:
    // Started once per suite. The process handle is dropped when the suite ends.
    static void SetUpTestSuite() {
        const std::string c = test::Certs();
        server = test::StartPythonPeer("http-test-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key"});
    }
    static void TearDownTestSuite() { server.process.reset(); }
    // Without the test CA as root file, HTTPS calls here fail verification, as the unverified
    // client in ErrorStatusesAndTlsFailuresRaiseWithTheirCode shows.
    HTTPClient() { http.TLSOptions.RootCertFile = test::Certs() + "/ca.pem"; }
    static std::string Url(const std::string& path) {
        return "https://localhost:" + std::to_string(server.port) + path;
    }
    // Static so that Url can build addresses in every test. It is defined out of class just below.
    static test::Peer server;
    TvynIdHTTP http;
};
test::Peer HTTPClient::server;

using Clock = std::chrono::steady_clock;

// Counts overlapping occurrences too, because each search resumes one byte after the last hit:
// Count("aaa", "aa") is 2.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Servers that never answer: `plain` accepts and never speaks, so no TLS handshake completes;
// `tls` completes the handshake and never answers the request.
struct SilentServers {
    test::Peer plain = test::StartPythonPeer("silent-server.py", {});
    test::Peer tls = test::StartPythonPeer("silent-server.py", {"--cert", test::Certs() + "/server.pem",
                                                                "--key", test::Certs() + "/server.key"});
};

// A step that must end within its limit, or at once when cancelled.
struct StalledStep {
    const char* name;
    bool tls;                                // which silent server
    const char* reached;                     // what that server logs once the client is at the step
    std::function<void(TvynIdHTTP&)> limit;  // a short limit for the step
};

// Each row pairs a silent server with the one limit that should end a call stalled there. The
// plain server stalls the TLS handshake, so ConnectTimeout applies. The TLS server stalls after
// the handshake, so StallTimeout applies.
const StalledStep kStalledSteps[] = {
    {"TLS handshake", false, "connected", [](TvynIdHTTP& h) { h.ConnectTimeout = 1000; }},
    {"answer", true, "handshake done", [](TvynIdHTTP& h) { h.StallTimeout = 1000; }},
};

std::string Origin(int port) { return "https://localhost:" + std::to_string(port); }

// A GET, and a PUT of a streamed body, that the silent server takes and never answers.
const std::function<void(TvynIdHTTP&, const std::string&)> kStalledCalls[] = {
    [](TvynIdHTTP& h, const std::string& origin) { h.Get(origin + "/get"); },
    [](TvynIdHTTP& h, const std::string& origin) {
        // 256 << 10 is 262144 bytes. The string is static, so the reader built over it refers to a
        // string that outlives this call.
        static const std::string body(256 << 10, 'b');
        h.Put(origin + "/put", static_cast<std::int64_t>(body.size()), MemoryBodyReader(body));
    },
};

// Runs all four pairs of stalled step and call. Each pair uses a fresh client, so no connection or
// limit from one case carries into the next.
TEST_F(HTTPClient, EachStepEndsWithAClearErrorWithinItsLimit) {
    SilentServers silent;
    for (const StalledStep& step : kStalledSteps) {
        for (const auto& call : kStalledCalls) {
            SCOPED_TRACE(step.name);
            TvynIdHTTP client;
            client.TLSOptions.RootCertFile = test::Certs() + "/ca.pem";
            step.limit(client);
            const auto start = Clock::now();
            try {
                call(client, Origin(step.tls ? silent.tls.port : silent.plain.port));
                // Reached only if the call returned normally; a stalled call must throw.
                ADD_FAILURE();
            } catch (const EIdHTTPProtocolException& e) {
                // Code 0 marks a transport failure. An HTTP status error carries its status code
                // instead.
                EXPECT_EQ(e.ErrorCode(), 0);
                EXPECT_NE(std::string(e.what()).find(" failed: "), std::string::npos) << e.what();
            }
            const auto took = Clock::now() - start;
            // A 1000 ms limit with 100 ms of slack: ending sooner would mean something other than
            // the limit stopped the call.
            EXPECT_GE(took, std::chrono::milliseconds(900));  // the limit ended it, nothing else
            EXPECT_LT(took, std::chrono::seconds(5));         // the default limits are 30 s and 60 s
        }
    }
}

// Uses the fixture client. The cancel waits until the silent server logs that the client reached
// the step, so it hits a request that is really stalled there.
TEST_F(HTTPClient, CancelFromAnotherThreadEndsAStalledRequestAtOnce) {
    SilentServers silent;
    for (const StalledStep& step : kStalledSteps) {
        for (const auto& call : kStalledCalls) {
            SCOPED_TRACE(step.name);
            const test::Peer& peer = step.tls ? silent.tls : silent.plain;
            // Baseline count of the marker, because both servers serve all four cases and their
            // logs keep the earlier entries.
            const int seen = Count(peer.process->Log(), step.reached);
            // Written by the canceller thread and read by the test thread, as a raw tick count of
            // the steady clock.
            std::atomic<Clock::rep> cancelledAt{0};
            std::thread canceller([&] {
                peer.process->WaitForLog(
                    [&](const std::string& log) { return Count(log, step.reached) > seen; },
                    std::chrono::seconds(10));
                // Taken just before the cancel, so the bound below starts at the cancel itself.
                cancelledAt = Clock::now().time_since_epoch().count();
                // Called from another thread while the test thread is blocked inside the request.
                http.Cancel();
            });
            try {
                call(http, Origin(peer.port));
                ADD_FAILURE();
            } catch (const EIdHTTPProtocolException& e) {
                EXPECT_EQ(e.ErrorCode(), 0);
                EXPECT_STREQ(e.what(), "Request cancelled.");
            }
            canceller.join();
            // Measured from the cancel to after the join. The bound covers how fast the request
            // gives up, not how long the server took to reach the step.
            EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(cancelledAt.load())),
                      std::chrono::seconds(1));
        }
    }
}

TEST_F(HTTPClient, ACancelHoldsForTheRunningRequestOrScopeOnly) {
    // A cancel while nothing runs is dropped, not kept for the next request.
    http.Cancel();  // nothing runs: the next request must not see it
    EXPECT_NO_THROW(http.Get(Url("/after-an-idle-cancel")));
    auto expectCancelled = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE();
        } catch (const EIdHTTPProtocolException& e) {
            EXPECT_STREQ(e.what(), "Request cancelled.");
        }
    };
    {
        // Groups the requests of this block into one unit. A cancel between two of them refuses
        // the rest until the scope ends.
        TvynIdHTTP::TCancelScope unit(http);
        http.Get(Url("/first-of-a-unit"));
        http.Cancel();  // between two requests of one unit: the rest of the unit is refused
        expectCancelled([&] { http.Get(Url("/rest-of-the-unit")); });
        // Pause is refused as well, so a cancelled unit cannot sit in a ten-minute wait.
        expectCancelled([&] { http.Pause(std::chrono::minutes(10)); });
    }
    // Once the scope has ended, the cancel no longer holds.
    EXPECT_NO_THROW(http.Get(Url("/after-the-unit")));
}

TEST_F(HTTPClient, AStreamedBodyArrivesWholeWithItsProgress) {
    // 3 << 20 bytes of a repeating alphabet. Any lost, duplicated or reordered chunk would change
    // the echoed body.
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::vector<std::int64_t> sent;
    const std::string echo = http.Put(Url("/streamed"), static_cast<std::int64_t>(body.size()),
                                      MemoryBodyReader(body), [&](std::int64_t bytes, std::int64_t total) {
                                          EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
                                          sent.push_back(bytes);
                                      });
    // The server echoes the request as JSON. The whole body must come back, and the announced
    // Content-Length must be 3 << 20, which is 3145728.
    EXPECT_NE(echo.find(R"("body": ")" + body + "\""), std::string::npos);
    EXPECT_NE(echo.find(R"("Content-Length": "3145728")"), std::string::npos);
    ASSERT_FALSE(sent.empty());
    // Progress reports are cumulative: they rise or stay level and end at the full size.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.back(), static_cast<std::int64_t>(body.size()));
}

TEST_F(HTTPClient, ABodyReaderThatFailsEndsTheRequestWithAClearError) {
    struct Case {
        std::int64_t size;
        TvynHttpBodyReader read;
        std::string error;
    };
    // Three ways a body fails. A reader that throws passes its own text through. A reader that
    // returns 0 at offset 4 of a declared 10 bytes stops the transfer. A negative size is refused.
    const Case cases[] = {
        {10, [](std::int64_t, char*, std::size_t) -> std::size_t { throw std::runtime_error("disk gone"); },
         "disk gone"},
        {10, [](std::int64_t offset, char*, std::size_t) -> std::size_t { return offset < 4 ? 4 : 0; },
         "HTTP: the request body could not be read past 4 of 10 bytes; the transfer was stopped."},
        {-1, MemoryBodyReader("x"), "HTTP: a request body size is negative."},
    };
    for (const Case& c : cases) {
        try {
            http.Put(Url("/bad-body"), c.size, c.read);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // The same client still works after each failure, so a failed upload leaves it usable.
    EXPECT_NO_THROW(http.Get(Url("/after-bad-bodies")));
}

TEST_F(HTTPClient, RequestFieldsAndBodiesReachTheServer) {
    http.Request.ContentType = "application/json";
    http.Request.Accept = "application/json";
    http.Request.ContentEncoding = "utf-8";
    http.Request.CustomHeaders.Add("x-ms-blob-type: BlockBlob");
    // The scheme is written in upper case and must still be accepted. The query string must reach
    // the server unchanged.
    const std::string echo = http.Post("HTTPS://localhost:" + std::to_string(server.port) + "/p?q=1", R"({"a":1})");
    EXPECT_EQ(http.ResponseCode(), 200);
    for (const char* part : {R"("method": "POST")", R"("path": "/p?q=1")", R"("Content-Type": "application/json")",
                             R"("Accept": "application/json")", R"("Content-Encoding": "utf-8")",
                             R"("x-ms-blob-type": "BlockBlob")", R"x("User-Agent": "Mozilla/5.0 (Quorvel 2023.8.0)")x",
                             R"("body": "{\"a\":1}")"})
        EXPECT_NE(echo.find(part), std::string::npos) << part << " in " << echo;
    // A 100000-byte string body goes out as a PUT, then a GET follows on the same client.
    EXPECT_NE(http.Put(Url("/blob"), std::string(100000, 'x')).find(R"("method": "PUT")"), std::string::npos);
    EXPECT_NE(http.Get(Url("/g")).find(R"("method": "GET")"), std::string::npos);
}

TEST_F(HTTPClient, LineBreaksAndNulInHeadersOrUrlAreRefusedBeforeSending) {
    struct Case {
        std::string header, url, error;
    };
    // A CR, LF or NUL in a custom header or in the URL could add header lines, so each is refused
    // with a text that names the header or the URL. The third header is built with an explicit
    // length of 12 so that its NUL is kept.
    const Case cases[] = {
        {"X-Note: a\r\nX-Injected: 1", Url("/never-1"), "HTTP: the X-Note header holds CR, LF or NUL; nothing was sent."},
        {"X-Note: a\nb", Url("/never-2"), "HTTP: the X-Note header holds CR, LF or NUL; nothing was sent."},
        {std::string("X-Note: a\0b", 12), Url("/never-3"), "HTTP: the X-Note header holds CR, LF or NUL; nothing was sent."},
        {"", Url("/never-4\r\nX-Injected: 1"), "HTTP: the URL holds CR, LF or NUL; nothing was sent."},
    };
    // Each case uses a fresh client, so a header added for one case does not reach the next.
    for (const Case& c : cases) {
        TvynIdHTTP client;
        client.TLSOptions.RootCertFile = test::Certs() + "/ca.pem";
        if (!c.header.empty()) client.Request.CustomHeaders.Add(c.header);
        try {
            client.Get(c.url);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // None of the /never- paths appears in the server log, so each refusal came before anything
    // was sent.
    EXPECT_EQ(server.process->Log().find("/never-"), std::string::npos);
}

TEST_F(HTTPClient, TransferErrorsQuoteTheUrlWithoutItsSignature) {
    // A blob URL with a shared access signature, on a port nobody listens on.
    const std::string url = "https://127.0.0.1:" + std::to_string(test::FreePort()) +
                            "/c/blob?sv=2021-08-06&sig=k3y%2Bsecret%3D&se=2030";
    // The port comes from FreePort, so the call fails with a transport error that quotes the URL.
    try {
        http.Get(url);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // Only the sig value is replaced by ****; the other query parameters stay readable in the
        // message.
        EXPECT_NE(text.find("/c/blob?sv=2021-08-06&sig=****&se=2030 failed"), std::string::npos) << text;
        EXPECT_EQ(text.find("k3y"), std::string::npos) << text;
    }
}

TEST_F(HTTPClient, TlsOptionsOfTheSocketsApplyHereToo) {
    const std::string c = test::Certs();
    // A second server that stops at TLS 1.2, so a client that asks for 1.3 only can only fail.
    test::Peer tls12 = test::StartPythonPeer(
        "http-test-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key", "--tls-max", "1.2"});
    const std::string url = "https://localhost:" + std::to_string(tls12.port) + "/v";
    auto outcome = [&](const std::function<void(TvynIdHTTPTLS_Options&)>& set) -> std::string {
        TvynIdHTTP client;
        client.TLSOptions.RootCertFile = c + "/ca.pem";
        set(client.TLSOptions);
        try {
            client.Get(url);
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // The default options negotiate with the 1.2 server.
    EXPECT_EQ(outcome([](auto&) {}), "ok");
    EXPECT_EQ(outcome([](auto& o) { o.Version = tls1_2; }), "ok");
    // TLS 1.3 only: a server that stops at 1.2 is refused.
    EXPECT_NE(outcome([](auto& o) { o.Version = tls1_3; }).find("failed"), std::string::npos);
    // Asking for 1.0 gives a fixed refusal text rather than a transfer failure.
    EXPECT_EQ(outcome([](auto& o) { o.Version = tls1_0; }),
              "TLS: TLS 1.0 and 1.1 are not offered; TLS 1.2 is the oldest version allowed");
    // A depth the chain fits in; an unknown curve fails the handshake as it does on the sockets.
    EXPECT_EQ(outcome([](auto& o) { o.VerifyDepth = 2; }), "ok");
    EXPECT_NE(outcome([](auto& o) { o.OpenSSL_Options().CurveList = "no-such-curve"; }).find("failed"),
              std::string::npos);
}

TEST_F(HTTPClient, EndlessOrStalledResponsesEndWithAClearError) {
    // 4 << 20 is 4194304 bytes, the number quoted in the expected message.
    http.MaxResponseSize = 4u << 20;
    try {
        http.Get(Url("/endless"));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "HTTP: the response body is larger than 4194304 bytes; the transfer was stopped.");
    }
    // A one-second stall limit, so the /stall request ends with a transfer error instead of
    // waiting out the default.
    http.StallTimeout = 1000;
    try {
        http.Get(Url("/stall"));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("/stall failed"), std::string::npos) << e.what();
    }
}

TEST_F(HTTPClient, RequestsInARowShareOneConnection) {
    // Cuts the echo from its client_port field onward. Equal tails mean the server saw the same
    // client port for both requests.
    auto port = [](const std::string& echo) { return echo.substr(echo.find("\"client_port\"")); };
    const std::string first = http.Get(Url("/one")), second = http.Post(Url("/two"), "x");
    EXPECT_EQ(port(first), port(second));  // one TLS connection, kept open
}

TEST_F(HTTPClient, ErrorStatusesAndTlsFailuresRaiseWithTheirCode) {
    // Each status raises with its code, a message that starts with the status line, and the
    // server's text as ErrorMessage.
    for (int code : {404, 429, 500}) {
        try {
            http.Get(Url("/status/" + std::to_string(code)));
            ADD_FAILURE() << code;
        } catch (const EIdHTTPProtocolException& e) {
            EXPECT_EQ(e.ErrorCode(), code);
            EXPECT_EQ(std::string(e.what()).rfind("HTTP/1.1 " + std::to_string(code), 0), 0u) << e.what();
            EXPECT_EQ(e.ErrorMessage(), "failure " + std::to_string(code));
        }
    }
    // No root file is set, so the test CA is unknown to this client and the handshake is refused.
    TvynIdHTTP unverified;  // verification is on by default: an unknown CA is refused
    try {
        unverified.Get(Url("/g"));
        ADD_FAILURE();
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        EXPECT_NE(std::string(e.what()).find("failed"), std::string::npos) << e.what();
    }
}

TEST_F(HTTPClient, ServerSentEventsUntilTheEndOrACancel) {
    std::string received;
    // Messages keep their framing, so the collected text shows each data block with its closing
    // blank line.
    http.OnSSEMessage = [&](TvynIdHTTP&, const std::string& message, bool&) { received += message; };
    http.GetSSE(Url("/sse"), "utf-8");
    EXPECT_EQ(received, "data: one\n\ndata: two\n\ndata: three\n\n");
    int calls = 0;
    // Setting cancel in the first callback ends the stream after that message, and GetSSE returns
    // without throwing.
    http.OnSSEMessage = [&](TvynIdHTTP&, const std::string&, bool& cancel) {
        ++calls;
        cancel = true;
    };
    http.GetSSE(Url("/sse"));  // a cancel ends the transfer without an error
    EXPECT_EQ(calls, 1);
}

// Answers from another thread, after a while, as a token component does.
class FakeTokens : public TvynHTTPTokenSource {
public:
    // When set, every answer is an error with this code and a fixed description.
    std::string Error;
    // When true, RequestToken never answers, which tests how long the client waits for a token.
    bool Silent = false;
    // Raised on each request. The token text carries the count, so "t1" is the first token.
    int Requests = 0;
    void RequestToken(TokenCallback onToken, ErrorCallback onError) override {
        ++Requests;
        if (Silent) return;
        // Answers from a detached thread after 20 ms, so the client must wait for a callback that
        // comes from another thread.
        std::thread([=, this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Error.empty()) {
                onToken("Bearer", "t" + std::to_string(Requests));
            } else {
                onError(Error, "bad secret");
            }
        }).detach();
    }
};

TEST_F(HTTPClient, TokenStepReplacesAuthorizationLinesOnly) {
    auto tokens = std::make_shared<FakeTokens>();
    http.Authentication.Token.OAuth = tokens;
    // An upper-case name: the token step must find it without regard to case and drop it.
    http.Request.CustomHeaders.Add("AUTHORIZATION: x");
    // Only the name contains Authorization, so this header must stay untouched.
    http.Request.CustomHeaders.Add("X-Authorization: y");
    std::string echo = http.Get(Url("/t"));
    EXPECT_NE(echo.find(R"("Authorization": "Bearer t1")"), std::string::npos) << echo;
    EXPECT_NE(echo.find(R"("X-Authorization": "y")"), std::string::npos) << echo;
    EXPECT_EQ(echo.find("AUTHORIZATION"), std::string::npos) << echo;
    http.Get(Url("/t"));
    // Two calls and one token request: the first token is kept and reused.
    EXPECT_EQ(tokens->Requests, 1);  // kept for the next request

    TvynIdHTTP refused;
    refused.TLSOptions.RootCertFile = test::Certs() + "/ca.pem";
    auto failing = std::make_shared<FakeTokens>();
    failing->Error = "invalid_client";
    refused.Authentication.Token.OAuth = failing;
    try {
        refused.Get(Url("/t"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error invalid_client. bad secret");
    }
    TvynIdHTTP late;
    late.TLSOptions.RootCertFile = test::Certs() + "/ca.pem";
    auto silent = std::make_shared<FakeTokens>();
    silent->Silent = true;
    // The source never answers. After 50 ms the request goes on without an Authorization header
    // instead of failing.
    late.Authentication.Token.ReadTimeout = 50;
    late.Authentication.Token.OAuth = silent;
    EXPECT_EQ(late.Get(Url("/t")).find("Authorization"), std::string::npos);  // sent without
}

TEST_F(HTTPClient, TrafficLogMasksTheAuthorization) {
    const std::string file = test::TempDir("httplog") + "/http.log";
    http.LogOptions.FileName = file;
    // The log is read only after SetLog(false) below, so both requests are in it.
    http.SetLog(true);
    http.Request.CustomHeaders.Add("Authorization: SharedAccessSignature sr=h&sig=secret");
    // A 14-byte streamed PUT, so the log has to record the body as it is read out.
    http.Put(Url("/streamed"), 14, MemoryBodyReader("streamed-body!"));
    // The 204 answer has no body, so the GET line must come from the log itself.
    http.Get(Url("/status/204"));  // answers without echoing the request
    http.SetLog(false);
    std::stringstream log;
    log << std::ifstream(file).rdbuf();
    EXPECT_NE(log.str().find("Sent "), std::string::npos);
    EXPECT_NE(log.str().find("GET /status/204 HTTP/1.1"), std::string::npos);
    EXPECT_NE(log.str().find("Authorization: ****"), std::string::npos);
    // A streamed body is logged as it goes out.
    const std::string text = log.str();
    const std::size_t body = text.find(": streamed-body!");
    ASSERT_NE(body, std::string::npos);
    // The line holding the body starts with "Sent ", so the body is a record of its own and not
    // appended to the header record.
    EXPECT_EQ(text.compare(text.rfind('\n', body) + 1, 5, "Sent "), 0);  // a record of its own
    EXPECT_EQ(log.str().find("secret"), std::string::npos);
}

TEST_F(HTTPClient, ThroughHttpConnectAndSocks5Proxies) {
    auto tinyproxy = test::StartTinyproxy(true);
    // The request is tunnelled through tinyproxy, which requires these credentials.
    http.Proxy = {true, "127.0.0.1", tinyproxy.port, "proxyuser", "proxypass", pxyHTTP};
    EXPECT_NE(http.Get(Url("/via-connect")).find("/via-connect"), std::string::npos);
    auto socks = test::StartMicrosocks({"-u", "user", "-P", "pass"});
    // The same client then switches to an authenticating SOCKS5 proxy. The echoed path shows that
    // the request reached the server.
    http.Proxy = {true, "127.0.0.1", socks.port, "user", "pass", pxySocks5};
    EXPECT_NE(http.Get(Url("/via-socks")).find("/via-socks"), std::string::npos);
}

}  // namespace
}  // namespace vyn
