// The OAuth2 client without an authorization server: settings checks, the authorization URL
// (state, PKCE, encoding), the local redirect listener (state check, favicon, errors, time limit,
// TLS), the browser start, and the token request's parameters up to the point of sending.
#include "http/vynHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "oauth2_test_util.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

// The '&' and '=' make any encoding slip in a form or URL visible. The token tests also check that
// this text never shows in failure messages.
constexpr char kSecret[] = "s3&cr=t";

// A code-grant client whose browser is the test itself: the URL is kept, nothing is opened.
struct CodeClient {
    // The authorization URL uses the reserved .invalid domain, so it can never resolve. The token
    // URL is https on loopback, so Start's https check passes.
    explicit CodeClient(int port = test::FreePort()) : Port(port) {
        c.AuthorizationServerOptions().AuthURL = "https://auth.invalid/authorize";
        c.AuthorizationServerOptions().TokenURL = "https://127.0.0.1:9/token";
        // The spaces around "a" are trimmed: the URL's scope comes out as "a%20b".
        c.AuthorizationServerOptions().Scope.Add(" a ");
        c.AuthorizationServerOptions().Scope.Add("b");
        // The space, '&' and '=' must each be percent-encoded in the URL, giving
        // "my%20client%26x%3D1".
        c.OAuth2Options().ClientId = "my client&x=1";
        c.OAuth2Options().ClientSecret = kSecret;
        c.LocalServerOptions().Port = port;
        // Only records the URL, so no browser process is started.
        c.OpenBrowser = [this](const std::string& url) { Url = url; };
        events.Attach(c);
    }
    std::string Redirect(const std::string& query = {}) const {
        return "http://127.0.0.1:" + std::to_string(Port) + "/" + query;
    }

    int Port;
    std::string Url;  // what the browser was asked to open
    test::OAuth2Recorder events;
    // c is declared last, so it is destroyed first, before the recorder and Url that its handlers
    // write into.
    TvynHTTPComponentClient_OAuth2 c;
};

// The exception text must match exactly. An exception of another type is not caught here, and
// gtest reports it as a failure.
void ExpectStartFails(TvynHTTPComponentClient_OAuth2& c, const std::string& text) {
    try {
        c.Start();
        ADD_FAILURE() << "started: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST(OAuth2Settings, StartRefusesMissingOrUnsafeSettingsWithClearTexts) {
    CodeClient client;
    TvynHTTPComponentClient_OAuth2& c = client.c;
    auto& server = c.AuthorizationServerOptions();
    const std::string authURL = server.AuthURL, tokenURL = server.TokenURL;
    // All three settings are cleared at once and restored one at a time. The failures then show
    // the order of Start's checks: authentication URL, then token URL, then client ID.
    server.AuthURL.clear();
    server.TokenURL.clear();
    c.OAuth2Options().ClientId.clear();
    ExpectStartFails(c, "Authentication URL must not be empty.");
    server.AuthURL = authURL;
    ExpectStartFails(c, "Token URL must not be empty.");
    server.TokenURL = tokenURL;
    ExpectStartFails(c, "Client ID must not be empty.");
    c.OAuth2Options().ClientId = "id";
    server.TokenURL = "http://127.0.0.1:9/token";
    ExpectStartFails(c, "Token URL must begin with https://.");
    server.TokenURL = tokenURL;
    // None of these is a loopback address, and a host name such as localhost is refused too. The
    // message quotes the refused value.
    for (const std::string ip : {"0.0.0.0", "192.168.1.20", "::", "localhost"}) {
        c.LocalServerOptions().IP = ip;
        ExpectStartFails(c, "The local listener's IP must be a loopback address (127.x.x.x or ::1), not \"" + ip + "\".");
    }
    c.LocalServerOptions().IP = "127.0.0.1";
    c.OAuth2Options().GrantType = auth2ClientCredentials;
    server.TokenURL.clear();
    ExpectStartFails(c, "Token URL must not be empty.");
    server.TokenURL = "HTTP://127.0.0.1:9/token";
    ExpectStartFails(c, "Token URL must begin with https://.");
    // No failed Start reached the browser or raised an event.
    EXPECT_TRUE(client.Url.empty());
    EXPECT_TRUE(client.events.Lines().empty()) << client.events.Joined();
}

TEST(OAuth2Authorize, TheURLCarriesStateAndPKCEWithEveryValueEncoded) {
    CodeClient client;
    TvynHTTPComponentClient_OAuth2& c = client.c;
    // The authorization URL already has a query, so the parameters follow with '&' rather than a
    // second '?'.
    c.AuthorizationServerOptions().AuthURL = "https://auth.invalid/authorize?tenant=t1";
    c.Start();
    const std::string url = client.Url;
    const std::string state = c.OAuth2Options().State();
    EXPECT_EQ(url.rfind("https://auth.invalid/authorize?tenant=t1&response_type=code&", 0), 0u) << url;
    EXPECT_EQ(test::QueryValue(url, "client_id"), "my%20client%26x%3D1");
    EXPECT_EQ(test::QueryValue(url, "redirect_uri"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(client.Port));
    EXPECT_EQ(c.RedirectURI(), "http://127.0.0.1:" + std::to_string(client.Port));
    EXPECT_EQ(test::QueryValue(url, "scope"), "a%20b");
    EXPECT_EQ(test::QueryValue(url, "state"), state);
    // The state is 32 upper-case hex digits.
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789ABCDEF"), std::string::npos) << state;
    const std::string challenge = test::QueryValue(url, "code_challenge");
    // 43 URL-safe characters: SHA-256 in unpadded base64url.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(test::QueryValue(url, "code_challenge_method"), "S256");

    // Every start draws a new state and a new verifier.
    c.Start();
    EXPECT_NE(c.OAuth2Options().State(), state);
    EXPECT_NE(test::QueryValue(client.Url, "code_challenge"), challenge);
}

TEST(OAuth2Authorize, AHandledBeforeEventKeepsTheBrowserShutAndTheListenerUp) {
    CodeClient client;
    std::string seen;
    client.c.OnBeforeAuthorizeCode = [&](auto&, std::string& url, bool& handled) {
        seen = url;
        handled = true;
    };
    client.c.Start();
    EXPECT_TRUE(client.Url.empty());
    // Without the tenant query, the parameters start after a '?'.
    EXPECT_EQ(seen.rfind("https://auth.invalid/authorize?response_type=code&", 0), 0u) << seen;
    // The listener answers even though no browser was opened.
    EXPECT_EQ(test::CurlGet(client.Redirect("favicon.ico")).Status, 404);
}

TEST(OAuth2Redirect, TheRightStateLeadsToTheCodeExchangeWithThePKCEVerifier) {
    CodeClient client;
    client.events.HandleBefore = true;  // nothing is sent
    client.c.Start();
    const std::string state = client.c.OAuth2Options().State();
    // %2B decodes to '+', and the plus stays a plus rather than becoming a space, as the next
    // lines show.
    const test::Got got = test::CurlGet(client.Redirect("callback?scope=a%20b&code=the%2Bcode&state=" + state));
    EXPECT_EQ(got.Status, 200) << got.Error;
    // The listener answers a good redirect with 200 and an empty body.
    EXPECT_EQ(got.Body, "");
    EXPECT_EQ(client.events.Find("afterAuthorizeCode "), "the+code|" + state);
    EXPECT_EQ(client.events.Find("httpResponse "), "0|");
    const std::string before = client.events.Find("beforeAccessToken ");
    // Parameter order: grant_type, code, code_verifier, redirect_uri, client_id, client_secret.
    // Values appear decoded in the list.
    const std::string start = "https://127.0.0.1:9/token|grant_type=authorization_code;code=the+code;code_verifier=";
    ASSERT_EQ(before.rfind(start, 0), 0u) << before;
    const std::size_t end = before.find(';', start.size());
    const std::string verifier = before.substr(start.size(), end - start.size());
    EXPECT_EQ(verifier.size(), 43u);
    // Hashing the sent verifier independently must reproduce the challenge that the authorization
    // URL carried.
    EXPECT_EQ(test::PkceChallenge(verifier), test::QueryValue(client.Url, "code_challenge"));
    EXPECT_EQ(before.substr(end), ";redirect_uri=" + client.c.RedirectURI() + ";client_id=my client&x=1;client_secret=" +
                                      kSecret);
    // The code arrived: the listener is closed, and no second redirect can be played.
    EXPECT_FALSE(test::CurlGet(client.Redirect("?code=again&state=" + state)).Error.empty());
    EXPECT_EQ(client.events.Count("beforeAccessToken"), 1);
}

TEST(OAuth2Redirect, FaviconIs404AndAWrongStateEndsTheFlowWithoutATokenRequest) {
    CodeClient client;
    client.c.Start();
    const std::string state = client.c.OAuth2Options().State();
    // A favicon request is not a redirect: it gets 404 and raises no event.
    EXPECT_EQ(test::CurlGet(client.Redirect("favicon.ico")).Status, 404);
    EXPECT_TRUE(client.events.Lines().empty()) << client.events.Joined();

    const test::Got got = test::CurlGet(client.Redirect("?code=stolen&state=EVIL"));
    // A wrong state gets 500. Error and uri stay empty in the events, and the description names
    // both states.
    EXPECT_EQ(got.Status, 500) << got.Error;
    const std::string description = "State Value EVIL is different from request " + state;
    EXPECT_EQ(client.events.Lines(), (std::vector<std::string>{"errorAuthorizeCode |" + description + "||EVIL",
                                                               "authTokenError |" + description}));
    // The right redirect that comes after finds the flow ended.
    EXPECT_FALSE(test::CurlGet(client.Redirect("?code=good&state=" + state)).Error.empty());
    EXPECT_EQ(client.events.Count("beforeAccessToken"), 0);
    EXPECT_EQ(client.events.Count("afterAuthorizeCode"), 0);
}

// An error redirect with the right state is answered with 200, unlike a wrong state, and its
// percent-encoded fields arrive decoded.
TEST(OAuth2Redirect, ErrorParametersAreReportedAndTheListenerCloses) {
    CodeClient client;
    client.c.Start();
    const std::string state = client.c.OAuth2Options().State();
    const test::Got got = test::CurlGet(
        client.Redirect("?error=access_denied&error_description=user%20said%20no&error_uri=https%3A%2F%2Fe&state=" + state));
    EXPECT_EQ(got.Status, 200) << got.Error;
    EXPECT_EQ(client.events.Lines(),
              (std::vector<std::string>{"errorAuthorizeCode access_denied|user said no|https://e|" + state,
                                        "authTokenError access_denied|user said no"}));
    // The listener closes after an error redirect, just as it does after a code.
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());
}

TEST(OAuth2Redirect, TheListenerClosesAfterItsTimeLimit) {
    CodeClient client;
    client.c.LocalServerOptions().TimeoutSeconds = 1;
    const auto started = std::chrono::steady_clock::now();
    client.c.Start();
    // A favicon request does not stop the time limit.
    EXPECT_EQ(test::CurlGet(client.Redirect("favicon.ico")).Status, 404);
    ASSERT_TRUE(client.events.WaitFor("authTokenError", 10s)) << client.events.Joined();
    // The 100 ms margin allows for timer granularity around the 1-second limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(client.events.Lines(),
              std::vector<std::string>{
                  "authTokenError Timeout|No authorization code came within 1 seconds; the local listener was closed."});
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());
}

TEST(OAuth2Redirect, TheListenerSpeaksTLSWhenAskedAndNeverPromptsForAPassPhrase) {
    const std::string certs = test::Certs();
    CodeClient client;
    auto& local = client.c.LocalServerOptions();
    local.SSL = true;
    local.SSLOptions.CertFile = certs + "/server.pem";
    // If Start asked for a pass phrase, it would block here instead of throwing the message below.
    local.SSLOptions.KeyFile = certs + "/client-enc.key";  // encrypted, and not the certificate's key
    ExpectStartFails(client.c, "The local listener's certificate or key cannot be loaded.");
    local.SSLOptions.KeyFile = certs + "/server.key";
    client.c.Start();
    // With SSL on, the redirect URI switches to https.
    EXPECT_EQ(client.c.RedirectURI(), "https://127.0.0.1:" + std::to_string(client.Port));
    // The certificate is checked against ca.pem from the same directory.
    EXPECT_EQ(test::CurlGet("https://localhost:" + std::to_string(client.Port) + "/favicon.ico", certs + "/ca.pem").Status,
              404);
    client.c.Stop();
    // After Stop, even a plain connection to the port fails.
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());
}

TEST(OAuth2Redirect, StopClosesTheListenerAndAStartAfterwardsListensAgain) {
    CodeClient client;
    client.c.Start();
    client.c.Stop();
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());
    client.c.Start();
    EXPECT_EQ(test::CurlGet(client.Redirect("favicon.ico")).Status, 404);
}

// ---- the browser ------------------------------------------------------------------------------

// PATH for the lifetime of the object.
class ScopedPath {
public:
    // Keeps the old PATH to put it back. An unset PATH comes back as an empty one.
    explicit ScopedPath(const std::string& path) : FOld(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", FOld.c_str(), 1); }

private:
    std::string FOld;
};

// A missing file reads as an empty text, which the polling below waits on.
std::string ReadFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(OAuth2Browser, TheDefaultRunsXdgOpenWithTheURLAsItsOnlyArgumentWithoutAShell) {
    const std::string dir = test::TempDir("xdg-open");
    const std::string script = dir + "/xdg-open";
    // The script writes its argument count and first argument to a temporary file, then renames
    // it. The reader therefore sees either no file or the whole line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << dir << "/opened.tmp\"\nmv \"" << dir
                          << "/opened.tmp\" \"" << dir << "/opened\"\n";
    ::chmod(script.c_str(), 0700);
    CodeClient client;
    // A freshly built component supplies the default OpenBrowser.
    client.c.OpenBrowser = TvynHTTPComponentClient_OAuth2().OpenBrowser;  // the default
    // The shell metacharacters would create pwned or pwned2 if the URL ever passed through a
    // shell.
    const std::string hostile = "https://auth.invalid/a;touch${IFS}" + dir + "/pwned;$(touch " + dir + "/pwned2)";
    client.c.AuthorizationServerOptions().AuthURL = hostile;
    {
        // The script's directory comes first in PATH. PATH is restored as soon as Start returns.
        ScopedPath path(dir + ":/usr/bin:/bin");
        client.c.Start();
    }
    // The browser is nobody's child here: the file it writes is the only sign that it ran.
    for (int i = 0; i < 500 && ReadFile(dir + "/opened").empty(); ++i) std::this_thread::sleep_for(20ms);
    const std::string opened = ReadFile(dir + "/opened");
    // "1|" means one argument, and that argument holds the whole URL with its metacharacters
    // untouched.
    EXPECT_EQ(opened.rfind("1|" + hostile + "?response_type=code&", 0), 0u) << opened;
    EXPECT_FALSE(std::ifstream(dir + "/pwned").good());
    EXPECT_FALSE(std::ifstream(dir + "/pwned2").good());
}

TEST(OAuth2Browser, OnlyHttpURLsAreOpenedAndAFailureClosesTheListener) {
    CodeClient client;
    // The before-event may rewrite the URL. A file: URL is refused before OpenBrowser is called,
    // so Url stays empty.
    client.c.OnBeforeAuthorizeCode = [](auto&, std::string& url, bool&) { url = "file:///etc/passwd"; };
    ExpectStartFails(client.c, "WebBrowser cannot be opened.");
    EXPECT_TRUE(client.Url.empty());
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());

    client.c.OnBeforeAuthorizeCode = nullptr;
    client.c.OpenBrowser = TvynHTTPComponentClient_OAuth2().OpenBrowser;  // the default
    {
        // With no xdg-open reachable through PATH, the default browser cannot start and Start
        // throws.
        ScopedPath path(test::TempDir("no-xdg-open"));
        ExpectStartFails(client.c, "WebBrowser cannot be opened.");
    }
    EXPECT_FALSE(test::CurlGet(client.Redirect("favicon.ico")).Error.empty());
    // Neither failure raised an event.
    EXPECT_TRUE(client.events.Lines().empty()) << client.events.Joined();
}

// ---- token requests ---------------------------------------------------------------------------

TEST(OAuth2TokenRequest, ClientCredentialsGoInTheFormOrAsBasicNeverBoth) {
    CodeClient client;
    TvynHTTPComponentClient_OAuth2& c = client.c;
    // Stops each request at the before-event, so that only its parameters are checked.
    client.events.HandleBefore = true;
    c.OAuth2Options().GrantType = auth2ClientCredentials;
    // A fixed port makes redirect_uri predictable text.
    c.LocalServerOptions().Port = 8080;
    c.Start();
    // The client-credentials form carries scope and, with no username, the secret.
    EXPECT_EQ(client.events.Find("beforeAccessToken "),
              "https://127.0.0.1:9/token|grant_type=client_credentials;scope=a b;redirect_uri=http://127.0.0.1:8080;"
              "client_id=my client&x=1;client_secret=" + std::string(kSecret));
    // Once Username and Password are set, client_secret leaves the form, which the test's name
    // says goes as Basic instead.
    c.OAuth2Options().Username = "user";
    c.OAuth2Options().Password = "pass";
    // An empty scope list drops the scope parameter altogether.
    c.AuthorizationServerOptions().Scope.Clear();
    c.Start();
    EXPECT_EQ(client.events.Lines().back(),
              "beforeAccessToken https://127.0.0.1:9/token|grant_type=client_credentials;"
              "redirect_uri=http://127.0.0.1:8080;client_id=my client&x=1");
    // This grant never asks for a browser.
    EXPECT_TRUE(client.Url.empty());
}

TEST(OAuth2TokenRequest, ANonHttpsURLIsAnErrorEventNotASilentNothing) {
    CodeClient client;
    client.c.OAuth2Options().GrantType = auth2ClientCredentials;
    // The check for https runs after this event, so a rewritten http URL is caught and reported as
    // two events rather than thrown.
    client.c.OnBeforeAccessToken = [](auto&, std::string& url, TvynStringList&, bool&) { url = "http://127.0.0.1:9/t"; };
    client.c.Start();
    EXPECT_EQ(client.events.Lines(),
              (std::vector<std::string>{"errorAccessToken invalid_request|Token URL must begin with https://.|",
                                        "authTokenError invalid_request|Token URL must begin with https://."}));
}

TEST(OAuth2TokenRequest, TransportFailuresAreEventsForAGrantAndExceptionsForARefreshSecretsMasked) {
    CodeClient client;
    TvynHTTPComponentClient_OAuth2& c = client.c;
    c.OAuth2Options().GrantType = auth2ClientCredentials;
    // A secret quoted by the failure's text, through the URL.
    c.AuthorizationServerOptions().TokenURL = "https://127.0.0.1:" + std::to_string(test::FreePort()) + "/token?k=" +
                                              std::string(kSecret) + "&r=my-refresh-token";
    c.Start();
    ASSERT_EQ(client.events.Count("errorAccessToken invalid_request|"), 1) << client.events.Joined();
    const std::string failure = client.events.Find("errorAccessToken ");
    // The secret is replaced by "****" in the reported text.
    EXPECT_EQ(failure.find(kSecret), std::string::npos) << failure;
    EXPECT_NE(failure.find("****"), std::string::npos) << failure;
    EXPECT_EQ(client.events.Count("authTokenError invalid_request|"), 1);
    // A refresh that fails in transport throws, with the same masking, and raises no
    // errorRefreshToken.
    try {
        c.Refresh("my-refresh-token");
        ADD_FAILURE() << "refreshed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("my-refresh-token"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.events.Count("errorRefreshToken"), 0);
}

}  // namespace
}  // namespace vyn
