// RFC 6455 frames without I/O. The decoder takes whatever bytes have arrived and says what
// they held, one step at a time; the writer builds frames, masked or not, into a buffer. The
// connection drives both and does the reading and writing itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/vynBase_Classes.h"
#include "transport/vynWebSocket_Types.h"

namespace vyn {

class TvynWSFrameDecoder {
public:
    enum class TState { Header, Length, MaskingKey, Payload };
    enum class TEvent {
        NeedMore,    // every byte given was taken; more are needed
        FrameStart,  // a frame's header is complete: see Frame()
        Payload,     // Payload holds the next bytes of the frame's payload, unmasked in place
        FrameEnd,    // the frame's payload is complete
        Error,       // the bytes break the protocol: see Error() and ErrorCode(); Reset to go on
    };
    struct TResult {
        TEvent Event = TEvent::NeedMore;
        std::size_t Consumed = 0;
        std::span<std::uint8_t> Payload;
    };
    struct TFrame {
        TOpcode OpCode = opNone;  // a continuation frame reports the opcode of its message
        bool Continuation = false;
        bool Fin = true;
        std::uint8_t Rsv = 0;  // the RSV bits as they stand in byte 0
        bool Masked = false;
        std::uint64_t Length = 0;
        bool Control() const { return OpCode == opClose || OpCode == opPing || OpCode == opPong; }
    };

    // A negotiated extension gives RSV1 a meaning on the first frame of a data message.
    bool ExtensionNegotiated = false;
    // The largest data message, all its fragments together; past it: 1009.
    std::uint64_t MaxMessageSize = 64u << 20;

    // Takes bytes from the front of `bytes` (unmasking payload bytes in place) and reports the
    // first thing that happened. Call again with what was not consumed.
    TResult Feed(std::span<std::uint8_t> bytes);

    TState State() const { return FState; }
    const TFrame& Frame() const { return FFrame; }
    // Payload bytes of the current frame still to come.
    std::uint64_t PayloadLeft() const { return FLeft; }
    // Whether a data message has begun and its last frame has not come yet.
    bool InMessage() const { return FMessageOpCode != opNone; }
    const std::string& Error() const { return FError; }
    int ErrorCode() const { return FErrorCode; }
    // Forgets the frame and message under way.
    void Reset();

private:
    TResult ReadHeader(std::span<std::uint8_t> bytes);
    TResult HeaderDone(std::size_t consumed);
    TResult Fail(std::string text, int code, std::size_t consumed);
    // Checks byte 0 against the message under way; empty when it is acceptable.
    TResult CheckByte0(std::uint8_t b);
    // Where a header split across Feed calls stands.
    TState GatheringState() const;

    TState FState = TState::Header;
    TFrame FFrame;
    std::array<std::uint8_t, 14> FHeader{};  // a header split across Feed calls
    std::size_t FHeaderHave = 0;
    std::array<std::uint8_t, 4> FKey{};
    std::size_t FKeyIndex = 0;
    std::uint64_t FLeft = 0;
    bool FEndPending = false;  // FrameEnd is due before the next header
    TOpcode FMessageOpCode = opNone;
    std::uint64_t FMessageBytes = 0;
    std::string FError;
    int FErrorCode = 0;
};

// Builds frames: the header, the masking key when masking, and the payload masked.
class TvynWSFrameWriter {
public:
    bool Masked = false;

    // Appends one frame to `out`.
    void Append(TBytes& out, std::span<const std::uint8_t> payload, TOpcode opCode, bool fin,
                std::uint8_t rsv = 0);

private:
    std::array<std::uint8_t, 4> NewMaskingKey();

    std::array<std::uint8_t, 256> FKeyPool{};  // random bytes for masking keys
    std::size_t FKeyPoolUsed = 256;
};

namespace detail {
// XORs `n` bytes with the 4-byte key, starting `phase` bytes into it, eight bytes at a time.
void MaskBytes(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t phase = 0);
}  // namespace detail

}  // namespace vyn
