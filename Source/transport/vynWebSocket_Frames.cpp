/*
 * Decodes and encodes WebSocket frames. TvynWSFrameDecoder is an incremental state machine: each
 * Feed call consumes some bytes and reports one event. The events are frame start, a payload slice
 * unmasked in place, frame end, need more, or error. Across calls it tracks the data message in
 * progress over its fragments and enforces protocol rules and size limits. The caller must advance
 * by the consumed count and keep calling Feed; a frame's end arrives on a call that consumes
 * nothing. TvynWSFrameWriter appends one frame to a buffer and masks the copied payload with a
 * fresh pooled random key when Masked is set.
 */
#include "transport/vynWebSocket_Frames.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/vynPlatform_Crypto.h"

namespace vyn {

// ---- opcodes ----------------------------------------------------------------------------------

std::uint8_t OpcodeWireValue(TOpcode op) {
    switch (op) {
    case opContinuation: return 0x0;
    case opText: return 0x1;
    case opBinary: return 0x2;
    case opClose: return 0x8;
    case opPing: return 0x9;
    case opPong: return 0xA;
    case opNone: break;
    }
    // opNone has no wire value; 0xFF lies outside the 4-bit opcode field.
    return 0xFF;
}

TOpcode OpcodeFromWire(std::uint8_t value) {
    switch (value) {
    case 0x0: return opContinuation;
    case 0x1: return opText;
    case 0x2: return opBinary;
    case 0x8: return opClose;
    case 0x9: return opPing;
    case 0xA: return opPong;
    // Reserved values 0x3 to 0x7 and 0xB to 0xF come back as opNone, which the decoder rejects.
    default: return opNone;
    }
}

const char* OpcodeLogName(TOpcode op) {
    static constexpr const char* kNames[] = {"continuation", "text", "binary", "close", "ping", "pong", "none"};
    return kNames[op];
}

namespace detail {

// XORs n bytes with the key, starting at key byte phase, so a payload masked in pieces continues
// where the last piece stopped.
void MaskBytes(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t phase) {
    std::uint8_t pattern[8];
    // The key rotated to phase and repeated: phase 2 gives k2 k3 k0 k1 k2 k3 k0 k1, so one 64-bit
    // XOR masks eight bytes.
    for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[(phase + i) % 4];
    std::uint64_t wide;
    // memcpy avoids unaligned loads and keeps the pattern in memory order on any host byte order.
    std::memcpy(&wide, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= wide;
        std::memcpy(data + i, &word, 8);
    }
    // i is a multiple of 8 when the tail starts, so pattern[i % 8] stays in step with the key.
    for (; i < n; ++i) data[i] ^= pattern[i % 8];
}

}  // namespace detail

// ---- decoder ----------------------------------------------------------------------------------

namespace {

// Bytes of the header that byte 1 announces: the two, the extended length, the masking key.
std::size_t HeaderSize(std::uint8_t byte1) {
    const std::uint8_t len7 = byte1 & 0x7F;
    // 0x05 gives 2, 0xFE gives 2 + 2 + 4 = 8, and 0xFF gives 2 + 8 + 4 = 14, the largest header.
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((byte1 & 0x80) ? 4 : 0);
}

}  // namespace

// Clears all decoding state but keeps the two configured values.
void TvynWSFrameDecoder::Reset() {
    const bool extension = ExtensionNegotiated;
    const std::uint64_t limit = MaxMessageSize;
    *this = TvynWSFrameDecoder{};
    ExtensionNegotiated = extension;
    MaxMessageSize = limit;
}

// The error sticks: once FErrorCode is nonzero, Feed returns Error at once without consuming
// anything.
TvynWSFrameDecoder::TResult TvynWSFrameDecoder::Fail(std::string text, int code, std::size_t consumed) {
    FError = std::move(text);
    FErrorCode = code;
    return {TEvent::Error, consumed, {}};
}

TvynWSFrameDecoder::TResult TvynWSFrameDecoder::Feed(std::span<std::uint8_t> bytes) {
    if (FErrorCode != 0) return {TEvent::Error, 0, {}};
    // A final data frame also closes its message here, while control frames, which may come
    // between fragments, leave it open.
    if (FEndPending) {
        FEndPending = false;
        if (!FFrame.Control() && FFrame.Fin) {
            FMessageOpCode = opNone;
            FMessageBytes = 0;
        }
        return {TEvent::FrameEnd, 0, {}};
    }
    if (FState != TState::Payload) return ReadHeader(bytes);
    if (bytes.empty()) return {};
    // n never exceeds what is left of the frame, so bytes of the next frame stay for the next
    // call.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FLeft, bytes.size()));
    if (FFrame.Masked) {
        detail::MaskBytes(bytes.data(), n, FKey, FKeyIndex);
        // A 10-byte payload fed as 3 and then 7 bytes masks the second part from key byte 3.
        FKeyIndex = (FKeyIndex + n) % 4;
    }
    FLeft -= n;
    if (FLeft == 0) {
        FState = TState::Header;
        FEndPending = true;
    }
    // The slice is the caller's own buffer, now unmasked.
    return {TEvent::Payload, n, bytes.first(n)};
}

TvynWSFrameDecoder::TResult TvynWSFrameDecoder::ReadHeader(std::span<std::uint8_t> bytes) {
    // A whole header at hand is read where it lies; a split one is gathered, and checked as far
    // as it goes, so a bad first byte fails before the second arrives.
    if (FHeaderHave == 0 && bytes.size() >= 2 && bytes.size() >= HeaderSize(bytes[1])) {
        // 0x81 0x85 plus four key bytes, for example, are taken as one 6-byte header.
        std::copy_n(bytes.begin(), HeaderSize(bytes[1]), FHeader.begin());
        FHeaderHave = HeaderSize(bytes[1]);
        if (TResult r = CheckByte0(FHeader[0]); r.Event == TEvent::Error) return r;
        return HeaderDone(FHeaderHave);
    }
    std::size_t taken = 0;
    for (;;) {
        // Until byte 1 is in, two bytes are wanted; after that, the full size is known.
        const std::size_t want = FHeaderHave < 2 ? 2 : HeaderSize(FHeader[1]);
        if (FHeaderHave == want) return HeaderDone(taken);
        if (taken == bytes.size()) {
            FState = GatheringState();
            // The partial header stays in FHeader, and every byte offered counts as consumed.
            return {TEvent::NeedMore, taken, {}};
        }
        FHeader[FHeaderHave++] = bytes[taken++];
        if (FHeaderHave == 1) {
            if (TResult r = CheckByte0(FHeader[0]); r.Event == TEvent::Error) return {r.Event, taken, {}};
        } else if (FHeaderHave == 2 && (FHeader[1] & 0x7F) > 125 && FFrame.Control()) {
            // The control-length rule is checked as soon as byte 1 arrives rather than when the
            // header is complete.
            return Fail("Control frames are only allowed to have payload up to and including 125 octets", 1002,
                        taken);
        }
    }
}

TvynWSFrameDecoder::TState TvynWSFrameDecoder::GatheringState() const {
    // With byte 1 0xFE, three bytes held means Length and five means MaskingKey.
    if (FHeaderHave < 2) return TState::Header;
    const std::size_t key = (FHeader[1] & 0x80) ? 4 : 0;
    return FHeaderHave < HeaderSize(FHeader[1]) - key ? TState::Length : TState::MaskingKey;
}

TvynWSFrameDecoder::TResult TvynWSFrameDecoder::CheckByte0(std::uint8_t b) {
    const std::uint8_t wire = b & 0x0F;
    const TOpcode op = OpcodeFromWire(wire);
    // Byte 0 begins a new frame, so the previous frame's fields are cleared first.
    FFrame = TFrame{};
    FFrame.Fin = (b & 0x80) != 0;
    FFrame.Rsv = b & 0x70;
    if (op == opNone) return Fail("Invalid Control OptCode", 1002, 0);
    if (op == opContinuation) {
        if (FMessageOpCode == opNone) return Fail("Unfragmented message after continuation frame with FIN", 1002, 0);
        // A continuation frame reports the opcode of the message it continues.
        FFrame.OpCode = FMessageOpCode;
        FFrame.Continuation = true;
    } else {
        FFrame.OpCode = op;
    }
    if (FFrame.Control() && !FFrame.Fin) return Fail("Control Message must not be fragmented", 1002, 0);
    // A new text or binary frame while a fragmented message is still open breaks fragment order.
    if ((op == opText || op == opBinary) && FMessageOpCode != opNone) {
        return Fail(op == opText ? "OpCode error, received opText after Continuation not finished"
                                 : "OpCode error, received opBinary after Continuation not finished",
                    1002, 0);
    }
    // Only RSV1 has a meaning, and only on the first frame of a data message.
    if (FFrame.Rsv != 0) {
        if (!ExtensionNegotiated) return Fail("Invalid value of RSV while no Extension Negotiated", 1002, 0);
        // 0x30 selects RSV2 and RSV3, which no extension here defines.
        if (FFrame.Control() || FFrame.Continuation || (b & 0x30) != 0) return Fail("Invalid value of RSV", 1002, 0);
    }
    return {};
}

TvynWSFrameDecoder::TResult TvynWSFrameDecoder::HeaderDone(std::size_t consumed) {
    const std::uint8_t* h = FHeader.data();
    const std::uint8_t len7 = h[1] & 0x7F;
    FFrame.Masked = (h[1] & 0x80) != 0;
    if (FFrame.Control() && len7 > 125) {
        return Fail("Control frames are only allowed to have payload up to and including 125 octets", 1002,
                    consumed);
    }
    std::size_t at = 2;
    std::uint64_t length = len7;
    if (len7 >= 126) {
        const std::size_t n = len7 == 126 ? 2 : 8;
        length = 0;
        // Big-endian extended length: 126 followed by 01 2C gives 300.
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | h[at + i];
        at += n;
        // Lengths are held in 32 signed bits: a larger frame ends the connection as too big.
        if (length > static_cast<std::uint64_t>(INT_MAX))
            return Fail("Frame payload of " + std::to_string(length) + " bytes is too large", 1009, consumed);
    }
    FFrame.Length = length;
    // Only data frames count toward the message total, which adds up across fragments.
    if (!FFrame.Control()) {
        if (FMessageBytes + length > MaxMessageSize)
            return Fail("Message larger than the limit of " + std::to_string(MaxMessageSize) + " bytes", 1009,
                        consumed);
        FMessageBytes += length;
        FMessageOpCode = FFrame.OpCode;
    }
    // at now points past the length bytes, where the key follows.
    if (FFrame.Masked) std::copy_n(h + at, 4, FKey.begin());
    FKeyIndex = 0;
    FHeaderHave = 0;
    FLeft = length;
    if (length > 0) {
        FState = TState::Payload;
    } else {
        // A frame with no payload goes straight to its FrameEnd on the next Feed.
        FState = TState::Header;
        FEndPending = true;
    }
    return {TEvent::FrameStart, consumed, {}};
}

// ---- writer -----------------------------------------------------------------------------------

std::array<std::uint8_t, 4> TvynWSFrameWriter::NewMaskingKey() {
    // Four bytes from the cryptographic generator, drawn a block at a time. A key holding 255
    // is drawn again, so each key byte is uniform on 0..254.
    std::array<std::uint8_t, 4> key{};
    for (;;) {
        // The pool is refilled only when fewer than four unused bytes remain, so most keys need no
        // call to the generator.
        if (FKeyPoolUsed + 4 > FKeyPool.size()) {
            RandomBytes(FKeyPool);
            FKeyPoolUsed = 0;
        }
        std::uint32_t word;
        std::memcpy(&word, FKeyPool.data() + FKeyPoolUsed, 4);
        FKeyPoolUsed += 4;
        const std::uint32_t inverted = ~word;  // a 255 byte is a zero byte here
        // Well-known zero-byte test on the inverted word: it is nonzero exactly when some byte of
        // word was 255, and the next four pool bytes are tried instead.
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0) continue;
        std::memcpy(key.data(), &word, 4);
        return key;
    }
}

void TvynWSFrameWriter::Append(TBytes& out, std::span<const std::uint8_t> payload, TOpcode opCode, bool fin,
                               std::uint8_t rsv) {
    const std::size_t n = payload.size();
    // At most 2 + 8 + 4 = 14 bytes.
    std::array<std::uint8_t, 14> header;
    std::size_t size = 0;
    // rsv is cut to the three RSV bits, so it cannot touch FIN or the opcode.
    header[size++] = static_cast<std::uint8_t>(OpcodeWireValue(opCode) | (fin ? 0x80 : 0) | (rsv & 0x70));
    const std::uint8_t mask = Masked ? 0x80 : 0;
    // The shortest length form is chosen: 125 fits in byte 1, 300 becomes 126 plus 01 2C, and
    // 70000 becomes 127 plus eight big-endian bytes.
    if (n < 126) {
        header[size++] = static_cast<std::uint8_t>(mask | n);
    } else if (n <= 0xFFFF) {
        header[size++] = mask | 126;
        header[size++] = static_cast<std::uint8_t>(n >> 8);
        header[size++] = static_cast<std::uint8_t>(n);
    } else {
        header[size++] = mask | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[size++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift);
    }
    std::array<std::uint8_t, 4> key{};
    if (Masked) {
        key = NewMaskingKey();
        std::copy(key.begin(), key.end(), header.begin() + static_cast<std::ptrdiff_t>(size));
        size += 4;
    }
    // One insert for the header and one for the payload, masked where it lands.
    out.reserve(out.size() + size + n);
    out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size));
    const std::size_t start = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    // Only the copy in out is masked; the caller's payload is left as it was.
    if (Masked) detail::MaskBytes(out.data() + start, n, key);
}

}  // namespace vyn
