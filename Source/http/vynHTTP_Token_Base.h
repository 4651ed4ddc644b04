// The token components behind an Authorization header (OAuth2, JWT), and what their owners,
// the HTTP client and the WebSocket client, ask of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/vynBase_Classes.h"

namespace vyn {

// What an owner asks of a token component: start getting a token and tell the outcome through
// one of the two callbacks, from any thread, possibly before RequestToken returns.
class TvynHTTPTokenSource {
public:
    virtual ~TvynHTTPTokenSource() = default;
    using TokenCallback = std::function<void(const std::string& tokenType, const std::string& token)>;
    using ErrorCallback = std::function<void(const std::string& error, const std::string& description)>;
    virtual void RequestToken(TokenCallback onToken, ErrorCallback onError) = 0;
    // Seconds a token is used before a new one is asked for; 0: for ever.
    virtual int RefreshAfter() const { return 0; }
    // A token the component keeps valid itself (an OAuth2 client refreshes its own), as type and
    // token; both empty when it has none. Owners take it rather than start a new grant.
    virtual std::pair<std::string, std::string> CurrentToken() const { return {}; }
};

// A token component: Start gets a token, and the outcome is told as OnAuthToken or
// OnAuthTokenError. Each RequestToken also hears the first outcome that follows it, whoever
// started the work, so owners sharing one component never wait for one another.
class TvynHTTPComponentClientAuthToken_Base : public TvynComponent_Base, public TvynHTTPTokenSource {
public:
    std::function<void(TvynHTTPComponentClientAuthToken_Base& sender, const std::string& tokenType,
                       const std::string& token, const std::string& data)>
        OnAuthToken;
    std::function<void(TvynHTTPComponentClientAuthToken_Base& sender, const std::string& error,
                       const std::string& errorDescription, const std::string& data)>
        OnAuthTokenError;

    virtual void Start() = 0;
    void RequestToken(TokenCallback onToken, ErrorCallback onError) override;

protected:
    void DoAuthToken(const std::string& tokenType, const std::string& token, const std::string& data);
    void DoAuthTokenError(const std::string& error, const std::string& description, const std::string& data);

private:
    struct TWaiter {
        std::uint64_t Id = 0;
        TokenCallback OnToken;
        ErrorCallback OnError;
    };
    std::vector<TWaiter> TakeWaiters();
    void ForgetWaiter(std::uint64_t id);

    std::mutex FWaitersMutex;
    std::vector<TWaiter> FWaiters;
    std::uint64_t FLastWaiter = 0;
};

}  // namespace vyn
