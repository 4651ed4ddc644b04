// The form in which the HTTP client sends a URL (and a signature covers it).
#include "platform/vynPlatform_HTTP.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

// Each row pairs an input with the exact string expected: scheme and host lowercased, a default
// port dropped, dot segments resolved, the fragment cut, spaces, UTF-8 and unsafe characters
// percent-encoded, stray % escaped as %25, an empty path given "/", and text that is no URL
// returned unchanged.
TEST(UrlAsSent, Table) {
    struct {
        const char* given;
        const char* sent;
    } const cases[] = {
        {"HTTPS://Host.Example:443/a/./b/../c//d?x=1#fragment", "https://host.example/a/c//d?x=1"},
        {"http://h:8080/a b/\xC3\xA9?q=a b&r=/?", "http://h:8080/a%20b/%C3%A9?q=a%20b&r=/?"},
        {"http://user:p%40ss@H/%zz%2F%", "http://user:p%40ss@h/%25zz%2F%25"},
        {"http://h/[x]{y}|\"<>^`\\", "http://h/%5Bx%5D%7By%7D%7C%22%3C%3E%5E%60%5C"},
        {"http://h/!$&'()*+,;=:@~", "http://h/!$&'()*+,;=:@~"},
        {"http://[::1]:80", "http://[::1]/"},
        {"wss://h:443/x", "wss://h/x"},
        {"https://h:80/x", "https://h:80/x"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/..", "http://h/"},
        {"http://h?x", "http://h/?x"},
        {"not a url", "not a url"},
    };
    // The input is streamed into the failure message, so a broken row names itself.
    for (const auto& c : cases) EXPECT_EQ(UrlAsSent(c.given), c.sent) << c.given;
}

}  // namespace
}  // namespace vyn
