// Signature Version 4 against known answers computed independently (sigv4_known_answers.py).
#include "iot/vynHTTP_Amazon_AWS_Signature.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

using namespace std::chrono;

// 2026-12-13 23:59:59 UTC: a second before midnight, so a clock read twice could fall on
// another day.
const TvynUtcDateTime kStamp = sys_days{year{2026} / 12 / 13} + hours{23} + minutes{59} + seconds{59};
// This is the payload hash the signer reports for a request without a body, and the canonical
// requests below end with it.
const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each parameterised test runs twice. The parameter true disables the OpenSSL digests, and the
// instantiation names the two runs OpenSSL and BuiltIn.
class SigV4 : public ::testing::TestWithParam<bool> {
protected:
    SigV4() {
        SetOpenSslDigestsDisabled(GetParam());  // the built-in SHA-256 must give the same answers
        signer.SignatureV4Options = {"AKIDEXAMPLE", "eu-west-1", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                     "iot"};
        // A fixed RequestTime makes the date, and with it every signature, the same on each run.
        signer.RequestTime = kStamp;
    }
    // Switches the digests back to OpenSSL after each test so that the BuiltIn setting does not
    // carry into tests that run later.
    ~SigV4() override { SetOpenSslDigestsDisabled(false); }
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
};

// The extra "name:value" headers are merged with content-type, host, x-amz-content-sha256 and
// x-amz-date, and the signed-header list comes out sorted by name.
TEST_P(SigV4, HttpRequestWithExtraHeaders) {
    TvynStringList headers;
    headers.Add("x-amz-security-token:tok");
    headers.Add("accept:application/json");
    signer.SignPOST("https://iot.eu-west-1.amazonaws.com/things/lamp/shadow?name=a%20b",
                    R"({"state":{"reported":{"on":true}}})", &headers, "application/json");
    EXPECT_EQ(signer.RequestDate(), "20261213T235959Z");
    EXPECT_EQ(signer.RequestContentSHA256(), "14d327d64c6396f2a4058c6df147a4e5cf3d2f6075bb02cc988d07273f3b9f34");
    EXPECT_EQ(signer.SignedHeaders(), "accept;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
    EXPECT_EQ(signer.Signature(), "8e3a4ab7d4a4c8ec9377e6db3f3b87872efbe7d8885ced02938e609d223ce411");
    EXPECT_EQ(signer.AuthorizationHeader(),
              "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/eu-west-1/iot/aws4_request, "
              "SignedHeaders=accept;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
              "Signature=8e3a4ab7d4a4c8ec9377e6db3f3b87872efbe7d8885ced02938e609d223ce411");
    // The same inputs in the same second sign the same.
    const std::string first = signer.Signature();
    // Signing again with the same inputs and RequestTime replaces the earlier result with an
    // identical one.
    signer.SignPOST("https://iot.eu-west-1.amazonaws.com/things/lamp/shadow?name=a%20b",
                    R"({"state":{"reported":{"on":true}}})", &headers, "application/json");
    EXPECT_EQ(signer.Signature(), first);
}

TEST_P(SigV4, PresignedMqttUrl) {
    // In MQTT mode the extra header and the content type stay out of the signature. The resulting
    // signature equals the one the client test expects inside its presigned query.
    signer.Protocol = sv4pMQTT;
    signer.SignatureV4Options.Region = "us-east-1";
    signer.SignatureV4Options.Service = "iotdevicegateway";
    TvynStringList ignored;
    ignored.Add("accept:x");
    signer.SignGET("https://abc123-ats.iot.us-east-1.amazonaws.com/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                   "X-Amz-Credential=AKIDEXAMPLE%2F20261213%2Fus-east-1%2Fiotdevicegateway%2Faws4_request&"
                   "X-Amz-Date=20261213T235959Z&X-Amz-SignedHeaders=host",
                   &ignored, "text/plain");
    EXPECT_EQ(signer.Signature(), "45e6dc8ce3c085e5841e9314dd56fbaf8e8c41b6b45138eb07b1308f46994dd3");
}

INSTANTIATE_TEST_SUITE_P(Digests, SigV4, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BuiltIn" : "OpenSSL"; });

// MQTT mode signs only host: method, path and query lines, a single host line, a blank line, the
// list "host" and the empty-body hash.
TEST(SigV4Canonical, MqttModeRequestLines) {
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
    signer.Protocol = sv4pMQTT;
    signer.SignGET("https://h/mqtt?A=1&B=2", nullptr, "");
    EXPECT_EQ(signer.CanonicalRequest(), std::string("GET\n/mqtt\nA=1&B=2\nhost:h\n\nhost\n") + kEmptyHash);
}

// Headers sort by their full name, so "host-x" follows "host" and "accept" comes first. A URL with
// no path gets "/" and an empty query line.
TEST(SigV4Canonical, HttpHeadersSortByNameWithTheStandardOnes) {
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
    signer.RequestTime = kStamp;
    TvynStringList headers;
    headers.Add("host-x:1");
    headers.Add("accept:x");
    signer.SignGET("https://h", &headers, "t");
    EXPECT_EQ(signer.RequestContentSHA256(), kEmptyHash);
    EXPECT_EQ(signer.CanonicalRequest(),
              std::string("GET\n/\n\naccept:x\ncontent-type:t\nhost:h\nhost-x:1\nx-amz-content-sha256:") +
                  kEmptyHash + "\nx-amz-date:20261213T235959Z\n\n" +
                  "accept;content-type;host;host-x;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
}

// The canonical URI, query and host are what AWS computes from the request as the HTTP client
// sends it (botocore agrees on a wider table in the e2e test).
TEST(SigV4Canonical, UriQueryAndHostAsAwsComputesThem) {
    struct {
        const char* url;
        const char* uri;
        const char* query;
        const char* host;
    } const cases[] = {
        {"https://h/topics/$aws/things/t", "/topics/%24aws/things/t", "", "h"},
        {"https://h/things/%24aws/a%2Fb", "/things/%2524aws/a%252Fb", "", "h"},
        {"https://H.Example:443/a b/\xC3\xA9", "/a%2520b/%25C3%25A9", "", "h.example"},
        {"https://h:8443/x/./y/../z//w/", "/x/z/w/", "", "h:8443"},
        {"http://h:80?b=2&a=1&a=0", "/", "a=0&a=1&b=2", "h"},
        {"http://[::1]:8080/~u", "/~u", "", "[::1]:8080"},
    };
    // MQTT mode keeps the canonical request down to these three values. A raw "$" becomes "%24",
    // an already encoded "%24" becomes "%2524" and a raw blank becomes "%2520". Dot segments and
    // doubled slashes collapse, and the host is lower-cased. Ports 443 on https and 80 on http are
    // dropped, while 8443 and 8080 stay. Query pairs sort by name and then by value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TvynHTTP_Amazon_AWS_Signature_V4 signer;
        signer.Protocol = sv4pMQTT;
        signer.SignGET(c.url, nullptr, "");
        EXPECT_EQ(signer.CanonicalRequest(), std::string("GET\n") + c.uri + "\n" + c.query + "\nhost:" + c.host +
                                                 "\n\nhost\n" + kEmptyHash);
    }
}

// The header name is lower-cased, the value's outer blanks are cut and its inner double blank
// becomes one, and an empty content type adds no content-type header.
TEST(SigV4Canonical, HeaderNamesLowerCaseValuesTrimmedNoEmptyContentType) {
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
    signer.RequestTime = kStamp;
    TvynStringList headers;
    headers.Add("X-Amz-Security-Token:  a  b ");
    signer.SignGET("https://h/", &headers, "");
    EXPECT_EQ(signer.SignedHeaders(), "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
    EXPECT_NE(signer.CanonicalRequest().find("\nx-amz-security-token:a b\n"), std::string::npos);
}

}  // namespace
}  // namespace vyn
