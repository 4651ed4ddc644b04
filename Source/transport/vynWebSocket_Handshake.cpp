/*
 * Builds the client's opening request, first as lines and then as bytes, and reads the server's
 * reply. Feed gathers bytes up to the blank line. ScanHeaders sorts the lines into the accept
 * value, subprotocol, extensions and redirect target. Verify then checks the accept value against
 * the key that was sent, and the chosen subprotocol against the offer. The key from
 * NewWebSocketKey must be the one passed to both BuildHandshakeRequest and Verify. Verify reads
 * what ScanHeaders left behind, so ScanHeaders must run first on the block that Feed completed.
 */
#include "transport/vynWebSocket_Handshake.h"

#include <array>

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_Base64.h"
#include "platform/vynPlatform_Crypto.h"

namespace vyn {

namespace {
// Cap on the gathered response block; it is only checked while the terminating blank line has not
// been found.
constexpr std::size_t kMaxHeaderBlock = 65536;

// The length check first rules out a short text being found inside a longer one, so only a
// whole-text match ignoring case passes.
bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ContainsTextNoCase(a, b);
}
}  // namespace

std::string NewWebSocketKey() {
    std::array<std::uint8_t, 16> key{};
    RandomBytes(key);
    // Each byte equal to 255 is drawn again until it is not, which leaves every byte uniform on
    // 0..254.
    for (auto& b : key) {
        while (b == 255) RandomBytes({&b, 1});
    }
    return Base64Encode(key);
}

std::string WebSocketAccept(std::string_view key) {
    // The key is used exactly as sent, with no trimming, and Verify compares the result as an
    // exact string.
    const std::string text = std::string(key) + kWebSocketGuid;
    return HexToBase64(Sha1Hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

void BuildHandshakeRequest(const TvynWSHandshakeRequest& r, const std::string& key, TvynStringList& lines) {
    lines.Clear();
    const std::string target =
        r.Parameters.empty() || r.Parameters[0] != '/' ? "/" + r.Parameters : r.Parameters;
    lines.Add("GET " + target + " HTTP/1.1");
    // Ports 80 and 443 are left out of the Host value; port 8883 gives "Host: example:8883".
    lines.Add("Host: " + r.Host + (r.Port == 80 || r.Port == 443 ? "" : ":" + std::to_string(r.Port)));
    lines.Add("Upgrade: websocket");
    lines.Add("Connection: Upgrade");
    lines.Add("Sec-WebSocket-Key: " + key);
    lines.Add("Origin: " + (r.Origin.empty() ? r.Host : r.Origin));
    if (!r.ProtocolList.empty()) lines.Add("Sec-WebSocket-Protocol: " + r.ProtocolList);
    if (r.Basic) lines.Add("Authorization: Basic " + Base64EncodeText(r.User + ":" + r.Password, false));
    if (r.Token) lines.Add("Authorization: " + r.AuthName + " " + r.AuthToken);
    // Each offer gets its own header line rather than one comma-joined line.
    for (const std::string& offer : r.ExtensionOffers) lines.Add("Sec-WebSocket-Extensions: " + offer);
    lines.Add("Sec-WebSocket-Version: 13");
}

std::string HandshakeRequestText(const TvynStringList& lines) {
    std::string out;
    for (int i = 0; i < lines.Count(); ++i) {
        // Whatever filled a line (URL, Origin, token, a handler's own header) must not add lines.
        if (HasLineBreakOrNul(lines[i])) {
            // The header name is the text before the first ':'. A line without ':' gives the whole
            // line, and the name is cut to 64 characters for the message.
            const std::string name = i == 0 ? "request target" : lines[i].substr(0, lines[i].find(':'));
            throw TvynWSException("The opening request's " + name.substr(0, 64) +
                                  " holds CR, LF or NUL; nothing was sent.");
        }
        out += lines[i] + "\r\n";
    }
    return out + "\r\n";
}

std::size_t TvynWSHandShakeClient::Feed(std::span<const std::uint8_t> bytes, bool& complete) {
    complete = false;
    const std::size_t before = FBlock.size();
    FBlock.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The block may end inside what came before these bytes ("\r\n\r" then "\n").
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::size_t end = FBlock.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (FBlock.size() > kMaxHeaderBlock)
            throw TvynWSException("Error Decoding Header: response headers too long");
        return bytes.size();
    }
    // Continuing that example: used = (N-3) + 4 - N = 1. Any bytes after the blank line are not
    // counted, so the caller hands them on.
    const std::size_t used = end + 4 - before;
    // Drops the blank line itself; the block is cleared once its lines have been parsed.
    FBlock.resize(end);
    HeadersRequest.SetText(FBlock);
    FBlock.clear();
    complete = true;
    return used;
}

void TvynWSHandShakeClient::ScanHeaders() {
    Accept.clear();
    Protocols.clear();
    Extensions.clear();
    Location.clear();
    Redirect = false;
    // Returns the text after a fixed-length prefix, or an empty string when the line holds nothing
    // beyond it.
    auto after = [](const std::string& line, std::size_t prefix) {
        return line.size() > prefix ? line.substr(prefix) : "";
    };
    for (int i = 0; i < HeadersRequest.Count(); ++i) {
        const std::string& line = HeadersRequest[i];
        if (MatchesWildcard(line, "HTTP/*")) {
            Redirect = false;
            // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 101 Switching Protocols" yields
            // "101 Switching Protocols".
            const std::string status = after(line, 9);
            // A prefix test: any 30x status marks a redirect, and a later status line resets it.
            if (status.rfind("30", 0) == 0) {
                Redirect = true;
            } else if (!MatchesWildcard(status, "*101*")) {
                throw std::runtime_error("Error Decoding Header: Switching Protocols [" + line + "]");
            }
        } else if (!Redirect) {
            if (MatchesWildcard(line, "Upgrade: *")) {
                if (!MatchesWildcard(line, "* websocket"))
                    throw TvynWSException("Error Decoding Header: Upgrade");
            } else if (MatchesWildcard(line, "Connection: *")) {
                if (!MatchesWildcard(line, "*Upgrade*"))
                    throw TvynWSException("Error Decoding Header: Upgrade");
            } else if (MatchesWildcard(line, "Sec-WebSocket-Accept: *")) {
                Accept = after(line, 22);
            } else if (MatchesWildcard(line, "Sec-WebSocket-Protocol: *")) {
                Protocols = after(line, 24);
            } else if (MatchesWildcard(line, "Sec-WebSocket-Extensions: *")) {
                Extensions = after(line, 26);
            }
        } else if (MatchesWildcard(line, "Location: *")) {
            Location = after(line, 10);
            return;
        }
    }
}

std::string TvynWSHandShakeClient::Verify(const std::string& key,
                                          const std::string& requestedProtocols) const {
    if (Accept != WebSocketAccept(key)) throw TvynWSException("Handshake Error: Invalid Accept Key");
    // A check is needed when either side named a subprotocol. An offer answered with none fails,
    // and so does a server choice made when nothing was offered, because the offered list is then
    // empty.
    if (!requestedProtocols.empty() || !Protocols.empty()) {
        TvynStringList offered;
        offered.StrictDelimiter = true;
        offered.SetDelimitedText(requestedProtocols);
        bool found = false;
        // Example: offered "mqtt,mqttv5" and server "MQTT" is found, because the comparison
        // ignores case.
        for (int i = 0; i < offered.Count() && !found; ++i) found = SameNoCase(offered[i], Protocols);
        if (!found) throw TvynWSException("Protocol not supported " + Protocols + ".");
    }
    return Protocols;
}

}  // namespace vyn
