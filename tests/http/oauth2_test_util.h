// What the OAuth2 client tests share: a recorder of the component's events, a browser stand-in
// (an HTTP GET with libcurl that follows redirects) and the PKCE challenge of a verifier.
#pragma once

#include <curl/curl.h>
#include <openssl/sha.h>

#include <string>

#include "event_lines.h"
#include "foundation/vynBase_Helpers.h"
#include "http/vynHTTP_OAuth2_Client.h"
#include "platform/vynPlatform_Base64.h"

namespace vyn::test {

// One line per event: "<event> <arguments joined by |>".
class OAuth2Recorder : public EventLines {
public:
    // Replaces each handler named here on c with one that appends a line. The lambdas capture
    // this, so the recorder has to outlive every event that c raises.
    void Attach(TvynHTTPComponentClient_OAuth2& c) {
        c.OnAuthToken = [this](auto&, const std::string& type, const std::string& token, const std::string&) {
            Add("authToken " + type + "|" + token);
        };
        c.OnAuthTokenError = [this](auto&, const std::string& error, const std::string& description,
                                    const std::string&) { Add("authTokenError " + error + "|" + description); };
        // Empty fields keep their separators. A state mismatch with no error and no uri reads
        // "errorAuthorizeCode |<description>||EVIL".
        c.OnErrorAuthorizeCode = [this](auto&, const std::string& error, const std::string& description,
                                        const std::string& uri, const std::string& state, const std::string&) {
            Add("errorAuthorizeCode " + error + "|" + description + "|" + uri + "|" + state);
        };
        c.OnAfterAuthorizeCode = [this](auto&, const std::string& code, const std::string& state,
                                        const std::string&, const std::string&, bool&) {
            Add("afterAuthorizeCode " + code + "|" + state);
        };
        c.OnBeforeAccessToken = [this](auto&, std::string& url, TvynStringList& parameters, bool& handled) {
            Add("beforeAccessToken " + url + "|" + Items(parameters));
            // Only this before-event answers handled. The tests set HandleBefore to true when the
            // access-token request must stop here, so that nothing is sent.
            handled = HandleBefore;
        };
        c.OnBeforeRefreshToken = [this](auto&, std::string& url, TvynStringList& parameters, bool&) {
            Add("beforeRefreshToken " + url + "|" + Items(parameters));
        };
        // Builds one handler per event name for the two events that share this signature. name
        // always points at a string literal, which lasts as long as the program, so the captured
        // pointer stays valid.
        auto after = [this](const char* name) {
            return [this, name](auto&, const std::string& token, const std::string& type, const std::string& expires,
                                const std::string& refresh, const std::string& scope, const std::string&, bool&) {
                Add(std::string(name) + " " + token + "|" + type + "|" + expires + "|" + refresh + "|" + scope);
            };
        };
        c.OnAfterAccessToken = after("afterAccessToken");
        c.OnAfterRefreshToken = after("afterRefreshToken");
        auto error = [this](const char* name) {
            return [this, name](auto&, const std::string& e, const std::string& description, const std::string& uri,
                                const std::string&) { Add(std::string(name) + " " + e + "|" + description + "|" + uri); };
        };
        c.OnErrorAccessToken = error("errorAccessToken");
        c.OnErrorRefreshToken = error("errorRefreshToken");
        // When the token request stops at the before-event, the tests expect this line to read
        // "httpResponse 0|".
        c.OnHTTPResponse = [this](auto&, int& code, std::string& text) {
            Add("httpResponse " + std::to_string(code) + "|" + text);
        };
    }
    // The first line that starts with `prefix`, without the prefix; empty when none.
    std::string Find(const std::string& prefix) {
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return {};
    }
    bool HandleBefore = false;  // what OnBeforeAccessToken answers

private:
    static std::string Items(const TvynStringList& items) {
        std::string text;
        // Puts ';' only between items: {"grant_type=x", "code=y"} gives "grant_type=x;code=y", and
        // an empty list gives an empty text.
        for (int i = 0; i < items.Count(); ++i) text += (i ? ";" : "") + items[i];
        return text;
    }
};

struct Got {
    // libcurl leaves 0 here when no response arrived, as happens when the listener is closed.
    long Status = 0;
    std::string Body;
    std::string Error;  // libcurl's, when nothing came
};

// A GET that follows redirects, as a browser does; `caFile` verifies HTTPS servers.
inline Got CurlGet(const std::string& url, const std::string& caFile = {}) {
    Got got;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A listener that accepts but never answers makes the test fail after 30 seconds instead of
    // hanging it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.Body);
    // The unary + turns the capture-free lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning size * n tells libcurl that every byte was taken.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* body) {
        static_cast<std::string*>(body)->append(data, size * n);
        return size * n;
    });
    // Error is set only on failure, and Body may still hold whatever arrived before it.
    if (const CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) got.Error = curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.Status);
    curl_easy_cleanup(curl);
    return got;
}

// The value of `name` in the query of `url`, as written (percent-encoded).
inline std::string QueryValue(const std::string& url, const std::string& name) {
    for (std::size_t at = url.find_first_of("?&"); at != std::string::npos; at = url.find('&', at + 1)) {
        if (url.compare(at + 1, name.size() + 1, name + "=") != 0) continue;
        const std::size_t start = at + name.size() + 2;
        // With no '&' after start, find gives npos. npos - start is then longer than the rest, so
        // substr takes the value to the end.
        return url.substr(start, url.find('&', start) - start);
    }
    return {};
}

// base64url(SHA-256(verifier)) without padding, computed apart from the client's code.
inline std::string PkceChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32-byte digest encodes to 44 characters ending in one '='. Trimming that leaves 43, the
    // length the tests expect.
    std::string text = Base64Encode(digest);
    text.erase(text.find_last_not_of('=') + 1);
    // Maps the standard alphabet to the URL-safe one: '+' becomes '-' and '/' becomes '_'.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

}  // namespace vyn::test
