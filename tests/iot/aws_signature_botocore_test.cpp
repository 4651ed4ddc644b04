// Signature Version 4 cross-checked with botocore (sigv4-service.py): for a table of requests,
// the canonical request, the string to sign and the Authorization line must be botocore's, both
// for the request as described and for the request as the HTTP client really sent it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "http/vynHTTP_Client.h"
#include "iot/vynHTTP_Amazon_AWS_Signature.h"
#include "peers.h"
#include "platform/vynPlatform_HTTP.h"

namespace vyn {
namespace {

using namespace std::chrono;

const TvynUtcDateTime kStamp = sys_days{year{2026} / 12 / 13} + hours{23} + minutes{59} + seconds{59};
constexpr char kAccess[] = "AKIDEXAMPLE", kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

struct Case {
    const char* name;
    std::string method, target;  // path and query, appended to a scheme and host
    std::vector<std::string> headers;  // extra signed headers, "Name: value"
    std::string contentType, body;
};

const std::vector<Case> kCases = {
    {"ReservedTopic", "POST", "/topics/$aws/things/t/shadow/update?qos=1", {}, "application/json",
     R"({"state":{"reported":{"on":true}}})"},
    {"EncodedDollarAndSlash", "GET", "/things/%24aws/a%2Fb/shadow", {}, "", ""},
    {"UnicodeAndBlank", "PUT", "/caf\xC3\xA9/na me/\xE2\x82\xAC", {}, "application/octet-stream",
     std::string("\x00\xFF\x01\x80 binary", 12)},
    {"DotSegmentsAndDoubleSlash", "POST", "/things/./x/../y//z/", {}, "text/plain;  charset=utf-8", "x"},
    {"SessionTokenMixedCase", "GET", "/things/lamp/shadow?name=b&name=a&accept=1",
     {"X-Amz-Security-Token:  FwoG/ab+c=  token ", "Accept: application/json"}, "", ""},
    {"SubDelimiters", "POST", "/a~b-c_d.e/!'()*+,;=:@/[x]", {}, "application/json", "{}"},
    {"Root", "GET", "/", {}, "", ""},
};

// "field hex" lines as a map of field to text.
std::map<std::string, std::string> ParseAnswer(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string field, hex;
    while (lines >> field >> hex) {
        std::string value;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        out[field] = value;
    }
    return out;
}

class SigV4Botocore : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        service = test::StartPythonPeer("sigv4-service.py", {"--access", kAccess, "--secret", kSecret});
    }
    static void TearDownTestSuite() { service.process.reset(); }

    // Signs the case for `origin` ("scheme://host[:port]"); the headers to send come back.
    std::vector<std::string> Sign(const std::string& origin) {
        const Case& c = GetParam();
        signer.SignatureV4Options = {kAccess, "eu-west-1", kSecret, "iot"};
        signer.RequestTime = kStamp;
        TvynStringList extra;
        for (const std::string& line : c.headers) extra.Add(line);
        const std::string url = origin + c.target;
        if (c.method == "GET") {
            signer.SignGET(url, &extra, c.contentType);
        } else if (c.method == "POST") {
            signer.SignPOST(url, c.body, &extra, c.contentType);
        } else {
            signer.SignPUT(url, c.body, &extra, c.contentType);
        }
        std::vector<std::string> headers = c.headers;
        headers.push_back("x-amz-date: " + signer.RequestDate());
        headers.push_back("x-amz-content-sha256: " + signer.RequestContentSHA256());
        if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
        return headers;
    }

    void ExpectBotocoreAgrees(const std::map<std::string, std::string>& answer) {
        EXPECT_EQ(signer.CanonicalRequest(), answer.at("canonical_request"));
        EXPECT_EQ(signer.StringToSign(), answer.at("string_to_sign"));
        EXPECT_EQ(signer.AuthorizationHeader(), "Authorization: " + answer.at("authorization"));
        EXPECT_EQ(signer.RequestContentSHA256(), answer.at("payload_hash"));
    }

    static test::Peer service;
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
};
test::Peer SigV4Botocore::service;

// The request described to botocore, on hosts the stand-in cannot be: default ports written out,
// upper-case names, another port, an IPv6 literal.
TEST_P(SigV4Botocore, DescribedRequestSignsAsBotocoreDoes) {
    for (const std::string origin : {"https://IOT.eu-west-1.AmazonAWS.com:443", "https://iot.example.com:8443",
                                     "http://iot.example.com:80", "http://[::1]:8080"}) {
        SCOPED_TRACE(origin);
        TvynHttpRequest oracle;
        oracle.Method = "POST";
        oracle.Url = "http://127.0.0.1:" + std::to_string(service.port) + "/oracle";
        oracle.Body = GetParam().body;
        for (const std::string& line : Sign(origin)) oracle.Headers.push_back("X-Oracle-Header: " + line);
        oracle.Headers.push_back("X-Oracle-Method: " + GetParam().method);
        oracle.Headers.push_back("X-Oracle-Url: " + UrlAsSent(origin + GetParam().target));
        oracle.Headers.push_back("X-Oracle-Date: " + signer.RequestDate());
        ExpectBotocoreAgrees(ParseAnswer(HttpRequest(oracle, {}).Body));
    }
}

// The request as libcurl put it on the wire: the service recomputes the signature from the Host
// header, the request target and the headers it received.
TEST_P(SigV4Botocore, SentRequestIsValidWhereItArrives) {
    const Case& c = GetParam();
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.port);
    TvynIdHTTP http;
    for (const std::string& line : Sign(origin)) {
        if (!line.starts_with("Content-Type")) http.Request.CustomHeaders.Add(line);
    }
    http.Request.ContentType = c.contentType;
    http.Request.CustomHeaders.Add(signer.AuthorizationHeader());
    const std::string url = origin + c.target;
    const auto answer = ParseAnswer(c.method == "GET" ? http.Get(url) : c.method == "POST" ? http.Post(url, c.body)
                                                                                            : http.Put(url, c.body));
    EXPECT_EQ(answer.at("verdict"), "valid");
    EXPECT_EQ(answer.at("host"), "127.0.0.1:" + std::to_string(service.port));
    if (answer.count("canonical_request")) ExpectBotocoreAgrees(answer);
}

INSTANTIATE_TEST_SUITE_P(Table, SigV4Botocore, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyn
