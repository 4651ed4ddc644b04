// The JWT component against independent verifiers (python3-jwt and npm jose) for all nine
// algorithms, and behind the two owners: the HTTP client reaching an HTTPS server and the
// WebSocket client reaching a WebSocket server, both of which admit only a valid bearer JWT.
#include "http/vynHTTP_JWT_Client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "event_lines.h"
#include "foundation/vynJSON.h"
#include "http/vynHTTP_Client.h"
#include "jwt_test_util.h"
#include "peers.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

// Built on first use and shared, so every test signs and verifies with the same key set.
const test::JwtKeys& Keys() {
    static const test::JwtKeys keys;
    return keys;
}

// Binary mode, so PEM text and request lines are written byte for byte. Returns the path so that
// callers can use it directly.
std::string WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// The verifier's key for `alg`: the secret itself for HS, a public key file for RS and ES.
std::string VerifierKey(TvynHTTP_JWT_Algorithm alg) {
    static const std::string dir = test::TempDir("jwt-keys");
    // Relies on the HS algorithms coming first in the enum, up to jwtHS512. For these the verifier
    // gets the shared secret itself.
    if (alg <= jwtHS512) return Keys().Secret;
    // One file per algorithm value. The RS and ES verifiers read the public key from this path.
    return WriteFile(dir + "/" + std::to_string(alg) + ".pub.pem", Keys().Of(alg).PublicPem);
}

// Builds a quoted JSON string for the request lines that the verifier tools read.
std::string JsonString(const std::string& text) { return "\"" + EscapeJSONString(text) + "\""; }

// One run of a verifier tool over all requests; its answer lines, in order.
std::vector<std::string> Verify(const std::string& command, const std::vector<std::string>& requests) {
    const std::string dir = test::TempDir("jwt-verify");
    std::string lines;
    for (const std::string& r : requests) lines += r + "\n";
    WriteFile(dir + "/requests", lines);
    const std::string run = command + " < " + dir + "/requests > " + dir + "/answers";
    // A non-zero exit fails the test, but the answers read so far are still returned for the size
    // check below.
    EXPECT_EQ(std::system(run.c_str()), 0) << run;
    std::vector<std::string> answers;
    std::istringstream in(ReadFile(dir + "/answers"));
    for (std::string line; std::getline(in, line);) answers.push_back(line);
    return answers;
}

std::string VerifyRequest(const std::string& alg, const std::string& key, const std::string& token) {
    return "{\"alg\":" + JsonString(alg) + ",\"key\":" + JsonString(key) + ",\"token\":" + JsonString(token) +
           "}";
}

// Each algorithm adds three requests: the genuine token, a forged payload, and the genuine token
// under another key. The answers therefore come in triples, 27 for nine algorithms.
TEST(JWTCrossCheck, PyJWTAndJoseAcceptAllNineAlgorithmsAndRefuseTampering) {
    std::vector<std::string> requests, expected;
    for (const auto& a : test::AllJwtAlgorithms()) {
        TvynHTTPComponentClient_JWT jwt;
        Keys().Use(jwt, a.alg);
        TvynHTTP_JWT_Client_Options& o = jwt.JWTOptions();
        o.Header.kid = "key\r\n1";  // a value with a line break stays inside its JSON string
        o.Payload.iss = "vyn";
        o.Payload.sub = "device-1";
        o.Payload.aud = "https://service/";
        // The expected exp is iat + 600, so this setting becomes the token's lifetime.
        o.RefreshTokenAfter = 600;
        o.Payload.AddKeyValue("admin", true);
        // Passed as text, yet the expected payload holds the number 5 without quotes.
        o.Payload.AddKeyValue("count", "5");
        o.Payload.AddKeyValue("note", "\"quoted\" \t\x01 caf\xC3\xA9");
        const std::string token = jwt.Sign();
        const std::string iat = std::to_string(o.Payload.iat);
        requests.push_back(VerifyRequest(a.name, VerifierKey(a.alg), token));
        // The expected line lists header and payload keys in sorted order with their exact values.
        expected.push_back(
            std::string(R"({"header":{"alg":")") + a.name +
            R"(","kid":"key\r\n1","typ":"JWT"},"payload":{"admin":true,"aud":"https://service/",)"
            R"("count":5,"exp":)" +
            std::to_string(o.Payload.iat + 600) + R"(,"iat":)" + iat +
            R"(,"iss":"vyn","note":"\"quoted\" \t\u0001 caf)"
            "\xC3\xA9"
            R"(","sub":"device-1"}})");
        // Refused: a payload changed after signing, and the right token under another key.
        auto segments = test::Segments(token);
        // Keeps the genuine header and signature but puts another payload segment between them, so
        // only the signature check can catch it.
        const std::string forged = segments[0] + ".eyJzdWIiOiJhZG1pbiJ9." + segments[2];
        requests.push_back(VerifyRequest(a.name, VerifierKey(a.alg), forged));
        // Picks a key that must not verify. HS keeps its algorithm but gets another secret, RS is
        // checked against the ES256 key, ES256 against ES384, and the other ES algorithms against
        // ES256.
        const TvynHTTP_JWT_Algorithm other = a.alg <= jwtHS512   ? a.alg
                                             : a.alg <= jwtRS512 ? jwtES256
                                             : a.alg == jwtES256 ? jwtES384
                                                                 : jwtES256;
        requests.push_back(
            VerifyRequest(a.name, other == a.alg ? "another secret" : VerifierKey(other), token));
    }
    // Python and Node each check the whole set and must both match the expected lines.
    for (const std::string& command : {std::string("/usr/bin/python3 " VYN_TEST_PEERS_DIR "/jwt_check.py"),
                                       std::string("node " VYN_TEST_PEERS_DIR "/jwt-verify.mjs")}) {
        const auto answers = Verify(command, requests);
        ASSERT_EQ(answers.size(), requests.size())
            << command << " (needs python3-jwt, and `npm ci` in tests/peers)";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(answers[3 * i], expected[i]) << command;
            // The forged token and the token under the other key must each be answered with an
            // error object.
            EXPECT_EQ(answers[3 * i + 1].rfind("{\"error\":", 0), 0u)
                << command << ": " << answers[3 * i + 1];
            EXPECT_EQ(answers[3 * i + 2].rfind("{\"error\":", 0), 0u)
                << command << ": " << answers[3 * i + 2];
        }
    }
}

// ---- behind the HTTP client -------------------------------------------------------------------

// Answers as a scripted token component would.
class ScriptedTokens : public TvynHTTPTokenSource {
public:
    // Set by each test and called directly from RequestToken, so the test decides whether, when
    // and on which thread the callbacks run.
    std::function<void(TokenCallback, ErrorCallback)> Answer;
    void RequestToken(TokenCallback onToken, ErrorCallback onError) override { Answer(onToken, onError); }
};

// A JWT signer with the test key for alg and the given subject. It is shared so that a client can
// hold it as its token source.
std::shared_ptr<TvynHTTPComponentClient_JWT> NewJwt(TvynHTTP_JWT_Algorithm alg, const std::string& subject) {
    auto jwt = std::make_shared<TvynHTTPComponentClient_JWT>();
    Keys().Use(*jwt, alg);
    jwt->JWTOptions().Payload.sub = subject;
    return jwt;
}

class JWTOverHTTPS : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string c = test::Certs();
        // This server admits only RS256 tokens that verify against the public key file.
        server = test::StartPythonPeer("http-test-server.py",
                                       {"--cert", c + "/server.pem", "--key", c + "/server.key", "--jwt-alg",
                                        "RS256", "--jwt-key", VerifierKey(jwtRS256)});
    }
    static void TearDownTestSuite() { server.process.reset(); }
    void SetUp() override { http.TLSOptions.RootCertFile = test::Certs() + "/ca.pem"; }
    std::string Url(const std::string& path) {
        return "https://localhost:" + std::to_string(server.port) + path;
    }

    static test::Peer server;
    TvynIdHTTP http;
};
test::Peer JWTOverHTTPS::server;

TEST_F(JWTOverHTTPS, TheBearerTokenIsAdmittedRenewedAfterItsTimeAndNeverLogged) {
    auto jwt = NewJwt(jwtRS256, "device-http");
    // A one-second lifetime before the token is signed anew, so the 1100 ms sleep below crosses
    // it.
    jwt->JWTOptions().RefreshTokenAfter = 1;
    int signed_ = 0;
    std::string lastToken;
    // Counts signings and keeps the last token, so the test can match the header and search the
    // log for the token's signature.
    jwt->OnAuthToken = [&](TvynHTTPComponentClientAuthToken_Base&, const std::string&,
                           const std::string& token, const std::string&) {
        ++signed_;
        lastToken = token;
    };
    http.Authentication.Token.JWT = jwt;
    // A stale upper-case Authorization header must be replaced by the bearer token.
    http.Request.CustomHeaders.Add("AUTHORIZATION: stale");
    const std::string log = test::TempDir("jwt-http-log") + "/http.log";
    http.LogOptions.FileName = log;
    http.SetLog(true);
    const std::string echo = http.Get(Url("/first"));
    EXPECT_NE(echo.find(R"("sub": "device-http")"), std::string::npos) << echo;
    EXPECT_NE(echo.find(R"("Authorization": "Bearer )" + lastToken + "\""), std::string::npos) << echo;
    EXPECT_EQ(echo.find("stale"), std::string::npos) << echo;
    http.Get(Url("/again"));
    EXPECT_EQ(signed_, 1);  // still fresh
    std::this_thread::sleep_for(1100ms);
    http.Get(Url("/later"));
    EXPECT_EQ(signed_, 2);  // RefreshTokenAfter passed: signed anew
    http.SetLog(false);
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("Authorization: ****"), std::string::npos);
    // The token's signature segment must not appear anywhere in the traffic log.
    EXPECT_EQ(logged.find(test::Segments(lastToken).at(2)), std::string::npos);

    TvynIdHTTP anonymous;
    anonymous.TLSOptions.RootCertFile = test::Certs() + "/ca.pem";
    try {
        anonymous.Get(Url("/no-token"));
        ADD_FAILURE() << "admitted without a token";
    } catch (const EIdHTTPProtocolException& e) {
        // Without a token the server answers 401.
        EXPECT_EQ(e.ErrorCode(), 401);
    }
}

TEST_F(JWTOverHTTPS, TokenFailuresStopTheRequestWithClearTexts) {
    auto wrongKey = NewJwt(jwtRS256, "x");
    // An EC private key is given where RSA is expected, so signing fails before any request.
    wrongKey->JWTOptions().Algorithms.RS.PrivateKey.SetText(Keys().P256.PrivatePem);
    auto lineBreak = std::make_shared<ScriptedTokens>();
    // A token holding CR LF must be refused before sending.
    lineBreak->Answer = [](auto onToken, auto) { onToken("Bearer", "abc\r\nX-Injected: 1"); };
    const struct {
        std::shared_ptr<TvynHTTPTokenSource> source;
        const char* message;
    } cases[] = {
        {wrongKey, "Error JWT Error. Unable to extract private key"},
        {lineBreak, "The request token holds CR, LF or NUL; nothing was sent."},
    };
    for (const auto& c : cases) {
        http.Authentication.Token.JWT = c.source;
        try {
            http.Get(Url("/refused"));
            ADD_FAILURE() << c.message;
        } catch (const EIdHTTPProtocolException& e) {
            // A protocol exception means a request reached the server, which counts as a failure
            // here.
            ADD_FAILURE() << "sent: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---- behind the WebSocket client --------------------------------------------------------------

class Recorder : public test::EventLines {
public:
    // Records connects, messages and exceptions as lines. An exception with no connection is
    // marked "(none)".
    void Attach(TvynWSClient& c) {
        c.OnConnect = [this](TvynWSConnection&) { Add("connect"); };
        c.OnMessage = [this](TvynWSConnection&, const std::string& t) { Add("message " + t); };
        c.OnException = [this](TvynWSConnection* conn, const std::exception& e) {
            Add(std::string("exception ") + (conn ? "" : "(none) ") + e.what());
        };
    }
};

class JWTOverWebSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This server admits only ES256 bearer tokens that it can verify.
        server = test::StartPythonPeer("ws-bearer-server.py",
                                       {"--jwt-alg", "ES256", "--jwt-key", VerifierKey(jwtES256)});
    }
    static void TearDownTestSuite() { server.process.reset(); }
    // Counts both admitted and refused attempts in the server log, so a test can show that no
    // request reached it.
    static int Requests() {
        const std::string log = server.process->Log();
        int n = 0;
        for (const char* event : {"\"ev\": \"open\"", "\"ev\": \"refused\""}) {
            for (auto at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) ++n;
        }
        return n;
    }
    // Records events, points the client at the server and turns on token authentication. The tests
    // then choose the token source.
    void Prepare(TvynWSClient& c, Recorder& r) {
        r.Attach(c);
        c.SetURL("ws://127.0.0.1:" + std::to_string(server.port) + "/bearer");
        c.Authentication.Enabled = true;
        c.Authentication.Token.Enabled = true;
    }
    static test::Peer server;
};
test::Peer JWTOverWebSocket::server;

TEST_F(JWTOverWebSocket, AdmittedWithTheJWTRefusedWithoutAndTheTokenIsMaskedInTheLog) {
    Recorder r;
    TvynWSClient c;
    Prepare(c, r);
    c.Authentication.Token.JWT = NewJwt(jwtES256, "device-ws");
    const std::string log = test::TempDir("jwt-ws-log") + "/traffic.log";
    c.LogFile.Enabled = true;
    c.LogFile.FileName = log;
    // When the connect fails, the recorded events and the server log are printed.
    ASSERT_TRUE(c.Connect(5000)) << r.Joined() << server.process->Log();
    EXPECT_TRUE(server.process->WaitForLog(R"("sub": "device-ws")")) << server.process->Log();
    // The server echoes the text back, which shows the admitted connection carries data.
    EXPECT_EQ(c.WriteAndWaitData("through", 5000), "through");
    EXPECT_EQ(c.Authentication.Token.AuthName, "Bearer");
    const std::string token = c.Authentication.Token.AuthToken;
    EXPECT_TRUE(c.Disconnect(5000));
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("Authorization: ****"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(test::Segments(token).at(2)), std::string::npos);

    Recorder refused;
    TvynWSClient anonymous;
    Prepare(anonymous, refused);
    // Token authentication is off, so no bearer header is sent and the server refuses the
    // connection.
    anonymous.Authentication.Token.Enabled = false;
    EXPECT_FALSE(anonymous.Connect(5000));
    EXPECT_TRUE(refused.WaitFor("exception")) << refused.Joined();
    EXPECT_EQ(refused.Count("connect"), 0);
    EXPECT_TRUE(server.process->WaitForLog("no bearer token")) << server.process->Log();
}

// An OAuth2 component is asked first; this one answers later from a thread of its own.
TEST_F(JWTOverWebSocket, OAuthIsPreferredAndItsLateTokenGoesOnWithTheConnect) {
    auto oauth = std::make_shared<ScriptedTokens>();
    std::thread answering;
    // Answers from its own thread after 50 ms with a token for another subject, so the server log
    // shows which source was used.
    oauth->Answer = [&](auto onToken, auto) {
        answering = std::thread([onToken] {
            std::this_thread::sleep_for(50ms);
            onToken("Bearer", NewJwt(jwtES256, "from-oauth")->Sign());
        });
    };
    Recorder r;
    TvynWSClient c;
    Prepare(c, r);
    c.Authentication.Token.OAuth = oauth;
    // A JWT source is set as well, under another subject; the server must see "from-oauth" and not
    // this one.
    c.Authentication.Token.JWT = NewJwt(jwtES384, "not-asked");
    // SetActive returns at once. Connecting is true while the token is awaited, and the connect
    // follows once it arrives.
    c.SetActive(true);  // returns while the token is on its way
    EXPECT_TRUE(c.Connecting());
    EXPECT_TRUE(r.WaitFor("connect")) << r.Joined();
    // Joined after the connect event, because the thread is still running until it has delivered
    // the token.
    answering.join();
    EXPECT_TRUE(server.process->WaitForLog(R"("sub": "from-oauth")")) << server.process->Log();
}

TEST_F(JWTOverWebSocket, TokenFailuresAreReportedWithoutAConnection) {
    auto answering =
        [](std::function<void(TvynHTTPTokenSource::TokenCallback, TvynHTTPTokenSource::ErrorCallback)> a) {
            auto s = std::make_shared<ScriptedTokens>();
            s->Answer = std::move(a);
            return s;
        };
    auto badKey = NewJwt(jwtES256, "x");
    // Not a key, so signing fails before anything is sent.
    badKey->JWTOptions().Algorithms.ES.PrivateKey.SetText("not a key");
    // Each failure must give exactly one exception line, with no connection and with the text
    // shown. An OAuth error's description is joined after a space, with its trailing spaces and
    // tab removed.
    const struct {
        std::shared_ptr<TvynHTTPTokenSource> source;
        const char* text;
    } cases[] = {
        {badKey, "JWT Error Unable to load private key"},
        {answering([](auto onToken, auto) { onToken("Bearer", ""); }), "OAuth Error Token is empty"},
        {answering([](auto, auto onError) { onError("invalid_grant", " code expired \t"); }),
         "invalid_grant  code expired"},
        {answering([](auto onToken, auto) { onToken("Bearer\r\nX-Injected: 1", "abc"); }),
         "OAuth Error Token holds CR, LF or NUL"},
    };
    // Taken before the cases; if the count is unchanged afterwards, no attempt reached the server.
    const int before = Requests();
    for (const auto& c : cases) {
        Recorder r;
        TvynWSClient client;
        Prepare(client, r);
        client.Authentication.Token.OAuth = c.source;
        EXPECT_FALSE(client.Connect(2000));
        // The single expected line rules out any connect or message event.
        EXPECT_EQ(r.Lines(), std::vector<std::string>{std::string("exception (none) ") + c.text});
    }
    EXPECT_EQ(Requests(), before);
}

// A token that comes after the activation was given up connects nothing, even after the
// client is gone.
TEST_F(JWTOverWebSocket, ADeactivationGivesTheTokenWaitUp) {
    auto held = std::make_shared<ScriptedTokens>();
    std::vector<TvynHTTPTokenSource::TokenCallback> waiting;
    // Keeps each callback instead of answering, so the test decides when and whether a token
    // arrives.
    held->Answer = [&](auto onToken, auto) { waiting.push_back(onToken); };
    const std::string token = NewJwt(jwtES256, "late")->Sign();
    const int before = Requests();
    {
        Recorder r;
        TvynWSClient c;
        Prepare(c, r);
        c.Authentication.Token.OAuth = held;
        c.SetActive(true);
        EXPECT_TRUE(c.Connecting());
        // Deactivating while the token is pending ends the wait, and Connecting turns false.
        c.SetActive(false);
        EXPECT_FALSE(c.Connecting());
        // A token delivered after the deactivation must not connect within 500 ms.
        waiting.at(0)("Bearer", token);
        EXPECT_FALSE(r.WaitFor("connect", 500ms)) << r.Joined();
        // Each activation asks the source again, so a second callback is now waiting.
        c.SetActive(true);  // a new activation asks again
        ASSERT_EQ(waiting.size(), 2u);
    }
    // The client was destroyed at the end of the block. Delivering its old callback must open no
    // connection.
    waiting.at(1)("Bearer", token);  // the client is gone
    EXPECT_EQ(Requests(), before);
}

}  // namespace
}  // namespace vyn
