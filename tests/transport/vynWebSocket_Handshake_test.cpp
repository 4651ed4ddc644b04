/*
 * Tests the client side of the WebSocket opening handshake: key generation and the accept value
 * derived from a key, the request lines built from a TvynWSHandshakeRequest, and the refusal of
 * request text with line-breaking bytes. It also tests the response reader. TvynWSHandShakeClient
 * is driven as Feed until complete, then ScanHeaders, then Verify against the sent key and the
 * requested protocol list. The response cases pin the exact exception text of each failure.
 */
#include "transport/vynWebSocket_Handshake.h"

#include <gtest/gtest.h>

#include "platform/vynPlatform_Base64.h"

namespace vyn {
namespace {

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 section 1.3
// The accept value the test expects WebSocketAccept to derive from kKey.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Copies a TvynStringList into a vector so whole request lines can be compared with a single
// EXPECT_EQ.
std::vector<std::string> Lines(const TvynStringList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.Count(); ++i) out.push_back(l[i]);
    return out;
}

TEST(Handshake, KeysAndAccept) {
    EXPECT_EQ(WebSocketAccept(kKey), kAccept);
    // Each of 200 fresh keys must be 24 Base64 characters that decode to exactly 16 bytes, with no
    // byte equal to 255.
    for (int i = 0; i < 200; ++i) {
        const std::string key = NewWebSocketKey();
        ASSERT_EQ(key.size(), 24u);
        const TBytes raw = Base64Decode(key);
        ASSERT_EQ(raw.size(), 16u);
        EXPECT_EQ(std::count(raw.begin(), raw.end(), 255), 0);
    }
}

TEST(Handshake, RequestLines) {
    TvynWSHandshakeRequest r;
    r.Host = "h.example";
    r.Port = 8080;
    r.ProtocolList = "mqtt";
    r.Basic = true;
    r.User = "u";
    r.Password = "p\xC3\xA9";  // é is one byte of the ANSI code page
    r.Token = true;
    r.AuthName = "Bearer";
    r.AuthToken = "tok";
    r.ExtensionOffers = {"permessage-deflate; client_max_window_bits"};
    TvynStringList lines;
    BuildHandshakeRequest(r, kKey, lines);
    // Expected order: request line, Host with the port, Upgrade, Connection, key, Origin
    // defaulting to the host, protocol, then the Basic and token Authorization lines, extensions,
    // and the version last. The Basic credentials are "u:p" plus the single byte 0xE9, so the
    // UTF-8 pair C3 A9 is expected to be converted before encoding.
    EXPECT_EQ(
        Lines(lines),
        (std::vector<std::string>{
            "GET / HTTP/1.1", "Host: h.example:8080", "Upgrade: websocket", "Connection: Upgrade",
            "Sec-WebSocket-Key: " + kKey, "Origin: h.example", "Sec-WebSocket-Protocol: mqtt",
            "Authorization: Basic " + Base64Encode(TBytes{'u', ':', 'p', 0xE9}), "Authorization: Bearer tok",
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
            "Sec-WebSocket-Version: 13"}));
    // On ports 80 and 443 Host omits the port. Parameters without a leading slash get one. An
    // explicit Origin replaces the host. An empty ProtocolList leaves out the protocol line.
    // Reusing `lines` checks that BuildHandshakeRequest starts the list afresh.
    for (int port : {80, 443}) {
        TvynWSHandshakeRequest plain;
        plain.Host = "h";
        plain.Port = port;
        plain.Parameters = "mqtt?x=1";
        plain.Origin = "https://o";
        BuildHandshakeRequest(plain, kKey, lines);
        EXPECT_EQ(lines[0], "GET /mqtt?x=1 HTTP/1.1");
        EXPECT_EQ(lines[1], "Host: h");
        EXPECT_EQ(lines[5], "Origin: https://o");
        EXPECT_EQ(lines.IndexOfName("Sec-WebSocket-Protocol"), -1);
    }
    // The text ends with the version line's "13", its CRLF, and the blank line's CRLF that closes
    // the header block.
    EXPECT_EQ(HandshakeRequestText(lines).substr(HandshakeRequestText(lines).size() - 5), "3\r\n\r\n");
}

// Building the lines does not reject anything here; the exception comes from HandshakeRequestText,
// and its message names the field that held the bad byte.
TEST(Handshake, LineBreaksAndNulInAnyFieldAreRefused) {
    // Each field a caller fills, with each byte that could end a line early.
    using Field = std::pair<const char*, void (*)(TvynWSHandshakeRequest&, const std::string&)>;
    const Field fields[] = {
        {"request target", [](TvynWSHandshakeRequest& r, const std::string& v) { r.Parameters = "/p" + v; }},
        {"Origin", [](TvynWSHandshakeRequest& r, const std::string& v) { r.Origin = "https://o" + v; }},
        {"Authorization", [](TvynWSHandshakeRequest& r, const std::string& v) { r.AuthToken = "tok" + v; }},
        {"Sec-WebSocket-Protocol", [](TvynWSHandshakeRequest& r, const std::string& v) { r.ProtocolList = "mqtt" + v; }},
    };
    for (const auto& [name, set] : fields) {
        for (const std::string& bad : {std::string("\r\nX-Injected: 1"), std::string("\n"), std::string(1, '\0')}) {
            TvynWSHandshakeRequest r;
            r.Host = "h";
            r.Port = 80;
            r.Token = true;
            r.AuthName = "Bearer";
            set(r, bad);
            TvynStringList lines;
            BuildHandshakeRequest(r, kKey, lines);
            try {
                HandshakeRequestText(lines);
                ADD_FAILURE() << name << " accepted";
            } catch (const TvynWSException& e) {
                EXPECT_EQ(e.what(), std::string("The opening request's ") + name + " holds CR, LF or NUL; nothing was sent.");
            }
        }
    }
    // A handler's own header line is checked the same way.
    TvynStringList lines;
    // A default request with one extra line holding a lone CR, which must be refused like the
    // built fields.
    BuildHandshakeRequest({}, kKey, lines);
    lines.Add("X-Custom: a\rb");
    EXPECT_THROW(HandshakeRequestText(lines), TvynWSException);
}

// One response and its expected outcome: `requested` is the protocol list the client offered, and
// `error` is the exact what() text.
struct ResponseCase {
    const char* name;
    std::string response;
    std::string requested;
    std::string error;  // empty: accepted
};

class Responses : public ::testing::TestWithParam<ResponseCase> {};

// Builds a status line, the given header lines (each already ending in CRLF), and the blank CRLF
// line that ends the block.
std::string Response(const std::string& extra,
                     const std::string& status = "HTTP/1.1 101 Switching Protocols") {
    return status + "\r\n" + extra + "\r\n";
}

// Each case is fed in one call with "AFTER" appended. The used count must stop right after the
// blank line, leaving trailing bytes such as frame data unread.
TEST_P(Responses, CheckedAsTheRfcAsks) {
    const auto& c = GetParam();
    TvynWSHandShakeClient reader;
    bool complete = false;
    const std::string bytes = c.response + "AFTER";
    const std::size_t used =
        reader.Feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, complete);
    ASSERT_TRUE(complete);
    EXPECT_EQ(bytes.substr(used), "AFTER");
    try {
        reader.ScanHeaders();
        reader.Verify(kKey, c.requested);
        EXPECT_EQ(c.error, "") << c.name;
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.error) << c.name;
    }
}

const std::string kOk =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n";

// The cases show which checks are case-insensitive and which are not. The Upgrade and Connection
// values and the protocol compare case-insensitively, and Connection is read as a token list
// ("keep-alive, upgrade"). The accept value must match exactly, so WrongAcceptCase fails. A
// missing protocol yields an empty name in "Protocol not supported .".
INSTANTIATE_TEST_SUITE_P(
    Rfc6455, Responses,
    ::testing::Values(
        ResponseCase{"Accepted", Response(kOk), "", ""},
        ResponseCase{
            "LowerCaseAndMixedCase",
            Response("upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-accept: " +
                     kAccept + "\r\n"),
            "", ""},
        ResponseCase{"UpgradeWithoutBlankIsIgnored", Response("Upgrade:h2c\r\n" + kOk), "", ""},
        ResponseCase{"Status200", Response(kOk, "HTTP/1.1 200 OK"), "",
                     "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
        ResponseCase{"UpgradeNotWebsocket", Response("Upgrade: h2c\r\n"), "",
                     "Error Decoding Header: Upgrade"},
        ResponseCase{"ConnectionNotUpgrade", Response("Connection: close\r\n"), "",
                     "Error Decoding Header: Upgrade"},
        ResponseCase{"MissingAccept", Response("Upgrade: websocket\r\n"), "",
                     "Handshake Error: Invalid Accept Key"},
        ResponseCase{"WrongAcceptCase", Response("Sec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                     "", "Handshake Error: Invalid Accept Key"},
        ResponseCase{"ProtocolInOtherCase", Response(kOk + "Sec-WebSocket-Protocol: MQTT\r\n"), "mqtt", ""},
        ResponseCase{"ProtocolMissing", Response(kOk), "mqtt", "Protocol not supported ."},
        ResponseCase{"ProtocolNotRequested", Response(kOk + "Sec-WebSocket-Protocol: chat\r\n"), "",
                     "Protocol not supported chat."},
        ResponseCase{"ProtocolOtherThanRequested", Response(kOk + "Sec-WebSocket-Protocol: chat\r\n"),
                     "mqtt,abc.mqtt", "Protocol not supported chat."},
        ResponseCase{"RedirectWithoutLocation", Response("", "HTTP/1.1 302 Found"), "",
                     "Handshake Error: Invalid Accept Key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The response arrives one byte at a time. Each Feed consumes its byte, and complete stays false
// until the final LF of the blank line.
TEST(Handshake, RedirectAndByteAtATime) {
    const std::string response =
        "HTTP/1.1 302 Found\r\nUpgrade: nonsense\r\nLocation: wss://other:9001/p\r\n\r\n";
    TvynWSHandShakeClient reader;
    bool complete = false;
    for (std::size_t i = 0; i < response.size(); ++i) {
        ASSERT_FALSE(complete);
        EXPECT_EQ(reader.Feed({reinterpret_cast<const std::uint8_t*>(&response[i]), 1}, complete), 1u);
    }
    ASSERT_TRUE(complete);
    // A 302 with a Location sets Redirect and Location, and the nonsense Upgrade value raises no
    // error.
    reader.ScanHeaders();  // the Upgrade line is not checked once redirected
    EXPECT_TRUE(reader.Redirect);
    EXPECT_EQ(reader.Location, "wss://other:9001/p");
}

// 70000 bytes with no line end make Feed throw, so the header size limit lies below that amount.
TEST(Handshake, OversizedHeaderBlockIsRefused) {
    TvynWSHandShakeClient reader;
    bool complete = false;
    const std::string filler(70000, 'x');
    EXPECT_THROW(reader.Feed({reinterpret_cast<const std::uint8_t*>(filler.data()), filler.size()}, complete),
                 TvynWSException);
}

}  // namespace
}  // namespace vyn
