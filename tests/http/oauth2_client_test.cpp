// The OAuth2 client against npm oauth2-mock-server (tests/peers/oauth-mock.mjs, which checks the
// client secret and PKCE): client credentials, the authorization code through a headless
// browser, refresh before expiry, error answers, and the token behind the HTTP client's bearer
// header, checked by python3-jwt against the server's signing key.
#include "http/vynHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "http/vynHTTP_Client.h"
#include "jwt_test_util.h"
#include "oauth2_test_util.h"
#include "peers.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

constexpr char kClientId[] = "vyn-device";
constexpr char kSecret[] = "s3&cr=t+%20x";  // form-encoding matters for every one of these
constexpr int kExpiresIn = 4;               // seconds: the refresh comes at 2

std::string ReadFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

class OAuth2Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string c = test::Certs();
        const std::string dir = test::TempDir("oauth-mock");
        failFile = dir + "/fail";
        publicKey = dir + "/public.pem";
        mock.port = test::FreePort();
        mock.process = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            "node", test::PeersDir() + "/oauth-mock.mjs", "--port", std::to_string(mock.port), "--cert",
            c + "/server.pem", "--key", c + "/server.key", "--client", std::string(kClientId) + ":" + kSecret,
            "--expires-in", std::to_string(kExpiresIn), "--fail-file", failFile, "--public-key-out", publicKey});
        ASSERT_TRUE(mock.process->WaitForLog("\"ready\":true", 30s))
            << mock.process->Log() << " (needs `npm ci` in tests/peers)";
    }
    static void TearDownTestSuite() { mock.process.reset(); }

    static std::string Url(const std::string& path) {
        return "https://localhost:" + std::to_string(mock.port) + path;
    }
    static std::string CaFile() { return test::Certs() + "/ca.pem"; }
    // The mock's log lines of one kind ("authorize", "token"), in order.
    static std::vector<std::string> Requests(const std::string& kind) {
        std::vector<std::string> lines;
        std::istringstream in(mock.process->Log());
        for (std::string line; std::getline(in, line);)
            if (line.find("{\"ev\":\"" + kind + "\"") == 0) lines.push_back(line);
        return lines;
    }
    // An HTTPS echo server that admits only a bearer token signed by the mock.
    static test::Peer StartBearerHttps() {
        const std::string c = test::Certs();
        return test::StartPythonPeer("http-test-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key",
                                                             "--jwt-alg", "RS256", "--jwt-key", publicKey});
    }
    static void FailNextTokenRequest(const std::string& kind) { std::ofstream(failFile) << kind; }

    std::unique_ptr<TvynHTTPComponentClient_OAuth2> NewClient(TvynOAuth2GrantTypes grant) {
        auto c = std::make_unique<TvynHTTPComponentClient_OAuth2>();
        c->AuthorizationServerOptions().AuthURL = Url("/authorize");
        c->AuthorizationServerOptions().TokenURL = Url("/token");
        c->AuthorizationServerOptions().Scope.Add("read");
        c->AuthorizationServerOptions().Scope.Add("write");
        c->OAuth2Options().ClientId = kClientId;
        c->OAuth2Options().ClientSecret = kSecret;
        c->OAuth2Options().GrantType = grant;
        c->LocalServerOptions().Port = test::FreePort();
        c->HTTPClientOptions().TLSOptions.RootCertFile = CaFile();
        c->OpenBrowser = [this](const std::string& url) { browser = test::CurlGet(url, CaFile()); };
        events.Attach(*c);
        return c;
    }
    // The token of the n-th OnAuthToken (from 1).
    std::string Token(int n = 1) {
        int seen = 0;
        for (const std::string& line : events.Lines())
            if (line.rfind("authToken Bearer|", 0) == 0 && ++seen == n) return line.substr(17);
        return {};
    }

    static test::Peer mock;
    static std::string failFile, publicKey;
    test::OAuth2Recorder events;
    test::Got browser;  // what the browser stand-in saw at the end of its redirects
};
test::Peer OAuth2Server::mock;
std::string OAuth2Server::failFile, OAuth2Server::publicKey;

TEST_F(OAuth2Server, ClientCredentialsWithTheRightSecretGiveATokenAWrongOneA401) {
    auto c = NewClient(auth2ClientCredentials);
    c->Start();
    ASSERT_FALSE(Token().empty()) << events.Joined() << mock.process->Log();
    const std::string request = Requests("token").back();
    EXPECT_NE(request.find(R"("grant_type":"client_credentials","client_id":"vyn-device","auth":"form",)"
                           R"("scope":"read write","redirect_uri":"http://127.0.0.1:)"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find(R"("form_secret":true)"), std::string::npos) << request;
    EXPECT_EQ(c->ExpiresIn(), kExpiresIn);
    EXPECT_EQ(c->RefreshTimerInterval(), 0);  // no refresh token for client credentials

    c->OAuth2Options().ClientSecret = "wrong";
    c->Start();
    EXPECT_EQ(events.Find("errorAccessToken "),
              R"(invalid_request|{"error":"invalid_client","error_description":"Client authentication failed"}|)");
    EXPECT_EQ(events.Count("authTokenError invalid_request|"), 1);

    // As HTTP Basic, the secret stays out of the form.
    c->OAuth2Options().ClientSecret.clear();
    c->OAuth2Options().Username = kClientId;
    c->OAuth2Options().Password = kSecret;
    c->Start();
    EXPECT_FALSE(Token(2).empty()) << events.Joined();
    EXPECT_NE(Requests("token").back().find(R"("auth":"basic",)"), std::string::npos);
    EXPECT_NE(Requests("token").back().find(R"("form_secret":false)"), std::string::npos);
}

// Runs the code grant with the test's browser; the verifier is read off the token request.
std::string RunCodeGrant(TvynHTTPComponentClient_OAuth2& c, test::OAuth2Recorder& events) {
    c.Start();
    const std::string parameters = events.Find("beforeAccessToken ");
    const std::string marker = ";code_verifier=";
    const std::size_t at = parameters.find(marker);
    if (at == std::string::npos) return {};
    return parameters.substr(at + marker.size(), parameters.find(';', at + marker.size()) - at - marker.size());
}

TEST_F(OAuth2Server, TheCodeGrantRunsThroughTheBrowserWithStateAndPKCEAndLogsNoSecret) {
    auto c = NewClient(auth2Code);
    const std::string dir = test::TempDir("oauth2-logs");
    c->HTTPClientOptions().LogOptions.FileName = dir + "/token.log";
    c->LocalServerOptions().LogOptions = {true, dir + "/listener.log"};
    const std::string verifier = RunCodeGrant(*c, events);
    EXPECT_EQ(browser.Status, 200) << browser.Error << events.Joined();
    EXPECT_EQ(browser.Body, "The operation was successful, you can close your browser now.");
    const std::string state = c->OAuth2Options().State();
    const std::string authorize = Requests("authorize").back();
    EXPECT_NE(authorize.find(R"("state":")" + state + R"(","client_id":"vyn-device","redirect_uri":")" +
                             c->RedirectURI() + R"(","scope":"read write","code_challenge":")" +
                             test::PkceChallenge(verifier) + R"(","code_challenge_method":"S256"})"),
              std::string::npos)
        << authorize << " verifier " << verifier;
    const std::string request = Requests("token").back();
    EXPECT_NE(request.find(R"("grant_type":"authorization_code")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("code_verifier":true)"), std::string::npos) << request;

    const std::string code = events.Find("afterAuthorizeCode ").substr(0, 36);
    EXPECT_EQ(events.Find("afterAuthorizeCode "), code + "|" + state);
    const std::string token = Token();
    ASSERT_FALSE(token.empty()) << events.Joined();
    EXPECT_EQ(events.Find("afterAccessToken "), token + "|Bearer|4|" + c->RefreshToken() + "|dummy");  // the mock's scope
    EXPECT_EQ(events.Find("httpResponse "), "200|The operation was successful, you can close your browser now.");
    EXPECT_EQ(c->RefreshToken().size(), 36u);
    EXPECT_EQ(c->RefreshTimerInterval(), kExpiresIn / 2);
    const std::string refreshToken = c->RefreshToken();
    c->Stop();

    for (const std::string& log : {ReadFile(dir + "/token.log"), ReadFile(dir + "/listener.log")}) {
        EXPECT_NE(log.find("****"), std::string::npos) << log;
        for (const std::string& secret : {std::string(kSecret), PercentEncodeUtf8(kSecret), code, verifier, token,
                                          test::Segments(token).at(2), refreshToken})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

TEST_F(OAuth2Server, TheRefreshComesBeforeTheTokenExpiresAndRaisesANewToken) {
    auto c = NewClient(auth2Code);
    RunCodeGrant(*c, events);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_FALSE(Token().empty()) << events.Joined();
    ASSERT_TRUE(events.WaitFor("authToken", 2, 10s)) << events.Joined();
    const auto elapsed = std::chrono::steady_clock::now() - first;
    EXPECT_GT(elapsed, 1500ms);
    EXPECT_LT(elapsed, std::chrono::seconds(kExpiresIn));
    EXPECT_NE(Token(2), Token());
    EXPECT_EQ(events.Count("afterRefreshToken " + Token(2) + "|Bearer|4|"), 1) << events.Joined();
    const std::string request = Requests("token").back();
    EXPECT_NE(request.find(R"("grant_type":"refresh_token")"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("refresh_token":true)"), std::string::npos) << request;
    EXPECT_EQ(c->RefreshTimerInterval(), kExpiresIn / 2);  // armed again
    c->Stop();
    EXPECT_EQ(c->RefreshTimerInterval(), 0);
}

TEST_F(OAuth2Server, AnAdversarysRedirectWithAnotherStateMakesNoTokenRequest) {
    auto c = NewClient(auth2Code);
    const std::size_t before = Requests("token").size();
    c->OpenBrowser = [&](const std::string&) {
        browser = test::CurlGet(c->RedirectURI() + "/?code=forged&state=0123456789ABCDEF0123456789ABCDEF");
    };
    c->Start();
    EXPECT_EQ(browser.Status, 500);
    EXPECT_EQ(events.Count("errorAuthorizeCode |State Value 0123456789ABCDEF0123456789ABCDEF is different from request "),
              1)
        << events.Joined();
    EXPECT_EQ(events.Count("authTokenError"), 1);
    EXPECT_EQ(events.Count("authToken "), 0);
    EXPECT_EQ(Requests("token").size(), before);
}

TEST_F(OAuth2Server, ErrorAnswersAndAnAnswerWithALineBreakAreErrorEvents) {
    auto c = NewClient(auth2ClientCredentials);
    FailNextTokenRequest("invalid_grant");
    c->Start();
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"beforeAccessToken " + Url("/token") + "|" +
                                                            "grant_type=client_credentials;scope=read write;"
                                                            "redirect_uri=" + c->RedirectURI() +
                                                            ";client_id=vyn-device;client_secret=" + kSecret,
                                                        "errorAccessToken invalid_grant|forced by the test|https://errors/x",
                                                        "authTokenError invalid_grant|forced by the test"}));
    FailNextTokenRequest("500");
    c->Start();
    EXPECT_EQ(events.Lines().back(), R"(authTokenError invalid_request|{"error":"server_error"})");
    FailNextTokenRequest("crlf");
    c->Start();
    EXPECT_EQ(events.Lines().back(),
              "authTokenError invalid_request|The token answer holds CR, LF or another control character in "
              "access_token or token_type; it was refused.");
    EXPECT_EQ(events.Count("authToken "), 0);
    EXPECT_EQ(events.Count("afterAccessToken"), 0);

    // The browser of a code grant sees the endpoint's refusal; a refresh reports its own.
    auto code = NewClient(auth2Code);
    FailNextTokenRequest("invalid_grant");
    code->Start();
    EXPECT_EQ(browser.Status, 400);
    EXPECT_NE(browser.Body.find("invalid_grant"), std::string::npos) << browser.Body;
    EXPECT_EQ(events.Count("httpResponse 400|"), 1);
    FailNextTokenRequest("invalid_grant");
    code->Refresh("any-refresh-token");
    EXPECT_EQ(events.Find("errorRefreshToken "), "invalid_grant|forced by the test|https://errors/x");
}

TEST_F(OAuth2Server, TheHTTPClientSendsTheOAuth2TokenAsItsBearer) {
    test::Peer service = StartBearerHttps();
    std::shared_ptr<TvynHTTPComponentClient_OAuth2> oauth = NewClient(auth2ClientCredentials);
    TvynIdHTTP http;
    http.TLSOptions.RootCertFile = CaFile();
    http.Authentication.Token.OAuth = oauth;
    const std::string echo = http.Get("https://localhost:" + std::to_string(service.port) + "/resource");
    EXPECT_NE(echo.find(R"("Authorization": "Bearer )" + Token() + "\""), std::string::npos) << echo;
    EXPECT_NE(echo.find(R"("scope": "read write")"), std::string::npos) << echo;  // a claim python3-jwt verified
}

// A WebSocket client of the bearer server on `port` that takes its token from `oauth`.
void BearerClient(TvynWSClient& ws, int port, const std::shared_ptr<TvynHTTPComponentClient_OAuth2>& oauth) {
    ws.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/bearer");
    ws.Authentication.Enabled = true;
    ws.Authentication.Token.Enabled = true;
    ws.Authentication.Token.OAuth = oauth;
}

// Owners take the token the client keeps refreshed: no second browser round, and the request
// after a refresh carries the new token.
TEST_F(OAuth2Server, OwnersTakeTheRefreshedTokenWithoutANewGrant) {
    test::Peer service = StartBearerHttps();
    std::shared_ptr<TvynHTTPComponentClient_OAuth2> oauth = NewClient(auth2Code);
    RunCodeGrant(*oauth, events);
    ASSERT_FALSE(Token().empty()) << events.Joined();
    const std::size_t browsed = Requests("authorize").size();
    TvynIdHTTP http;
    http.TLSOptions.RootCertFile = CaFile();
    http.Authentication.Token.OAuth = oauth;
    const std::string url = "https://localhost:" + std::to_string(service.port) + "/resource";
    EXPECT_NE(http.Get(url).find("Bearer " + Token() + "\""), std::string::npos);
    ASSERT_TRUE(events.WaitFor("authToken", 2, 10s)) << events.Joined();
    EXPECT_NE(http.Get(url).find("Bearer " + Token(2) + "\""), std::string::npos);
    test::Peer bearer = test::StartPythonPeer("ws-bearer-server.py", {"--jwt-alg", "RS256", "--jwt-key", publicKey});
    TvynWSClient ws;  // a reconnect after the refresh, too
    BearerClient(ws, bearer.port, oauth);
    ASSERT_TRUE(ws.Connect(10000)) << bearer.process->Log();
    EXPECT_EQ(ws.Authentication.Token.AuthToken, Token(2));
    ws.SetActive(false);
    EXPECT_EQ(Requests("authorize").size(), browsed);  // no second browser round
    oauth->Stop();
}

// The transport gets its bearer token from the OAuth2 client for either grant: at once with
// client credentials, and from the redirect listener's thread after the browser with a code.
TEST_F(OAuth2Server, TheWebSocketClientConnectsWithTheOAuth2Token) {
    test::Peer service =
        test::StartPythonPeer("ws-bearer-server.py", {"--jwt-alg", "RS256", "--jwt-key", publicKey});
    for (TvynOAuth2GrantTypes grant : {auth2ClientCredentials, auth2Code}) {
        SCOPED_TRACE(grant == auth2Code ? "code" : "client credentials");
        std::shared_ptr<TvynHTTPComponentClient_OAuth2> oauth = NewClient(grant);
        const int before = events.Count("authToken Bearer|");
        TvynWSClient ws;
        BearerClient(ws, service.port, oauth);
        ASSERT_TRUE(ws.Connect(15000)) << service.process->Log();
        EXPECT_EQ(ws.Authentication.Token.AuthToken, Token(before + 1));
        EXPECT_TRUE(service.process->WaitForLog(R"("scope": "read write")")) << service.process->Log();
        ws.SetActive(false);
    }
    TvynWSClient without;  // no token: the server refuses the upgrade
    without.SetURL("ws://127.0.0.1:" + std::to_string(service.port) + "/bearer");
    EXPECT_FALSE(without.Connect(5000));
    EXPECT_TRUE(service.process->WaitForLog("\"ev\": \"refused\"")) << service.process->Log();
}

}  // namespace
}  // namespace vyn
