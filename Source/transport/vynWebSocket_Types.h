// The WebSocket vocabulary shared by the transport and the protocols riding on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/vynWebSocket_Classes_SyncObjs.h"
#include "foundation/vynWebSocket_Helpers.h"

namespace vyn {

enum TwsTransport {
    trpUndefined,
    trpRFC6455,
    trpHixie76,
    trpFlash,
    trpSSE,
    trpTCP,
    trpHTTP,
    trpRFC8441,
    trpHTTP2,
    trpUDP,
    trpQUIC
};
enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };
enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
enum TPayload { pa7bits, pa16bits, pa64bits };
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum TwsIPVersion { ipV4, ipV6 };

// The wire value of an opcode (opNone has none and gives 0xFF), and back (opNone for a
// reserved value).
std::uint8_t OpcodeWireValue(TOpcode op);
TOpcode OpcodeFromWire(std::uint8_t value);
// "continuation", "text", "binary", "close", "ping", "pong", or "none".
const char* OpcodeLogName(TOpcode op);

// Every error text of the transport.
class TvynWSException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Send-queue levels per kind of write.
struct TvynWSQueueOption {
    TwsQueueMsgLevels Level = qmNone;
};
struct TvynWSQueueOptions {
    TvynWSQueueOption Text, Binary, Ping;
    void Assign(const TvynWSQueueOptions& source) { *this = source; }
};

// What the frame codec asks of a negotiated compression extension. Absent (null) when no
// extension was negotiated.
class TvynWSFrameExtensions {
public:
    virtual ~TvynWSFrameExtensions() = default;
    // Records, from byte 0 of a frame that is not a continuation, whether its message is compressed.
    virtual void DecodeHeader(std::uint8_t byte0) = 0;
    // Whether the message whose first frame was recorded last is compressed.
    virtual bool MessageCompressed() const = 0;
    // Inflates the received payload in place when the last recorded header said compressed.
    // @throws on a corrupt stream (the caller wraps the message)
    virtual void Inflate(TvynMemoryStream& payload) = 0;
    // Compresses a whole outgoing message in place.
    virtual void Deflate(TvynMemoryStream& payload) = 0;
    // RSV bits to set on the first frame of a data message.
    virtual std::uint8_t EncodeHeader() const = 0;
};

}  // namespace vyn
