/*
 * Keeps a list of waiters, each a pair of callbacks with an id, so that every RequestToken hears
 * the next outcome of the component. RequestToken registers a waiter and then calls Start.
 * DoAuthToken or DoAuthTokenError takes the whole list under the mutex and calls each waiter
 * before the application's event.
 */
#include "http/vynHTTP_Token_Base.h"

#include <utility>

namespace vyn {

void TvynHTTPComponentClientAuthToken_Base::RequestToken(TokenCallback onToken, ErrorCallback onError) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(FWaitersMutex);
        // Ids start at 1 and only grow, so ForgetWaiter removes only this call's waiter; it finds
        // nothing when Start already reported and took the list.
        id = ++FLastWaiter;
        FWaiters.push_back({id, std::move(onToken), std::move(onError)});
    }
    try {
        Start();
    } catch (...) {
        ForgetWaiter(id);  // the caller hears of the failure from the exception
        throw;
    }
}

std::vector<TvynHTTPComponentClientAuthToken_Base::TWaiter>
TvynHTTPComponentClientAuthToken_Base::TakeWaiters() {
    std::lock_guard lock(FWaitersMutex);
    // Swaps the list out under the lock so the callbacks run without it; waiters added afterwards
    // wait for the next outcome.
    return std::exchange(FWaiters, {});
}

void TvynHTTPComponentClientAuthToken_Base::ForgetWaiter(std::uint64_t id) {
    std::lock_guard lock(FWaitersMutex);
    std::erase_if(FWaiters, [id](const TWaiter& w) { return w.Id == id; });
}

// The owners hear first: one of them may be blocked waiting, an application handler is not.
void TvynHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& tokenType,
                                                        const std::string& token, const std::string& data) {
    for (const TWaiter& w : TakeWaiters()) w.OnToken(tokenType, token);
    if (OnAuthToken) OnAuthToken(*this, tokenType, token, data);
}

void TvynHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& error,
                                                             const std::string& description,
                                                             const std::string& data) {
    for (const TWaiter& w : TakeWaiters()) w.OnError(error, description);
    if (OnAuthTokenError) OnAuthTokenError(*this, error, description, data);
}

}  // namespace vyn
