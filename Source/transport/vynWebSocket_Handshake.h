// The RFC 6455 opening handshake of the client, sans I/O: the request lines, and the reader
// that checks the server's response.
#pragma once

#include <string>
#include <string_view>

#include "foundation/vynBase_Classes.h"
#include "transport/vynWebSocket_Types.h"

namespace vyn {

inline constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// 16 bytes from the cryptographic generator, each uniform on 0..254, in base64.
std::string NewWebSocketKey();
// Base64(SHA-1(key + GUID)).
std::string WebSocketAccept(std::string_view key);

struct TvynWSHandshakeRequest {
    std::string Parameters;  // the request target; "/" is added in front when missing
    std::string Host;
    int Port = 80;
    std::string Origin;        // empty: the host
    std::string ProtocolList;  // the subprotocols offered, comma text
    bool Basic = false;
    std::string User, Password;
    bool Token = false;
    std::string AuthName, AuthToken;
    std::vector<std::string> ExtensionOffers;  // one Sec-WebSocket-Extensions value each
};

// Fills `lines` (cleared first) with the request lines, without line ends.
void BuildHandshakeRequest(const TvynWSHandshakeRequest& request, const std::string& key,
                           TvynStringList& lines);
// The bytes to send: every line with CR LF, then an empty line.
std::string HandshakeRequestText(const TvynStringList& lines);

// Reads the server's response: collects bytes up to the empty line, then checks the lines.
class TvynWSHandShakeClient {
public:
    std::string Accept, Protocols, Extensions, Location;
    bool Redirect = false;
    TvynStringList HeadersRequest;  // the response lines received

    // Takes response bytes; returns how many it used (bytes after the empty line stay for the
    // frame decoder) and sets `complete` once the header block has ended.
    // @throws TvynWSException "Error Decoding Header: response headers too long" past 64 KiB.
    std::size_t Feed(std::span<const std::uint8_t> bytes, bool& complete);

    // Scans the received lines. @throws std::runtime_error / TvynWSException with the texts of
    // a failed status line or Upgrade / Connection header.
    void ScanHeaders();
    // After ScanHeaders, when not redirected: checks the accept value and the subprotocol and
    // returns the negotiated subprotocol.
    // @throws TvynWSException "Handshake Error: Invalid Accept Key" or "Protocol not supported %s."
    std::string Verify(const std::string& key, const std::string& requestedProtocols) const;

private:
    std::string FBlock;
};

}  // namespace vyn
