// An OAuth 2.0 token client (RFC 6749): the authorization-code grant through the system's web
// browser and a local redirect listener, with PKCE S256 (RFC 7636), or the client-credentials
// grant; tokens exchanged and refreshed at the token endpoint over HTTPS, a refresh armed before
// the token expires, and every outcome told through events.
//
// Start runs on the caller's thread and returns once the browser is opened or the client
// credentials are exchanged. A redirect is handled on a thread of the local listener and a timed
// refresh on the component's clock thread, so owners hear OnAuthToken on any of them. The
// options are read while the component works: change them while it is stopped. Never destroy
// the component from one of its own events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/vynHTTP_Client.h"
#include "http/vynHTTP_Token_Base.h"

namespace vyn {

enum TvynOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

struct TvynHTTPOAuthAuthorizationServer_Options {
    std::string AuthURL;
    std::string TokenURL;  // must begin with https://
    TvynStringList Scope;  // one scope a line
    void Assign(const TvynHTTPOAuthAuthorizationServer_Options& source) { *this = source; }
};

struct TvynHTTPOAuthSSL_Options {
    std::string CertFile;  // PEM chain
    std::string KeyFile;   // PEM key
    std::string Password;  // pass phrase of the key; an encrypted key is never prompted for
    int Port = 0;          // the listener's port with SSL; 0: LocalServerOptions.Port
    void Assign(const TvynHTTPOAuthSSL_Options& source) { *this = source; }
};

struct TvynHTTPOAuthLogFile {
    bool Enabled = false;
    std::string FileName;
    void Assign(const TvynHTTPOAuthLogFile& source) { *this = source; }
};

struct TvynHTTPOAuthLocalServer_Options {
    std::string IP = "127.0.0.1";  // a loopback address: 127.x.x.x or ::1
    int Port = 8080;
    std::string RedirectURL;  // announced instead of the computed one when set
    bool SSL = false;
    TvynHTTPOAuthSSL_Options SSLOptions;
    TvynHTTPOAuthLogFile LogOptions;
    // The listener closes when no redirect came within this time.
    int TimeoutSeconds = 300;
    void Assign(const TvynHTTPOAuthLocalServer_Options& source) { *this = source; }
};

class TvynHTTPOAuth2_Options {
public:
    std::string ClientId;
    std::string ClientSecret;
    // HTTP Basic credentials of the token requests when Username is set; the client secret then
    // stays out of the form (one authentication method per request).
    std::string Username;
    std::string Password;
    TvynOAuth2GrantTypes GrantType = auth2Code;

    // The state of an authorization request: read while empty, it becomes 32 upper-case hex
    // digits from the cryptographic random source.
    const std::string& State();
    void SetState(std::string value) { FState = std::move(value); }
    // Copies everything but the state.
    void Assign(const TvynHTTPOAuth2_Options& source);

private:
    std::string FState;
};

struct TvynHTTPOAuthHTTPClient_Options {
    TvynIdHTTPTLS_Options TLSOptions;
    TvynHttpLogFile LogOptions;  // a file name turns the log of the token requests on
    void Assign(const TvynHTTPOAuthHTTPClient_Options& source) {
        TLSOptions.Assign(source.TLSOptions);
        LogOptions.Assign(source.LogOptions);
    }
};

class TvynHTTPComponentClient_OAuth2;

using TvynOAuth2BeforeAuthorizeCodeEvent =
    std::function<void(TvynHTTPComponentClient_OAuth2& sender, std::string& url, bool& handled)>;
using TvynOAuth2AfterAuthorizeCodeEvent = std::function<void(
    TvynHTTPComponentClient_OAuth2& sender, const std::string& code, const std::string& state,
    const std::string& scope, const std::string& rawParams, bool& handled)>;
using TvynOAuth2ErrorAuthorizeCodeEvent = std::function<void(
    TvynHTTPComponentClient_OAuth2& sender, const std::string& error, const std::string& errorDescription,
    const std::string& errorURI, const std::string& state, const std::string& rawParams)>;
// Parameters are "name=value" items, unencoded: each name and value is form-encoded when sent.
using TvynOAuth2BeforeTokenEvent = std::function<void(TvynHTTPComponentClient_OAuth2& sender, std::string& url,
                                                      TvynStringList& parameters, bool& handled)>;
using TvynOAuth2AfterTokenEvent = std::function<void(
    TvynHTTPComponentClient_OAuth2& sender, const std::string& accessToken, const std::string& tokenType,
    const std::string& expiresIn, const std::string& refreshToken, const std::string& scope,
    const std::string& rawParams, bool& handled)>;
using TvynOAuth2ErrorTokenEvent = std::function<void(
    TvynHTTPComponentClient_OAuth2& sender, const std::string& error, const std::string& errorDescription,
    const std::string& errorURI, const std::string& rawParams)>;
using TvynOAuth2HTTPResponseEvent =
    std::function<void(TvynHTTPComponentClient_OAuth2& sender, int& code, std::string& text)>;

class TvynHTTPComponentClient_OAuth2 : public TvynHTTPComponentClientAuthToken_Base {
public:
    TvynHTTPComponentClient_OAuth2();
    ~TvynHTTPComponentClient_OAuth2() override;

    TvynHTTPOAuthAuthorizationServer_Options& AuthorizationServerOptions() { return FAuthorizationServerOptions; }
    void SetAuthorizationServerOptions(const TvynHTTPOAuthAuthorizationServer_Options& value) {
        FAuthorizationServerOptions.Assign(value);
    }
    TvynHTTPOAuthLocalServer_Options& LocalServerOptions() { return FLocalServerOptions; }
    void SetLocalServerOptions(const TvynHTTPOAuthLocalServer_Options& value) { FLocalServerOptions.Assign(value); }
    TvynHTTPOAuth2_Options& OAuth2Options() { return FOAuth2Options; }
    void SetOAuth2Options(const TvynHTTPOAuth2_Options& value) { FOAuth2Options.Assign(value); }
    TvynHTTPOAuthHTTPClient_Options& HTTPClientOptions() { return FHTTPClientOptions; }
    void SetHTTPClientOptions(const TvynHTTPOAuthHTTPClient_Options& value) { FHTTPClientOptions.Assign(value); }

    TvynOAuth2BeforeAuthorizeCodeEvent OnBeforeAuthorizeCode;  // handled: the browser is not opened
    TvynOAuth2AfterAuthorizeCodeEvent OnAfterAuthorizeCode;    // handled: the code is not exchanged
    TvynOAuth2ErrorAuthorizeCodeEvent OnErrorAuthorizeCode;
    TvynOAuth2BeforeTokenEvent OnBeforeAccessToken;  // handled: nothing is sent
    TvynOAuth2AfterTokenEvent OnAfterAccessToken;    // handled: no OnAuthToken, no refresh token kept
    TvynOAuth2ErrorTokenEvent OnErrorAccessToken;
    TvynOAuth2BeforeTokenEvent OnBeforeRefreshToken;
    TvynOAuth2AfterTokenEvent OnAfterRefreshToken;
    TvynOAuth2ErrorTokenEvent OnErrorRefreshToken;
    TvynOAuth2HTTPResponseEvent OnHTTPResponse;  // the answer to the browser's redirect

    // Opens the authorization page. The default starts xdg-open with the URL as its argument,
    // without a shell. @throws std::exception when the browser cannot be started.
    std::function<void(const std::string& url)> OpenBrowser;

    // Forgets the refresh token and runs the grant GrantType names. Errors of the settings, of
    // the listener and of the browser are thrown; those of the token endpoint are events.
    // @throws std::runtime_error
    void Start() override;
    // Closes the local listener and disarms the refresh; a token request under way still
    // reports its outcome but arms nothing.
    void Stop();
    // Refreshes with `refreshToken` on the calling thread. Error answers are events.
    // @throws std::runtime_error when no answer came (the reason, secrets masked)
    void Refresh(const std::string& refreshToken);

    std::string RefreshToken() const;
    int ExpiresIn() const;  // seconds of the last token; 0 before the first
    // The last token raised while its expires_in lasts (a token without one: until the next).
    std::pair<std::string, std::string> CurrentToken() const override;
    // Seconds the refresh is armed for; 0 while it is not.
    int RefreshTimerInterval() const;
    // The redirect URI announced to the authorization server.
    std::string RedirectURI() const;

private:
    class TListener;
    struct TPendingAuthorization {
        std::string State, CodeVerifier, RedirectURI;
    };
    struct TTokenRequest;
    struct TPosted;
    struct TAnswer {
        int Status = 0;  // 0: no answer of the token endpoint; the listener answers 200
        std::string Text;
    };
    using TParams = std::vector<std::pair<std::string, std::string>>;

    void Authorize();
    std::string AuthorizationURL(const TPendingAuthorization& pending);
    void OpenAuthorizationPage(const std::string& url);
    void StartListener();
    void StopListener();
    void JoinStoppedListeners();
    TAnswer HandleRedirect(const std::string& path, const TParams& params);
    TAnswer ExchangeCode(const std::string& code, const TPendingAuthorization& pending);
    void ListenerTimedOut();

    TTokenRequest NewTokenRequest(bool refresh, const TParams& grant, bool scope, const std::string& redirectURI);
    TAnswer Send(TTokenRequest& r);
    TPosted Post(const TTokenRequest& r);
    TAnswer Answered(const TTokenRequest& r, int status, const std::string& body);
    TAnswer Refused(const TTokenRequest& r, int status, const std::string& body);
    TAnswer Failed(const TTokenRequest& r, const std::string& message);
    void DoTokenAnswer(const TTokenRequest& r, const std::string& body);
    void DoTokenError(const TTokenRequest& r, const std::string& error, const std::string& description,
                      const std::string& errorURI, const std::string& rawParams);
    void KeepToken(const TTokenRequest& r, const std::string& refreshToken, const std::string& expiresIn);

    void ArmRefresh(int seconds);
    void StartClock();
    void RunClock();
    void Tick(const std::string& refreshToken);

    TvynHTTPOAuthAuthorizationServer_Options FAuthorizationServerOptions;
    TvynHTTPOAuthLocalServer_Options FLocalServerOptions;
    TvynHTTPOAuth2_Options FOAuth2Options;
    TvynHTTPOAuthHTTPClient_Options FHTTPClientOptions;

    mutable std::mutex FMutex;  // guards what follows; never held while calling out
    std::string FRefreshToken;
    int FExpiresIn = 0;
    // The last token raised and when it lapses: owners take it up to then (CurrentToken).
    std::pair<std::string, std::string> FCurrent;
    std::chrono::steady_clock::time_point FCurrentLapses{};
    std::optional<TPendingAuthorization> FPending;
    std::unique_ptr<TListener> FListener;
    std::vector<std::unique_ptr<TListener>> FStoppedListeners;  // their threads not joined yet
    std::set<TvynIdHTTP*> FRequests;                            // token requests under way
    std::uint64_t FStops = 0;  // a request started before the last Stop arms no refresh
    using TClock = std::chrono::steady_clock;
    std::optional<TClock::time_point> FRefreshAt, FListenerCloseAt;
    int FRefreshInterval = 0;
    bool FClockQuit = false;
    std::condition_variable FClockWake;
    std::thread FClock;  // started on first use
};

}  // namespace vyn
