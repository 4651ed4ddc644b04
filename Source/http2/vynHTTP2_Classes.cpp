/*
 * Encodes and decodes HTTP/2 frames and keeps the records a connection needs around them. Each
 * frame type checks a received payload in Validate (sizes, padding, values), and Decode reads its
 * fields, assuming those checks held. On the way out, simple frames build a payload that the base
 * WriteBytes prefixes with the 9-octet header. DATA, HEADERS and PUSH_PROMISE instead split their
 * content into frames of at most h2DefaultMaxFrameSize themselves, and every byte leaves through
 * Emit. TvynHTTP2_Write_Data_Frames queues DATA frames and sends them as far as the stream and
 * connection flow-control windows allow, resuming when a window update or a new initial window
 * size arrives.
 */
#include "http2/vynHTTP2_Classes.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

#include "http2/vynHTTP2_Helpers.h"

namespace vyn {

namespace {

// Clears the reserved top bit: stream identifiers have 31 bits, so this is also the largest
// identifier Next hands out.
constexpr std::uint32_t kStreamIdentifierMask = 0x7fffffff;
const char* const kWindowOverflow = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";

// A stream id makes it a stream error answered with RST_STREAM; 0, the default, makes it a
// connection error answered with GOAWAY.
[[noreturn]] void FrameSizeError(std::uint32_t streamIdentifier = 0) {
    throw TvynHTTP2Exception("Frame Size Error.", h2erFRAME_SIZE_ERROR,
                             streamIdentifier ? h2errRST_STREAM : h2errGO_AWAY, streamIdentifier);
}

// Lower-cases ASCII only, independent of the locale; bytes outside A-Z pass unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) != text.npos; }

// "name: value" (or ":status: 200") as a field; the name lower-cased, the value trimmed.
TvynHTTP2_TableEntry ParseHeaderLine(std::string_view line) {
    // Searching from index 1 keeps a pseudo-header's leading colon in the name: in ":status: 200"
    // the colon found is at index 7, giving name ":status" and value "200".
    const std::size_t colon = line.find(':', 1);
    if (colon == std::string_view::npos) throw std::invalid_argument("Header line without a value: " + std::string(line));
    TvynHTTP2_TableEntry field{Lower(h2Trim(line.substr(0, colon))), std::string(h2Trim(line.substr(colon + 1)))};
    // A name that is empty, only ":", or holds whitespace, CR, LF or NUL is refused; the value may
    // hold inner spaces but no line break or NUL, so no field can split into two lines.
    if (field.Name.empty() || field.Name == ":" || HasLineBreakOrNul(field.Name) ||
        field.Name.find_first_of(" \t") != std::string::npos) {
        throw std::invalid_argument("Invalid header name: " + std::string(line.substr(0, colon)));
    }
    if (HasLineBreakOrNul(field.Value)) throw std::invalid_argument("Invalid value of header " + field.Name);
    return field;
}

}  // namespace

// Writes the 9-octet header: a 3-octet length, type, flags, and the stream id with the reserved
// bit cleared. Callers keep length within the frame size limit.
void h2AppendFrameHeader(std::vector<std::uint8_t>& out, std::size_t length, Th2FrameType type, std::uint8_t flags,
                         std::uint32_t streamIdentifier) {
    h2WriteInteger(out, static_cast<std::uint32_t>(length), 3);
    out.push_back(type);
    out.push_back(flags);
    h2WriteInteger(out, streamIdentifier & kStreamIdentifierMask, 4);
}

// Wire codes map by value up to h2erHTTP_1_1_REQUIRED; any larger code becomes h2erINTERNAL_ERROR.
Th2ErrorCodes h2ErrorCodeFromWire(std::uint32_t code) {
    return code <= h2erHTTP_1_1_REQUIRED ? static_cast<Th2ErrorCodes>(code) : h2erINTERNAL_ERROR;
}

// Hands out ids of the role's parity: a role for which IsReadRole holds starts at 2, the other at
// 1, and each call adds 2 (1, 3, 5, ...). The sum is taken in 64 bits so passing 0x7fffffff is
// caught instead of wrapping; exhaustion throws and leaves the counter at its last value.
std::uint32_t TvynHTTP2_StreamIdentifierCounter::Next() {
    const std::uint32_t first = IsReadRole(FrameRole) ? 2 : 1;
    const std::uint64_t next = LastStreamIdentifier == 0 ? first : std::uint64_t{LastStreamIdentifier} + 2;
    if (next > kStreamIdentifierMask) throw TvynHTTP2Exception("Stream identifiers exhausted.", h2erNO_ERROR);
    LastStreamIdentifier = static_cast<std::uint32_t>(next);
    return LastStreamIdentifier;
}

// ---- frames -------------------------------------------------------------------------------

std::size_t TvynHTTP2_Frame_Base::WriteBytes() {
    // The path for frames whose payload fits one frame: header and payload are emitted as one
    // buffer, and 0 says nothing of the frame is left to send.
    const std::vector<std::uint8_t> payload = EncodePayload();
    std::vector<std::uint8_t> out;
    out.reserve(h2FrameHeaderLength + payload.size());
    h2AppendFrameHeader(out, payload.size(), FrameType(), EncodeFlags(), WriteStreamIdentifier());
    out.insert(out.end(), payload.begin(), payload.end());
    Emit(out);
    return 0;
}

void TvynHTTP2_Frame_Base::ValidatePadding(std::span<const std::uint8_t> payload, bool padded,
                                           std::size_t fieldsLength) {
    // A padded payload needs the Pad Length octet plus the fixed fields, and padding may take at
    // most what is left: a padded DATA of 10 octets allows Pad Length up to 9. Too short a payload
    // is a PROTOCOL_ERROR when padded, else a connection FRAME_SIZE_ERROR.
    const std::size_t padField = padded ? 1 : 0;
    if (payload.size() < padField + fieldsLength) {
        if (padded) throw TvynHTTP2Exception("Padding Length is invalid.", h2erPROTOCOL_ERROR);
        FrameSizeError();
    }
    if (padded && std::size_t{payload[0]} > payload.size() - padField - fieldsLength) {
        throw TvynHTTP2Exception("Padding Length is invalid.", h2erPROTOCOL_ERROR);
    }
}

// Makes the stream's bytes the whole body, so the frame carrying its last octets gets END_STREAM,
// and rewinds the write position.
void TvynHTTP2_Frame_Data::SetStream(const TvynMemoryStream& stream) {
    Data = stream.Bytes();
    EndStream = true;
    FWriteOffset = 0;
    FComplete = false;
}

// Resets write progress as well, so a reused frame object starts a fresh body.
void TvynHTTP2_Frame_Data::ClearFields() {
    PadLength = 0;
    Data.clear();
    FWriteOffset = 0;
    FComplete = false;
}

void TvynHTTP2_Frame_Data::ReadFlags(std::uint8_t flags) {
    EndStream = (flags & h2flEndStream) != 0;
    Padded = (flags & h2flPadded) != 0;
}

void TvynHTTP2_Frame_Data::Validate(std::span<const std::uint8_t> payload) const { ValidatePadding(payload, Padded, 0); }

void TvynHTTP2_Frame_Data::Decode(std::span<const std::uint8_t> payload) {
    // Relies on Validate: payload[0] exists and the padding fits, so the padding is simply cut
    // from the tail.
    PadLength = Padded ? payload[0] : 0;
    const std::size_t start = Padded ? 1 : 0;
    Data.assign(payload.begin() + static_cast<std::ptrdiff_t>(start), payload.end() - PadLength);
}

std::size_t TvynHTTP2_Frame_Data::WriteBytes() {
    // A handler takes over writing entirely and nothing counts as left. Without one, a single call
    // sends at most h2DefaultMaxFrameSize octets of frame payload and returns the body octets
    // still unsent, so the caller repeats until 0.
    if (OnWriteDataFrame) {
        OnWriteDataFrame(*this);
        return 0;
    }
    WriteWithin(h2DefaultMaxFrameSize);
    return Data.size() - FWriteOffset;
}

// Sends as much of the unsent body as budget allows, in frames of at most h2DefaultMaxFrameSize.
// Each frame's payload is counted, data plus NextFrameOverhead (Pad Length octet and padding), as
// flow control counts it. It stops once the budget cannot hold the overhead and at least one data
// octet. An empty remainder still goes out as one frame of overhead only, so an empty body can end
// a stream. With overhead 0, budget 100 and 250 octets left, one 100-octet frame goes out and 150
// remain. FComplete turns true with the frame carrying the last data.
std::size_t TvynHTTP2_Frame_Data::WriteWithin(std::size_t budget) {
    std::vector<std::uint8_t> out;
    std::size_t counted = 0;
    const std::size_t overhead = NextFrameOverhead();
    while (!FComplete) {
        const std::size_t room = std::min(budget - counted, h2DefaultMaxFrameSize);
        const std::size_t remaining = Data.size() - FWriteOffset;
        // Avoids sending a frame of padding alone while data is still waiting.
        if (room < overhead || (room == overhead && remaining > 0)) break;
        const std::size_t chunk = std::min(remaining, room - overhead);
        const bool last = chunk == remaining;
        const std::uint8_t flags = (Padded ? h2flPadded : 0) | (last && EndStream ? h2flEndStream : 0);
        h2AppendFrameHeader(out, chunk + overhead, h2ftDATA, flags, StreamIdentifier);
        if (Padded) out.push_back(PadLength);
        const auto from = Data.begin() + static_cast<std::ptrdiff_t>(FWriteOffset);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(chunk));
        // Padding octets are zeros.
        if (Padded) out.insert(out.end(), PadLength, 0);
        FWriteOffset += chunk;
        counted += chunk + overhead;
        FComplete = last;
    }
    if (!out.empty()) Emit(out);
    return counted;
}

void TvynHTTP2_Frame_HPACK_Base::ClearFields() {
    PadLength = 0;
    Headers.clear();
    FFragment.clear();
}

// Decodes the whole block into Headers; HPACK's dynamic table carries state between blocks, so
// blocks are decoded in the order they arrived.
void TvynHTTP2_Frame_HPACK_Base::DecodeHeaderBlock(std::span<const std::uint8_t> block) {
    FHPACK->Decode(block, 0, block.size(), Headers);
}

// Looks for a "name=value" line whose name matches exactly, case included; the first match wins
// and its value is trimmed, so ":status=200" gives "200". Empty when nothing matches.
std::string TvynHTTP2_Frame_HPACK_Base::Value(std::string_view name) const {
    for (const std::string& line : Headers) {
        const std::string_view text(line);
        if (text.size() > name.size() && text[name.size()] == '=' && text.starts_with(name)) {
            return std::string(h2Trim(text.substr(name.size() + 1)));
        }
    }
    return {};
}

std::vector<std::uint8_t> TvynHTTP2_Frame_HPACK_Base::EncodeHeaderBlock() {
    std::vector<TvynHTTP2_TableEntry> fields;
    fields.reserve(Headers.size());
    // Every line is parsed before encoding starts, so a bad line throws before the HPACK table
    // changes.
    for (const std::string& line : Headers) fields.push_back(ParseHeaderLine(line));

    // Keeps room in the table: grow it to what the peer allows, else make room by halving.
    const std::size_t maximum = FHPACK->DynamicTableSize();
    // Over 90% full, the table grows to DynamicTableSizeLimit if below it, else it is halved: a
    // 4096-octet table holding 3800 octets with limit 4096 becomes 2048 (3800 exceeds 4096 * 9 /
    // 10 = 3686).
    if (FHPACK->DynamicTableUsedSize() > maximum * 9 / 10) {
        FHPACK->SetDynamicTableSize(maximum < FHPACK->DynamicTableSizeLimit ? FHPACK->DynamicTableSizeLimit
                                                                            : maximum / 2);
    }
    // Encode reports how many fields fit from offset used; the buffer doubles (4096, 8192, ...)
    // and encoding goes on with the fields not yet written until all are in.
    std::vector<std::uint8_t> block(4096);
    std::size_t used = 0;
    std::size_t written = 0;
    while (true) {
        const TvynHTTP2_EncodeResult result =
            FHPACK->Encode(block, used, std::span<const TvynHTTP2_TableEntry>(fields).subspan(written));
        used += result.BytesUsed;
        written += result.FieldsWritten;
        if (written == fields.size() && (result.BytesUsed > 0 || used > 0 || fields.empty())) break;
        block.resize(block.size() * 2);
    }
    // Cuts the spare room so the block's size is its encoded length.
    block.resize(used);
    return block;
}

// Sends the block as one HEADERS or PUSH_PROMISE frame plus as many CONTINUATION frames as needed,
// all in one Emit so nothing can come between them. The prefix and padding go only into the first
// frame, and END_HEADERS goes on whichever frame carries the block's end. With a maximum of 16384,
// a 40000-octet block with no prefix or padding goes out as 16384, 16384 and 7232 octets,
// END_HEADERS on the third.
void TvynHTTP2_Frame_HPACK_Base::EmitHeaderBlock(Th2FrameType type, std::uint8_t flags,
                                                 const std::vector<std::uint8_t>& prefix,
                                                 std::span<const std::uint8_t> block) {
    const std::size_t padding = Padded ? PadLength : 0;
    // The prefix and padding count toward the first frame's length, so they shrink its room for
    // the block.
    const std::size_t firstRoom = h2DefaultMaxFrameSize - prefix.size() - padding;
    std::size_t taken = std::min(block.size(), firstRoom);
    std::vector<std::uint8_t> out;
    out.reserve(block.size() + prefix.size() + padding + h2FrameHeaderLength * (2 + block.size() / h2DefaultMaxFrameSize));
    h2AppendFrameHeader(out, prefix.size() + taken + padding, type,
                        flags | (taken == block.size() ? h2flEndHeaders : 0), StreamIdentifier);
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(taken));
    out.insert(out.end(), padding, 0);
    while (taken < block.size()) {
        const std::size_t piece = std::min(block.size() - taken, h2DefaultMaxFrameSize);
        const bool last = taken + piece == block.size();
        h2AppendFrameHeader(out, piece, h2ftCONTINUATION, last ? h2flEndHeaders : 0, StreamIdentifier);
        const auto from = block.begin() + static_cast<std::ptrdiff_t>(taken);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(piece));
        taken += piece;
    }
    Emit(out);
}

void TvynHTTP2_Frame_HPACK_Base::DecodeFragment(std::span<const std::uint8_t> payload, std::size_t fieldsLength) {
    // Keeps, undecoded, the block fragment between the Pad Length octet plus fixed fields and the
    // trailing padding.
    PadLength = Padded ? payload[0] : 0;
    const std::size_t start = (Padded ? 1 : 0) + fieldsLength;
    FFragment.assign(payload.begin() + static_cast<std::ptrdiff_t>(start), payload.end() - PadLength);
}

// The whole :status value must parse as an int: "200" gives 200, while an empty or "20x" value
// gives 0.
int TvynHTTP2_Frame_Headers::Status() const {
    const std::string text = Value(":status");
    int status = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
    return error == std::errc() && end == text.data() + text.size() ? status : 0;
}

// Reads charset from the lower-cased Content-Type: 'text/html; Charset="UTF-8"' gives utf-8,
// quotes removed; empty when none is given.
std::string TvynHTTP2_Frame_Headers::Charset() const {
    const std::string type = Lower(ContentType());
    const std::size_t at = type.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view charset = std::string_view(type).substr(at + 8);
    charset = h2Trim(charset.substr(0, charset.find(';')));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    return std::string(charset);
}

// A missing, non-numeric or negative Content-Length reads as 0, so 0 does not tell an absent
// header from an empty body.
std::int64_t TvynHTTP2_Frame_Headers::ContentLength() const {
    const std::string text = Value("content-length");
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    return error == std::errc() && end == text.data() + text.size() && length >= 0 ? length : 0;
}

void TvynHTTP2_Frame_Headers::ClearFields() {
    TvynHTTP2_Frame_HPACK_Base::ClearFields();
    StreamDependency = 0;
    Weight = 0;
}

void TvynHTTP2_Frame_Headers::ReadFlags(std::uint8_t flags) {
    EndStream = (flags & h2flEndStream) != 0;
    EndHeaders = (flags & h2flEndHeaders) != 0;
    Padded = (flags & h2flPadded) != 0;
    Priority = (flags & h2flPriority) != 0;
}

void TvynHTTP2_Frame_Headers::Validate(std::span<const std::uint8_t> payload) const {
    // With PRIORITY, the 4-octet dependency and the weight are 5 fixed octets, and a stream naming
    // itself as its dependency is a PROTOCOL_ERROR.
    ValidatePadding(payload, Padded, Priority ? 5 : 0);
    if (Priority && StreamIdentifier != 0 &&
        (h2ReadInteger(payload, Padded ? 1 : 0, 4) & kStreamIdentifierMask) == StreamIdentifier) {
        throw TvynHTTP2Exception("Stream cannot depends on itself.", h2erPROTOCOL_ERROR);
    }
}

void TvynHTTP2_Frame_Headers::Decode(std::span<const std::uint8_t> payload) {
    // Dependency and weight follow the Pad Length octet when padded; the top bit of the dependency
    // is masked off.
    if (Priority) {
        const std::size_t at = Padded ? 1 : 0;
        StreamDependency = h2ReadInteger(payload, at, 4) & kStreamIdentifierMask;
        Weight = payload[at + 4];
    }
    DecodeFragment(payload, Priority ? 5 : 0);
}

std::size_t TvynHTTP2_Frame_Headers::WriteBytes() {
    // The block is encoded before an id is taken, so a header line that fails to parse uses no
    // stream identifier; id 0 opens the counter's next stream.
    const std::vector<std::uint8_t> block = EncodeHeaderBlock();
    if (StreamIdentifier == 0) StreamIdentifier = FCounter->Next();
    std::vector<std::uint8_t> prefix;
    if (Padded) prefix.push_back(PadLength);
    if (Priority) {
        h2WriteInteger(prefix, StreamDependency & kStreamIdentifierMask, 4);
        prefix.push_back(Weight);
    }
    const std::uint8_t flags = (EndStream ? h2flEndStream : 0) | (Padded ? h2flPadded : 0) | (Priority ? h2flPriority : 0);
    EmitHeaderBlock(h2ftHEADERS, flags, prefix, block);
    return 0;
}

// Matches :method exactly against h2MethodTexts by index; an unknown or absent method gives
// h2meHead.
Th2Methods TvynHTTP2_Frame_PushPromise::Method() const {
    const std::string method = Value(":method");
    for (std::size_t i = 0; i < std::size(h2MethodTexts); ++i) {
        if (h2MethodTexts[i] == method) return static_cast<Th2Methods>(i);
    }
    return h2meHead;
}

void TvynHTTP2_Frame_PushPromise::ClearFields() {
    TvynHTTP2_Frame_HPACK_Base::ClearFields();
    PromisedStreamid = 0;
}

void TvynHTTP2_Frame_PushPromise::ReadFlags(std::uint8_t flags) {
    EndHeaders = (flags & h2flEndHeaders) != 0;
    Padded = (flags & h2flPadded) != 0;
}

void TvynHTTP2_Frame_PushPromise::Validate(std::span<const std::uint8_t> payload) const {
    ValidatePadding(payload, Padded, 4);
}

void TvynHTTP2_Frame_PushPromise::Decode(std::span<const std::uint8_t> payload) {
    // The promised id follows the Pad Length octet, with the reserved bit dropped.
    PromisedStreamid = h2ReadInteger(payload, Padded ? 1 : 0, 4) & kStreamIdentifierMask;
    DecodeFragment(payload, 4);
}

std::size_t TvynHTTP2_Frame_PushPromise::WriteBytes() {
    // A promise is sent on the stream it answers, so id 0 is refused; OnRequestPromisedStreamId
    // may set the promised id after the block is encoded and before it is written.
    if (StreamIdentifier == 0) throw std::invalid_argument("PUSH_PROMISE needs the stream it answers.");
    const std::vector<std::uint8_t> block = EncodeHeaderBlock();
    if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(*this, PromisedStreamid);
    std::vector<std::uint8_t> prefix;
    if (Padded) prefix.push_back(PadLength);
    h2WriteInteger(prefix, PromisedStreamid & kStreamIdentifierMask, 4);
    EmitHeaderBlock(h2ftPUSH_PROMISE, Padded ? h2flPadded : 0, prefix, block);
    return 0;
}

void TvynHTTP2_Frame_Priority::Validate(std::span<const std::uint8_t> payload) const {
    // A wrong size is a stream error when the frame names a stream, else a connection error.
    if (payload.size() != 5) FrameSizeError(StreamIdentifier);
}

void TvynHTTP2_Frame_Priority::Decode(std::span<const std::uint8_t> payload) {
    StreamDependency = h2ReadInteger(payload, 0, 4) & kStreamIdentifierMask;
    Weight = payload[4];
}

std::vector<std::uint8_t> TvynHTTP2_Frame_Priority::EncodePayload() const {
    std::vector<std::uint8_t> payload;
    h2WriteInteger(payload, StreamDependency & kStreamIdentifierMask, 4);
    payload.push_back(Weight);
    return payload;
}

void TvynHTTP2_Frame_RSTStream::Validate(std::span<const std::uint8_t> payload) const {
    if (payload.size() != 4) FrameSizeError();
}

void TvynHTTP2_Frame_RSTStream::Decode(std::span<const std::uint8_t> payload) {
    ErrorCode = h2ErrorCodeFromWire(h2ReadInteger(payload, 0, 4));
}

std::vector<std::uint8_t> TvynHTTP2_Frame_RSTStream::EncodePayload() const {
    std::vector<std::uint8_t> payload;
    h2WriteInteger(payload, ErrorCode, 4);
    return payload;
}

void TvynHTTP2_Frame_Settings::ClearFields() {
    // Copies the defaults of a fresh frame of the same role, so the role decides what ClearFields
    // restores.
    const TvynHTTP2_Frame_Settings defaults(FrameRole);
    HeaderTableSize = defaults.HeaderTableSize;
    EnablePush = defaults.EnablePush;
    MaxConcurrentStreams = defaults.MaxConcurrentStreams;
    InitialWindowSize = defaults.InitialWindowSize;
    MaxFrameSize = defaults.MaxFrameSize;
    MaxHeaderListSize = defaults.MaxHeaderListSize;
    EnableConnectProtocol = defaults.EnableConnectProtocol;
}

void TvynHTTP2_Frame_Settings::Validate(std::span<const std::uint8_t> payload) const {
    // An ACK carries nothing; any other payload is whole 6-octet entries of a 2-octet identifier
    // and a 4-octet value.
    if (ACK && !payload.empty()) {
        throw TvynHTTP2Exception("When Settings FRAME has ACK enabled, payload must be empty.", h2erFRAME_SIZE_ERROR);
    }
    if (payload.size() % 6 != 0) {
        throw TvynHTTP2Exception("SETTINGS FRAME: Payload must be multiple of 6 octets.", h2erFRAME_SIZE_ERROR);
    }
}

void TvynHTTP2_Frame_Settings::Decode(std::span<const std::uint8_t> payload) {
    // Entries apply in order, so a repeated identifier keeps its last value.
    for (std::size_t at = 0; at < payload.size(); at += 6) {
        const std::uint32_t value = h2ReadInteger(payload, at + 2, 4);
        switch (h2ReadInteger(payload, at, 2)) {
            case 1: HeaderTableSize = value; break;
            case 2:
                if (value > 1) throw TvynHTTP2Exception("Invalid value Enable Push", h2erPROTOCOL_ERROR);
                EnablePush = value == 1;
                break;
            case 3: MaxConcurrentStreams = value; break;
            case 4:
                if (value > h2MaxWindowSize) throw TvynHTTP2Exception("Invalid Initial Window Size", h2erFLOW_CONTROL_ERROR);
                InitialWindowSize = value;
                break;
            case 5:
                if (value < 16384 || value > 16777215) throw TvynHTTP2Exception("Invalid Max Frame Size", h2erPROTOCOL_ERROR);
                MaxFrameSize = value;
                break;
            case 6: MaxHeaderListSize = value; break;
            case 8:
                if (value > 1) throw TvynHTTP2Exception("Invalid value Enable Connect Protocol", h2erPROTOCOL_ERROR);
                EnableConnectProtocol = value == 1;
                break;
            default: break;  // RFC 7540 section 6.5.2: unknown settings are ignored
        }
    }
}

// Writes only settings that differ from the role's defaults, so a frame left at its defaults has
// an empty payload; ENABLE_PUSH is compared with 1 and ENABLE_CONNECT_PROTOCOL with 0 rather than
// with the role's defaults.
std::vector<std::uint8_t> TvynHTTP2_Frame_Settings::EncodePayload() const {
    std::vector<std::uint8_t> payload;
    if (ACK) return payload;
    const TvynHTTP2_Frame_Settings defaults(FrameRole);
    auto put = [&](std::uint16_t identifier, std::uint32_t value, std::uint32_t defaultValue) {
        if (value == defaultValue) return;
        h2WriteInteger(payload, identifier, 2);
        h2WriteInteger(payload, value, 4);
    };
    put(1, HeaderTableSize, defaults.HeaderTableSize);
    put(2, EnablePush ? 1 : 0, 1);
    put(3, MaxConcurrentStreams, defaults.MaxConcurrentStreams);
    put(4, InitialWindowSize, defaults.InitialWindowSize);
    put(5, MaxFrameSize, defaults.MaxFrameSize);
    put(6, MaxHeaderListSize, defaults.MaxHeaderListSize);
    put(8, EnableConnectProtocol ? 1 : 0, 0);
    return payload;
}

void TvynHTTP2_Frame_Ping::Decode(std::span<const std::uint8_t> payload) {
    // The payload must be exactly PayLoad's fixed size, else a FRAME_SIZE_ERROR.
    if (payload.size() != PayLoad.size()) {
        throw TvynHTTP2Exception("PING FRAME: Frame size must be 8 octets.", h2erFRAME_SIZE_ERROR);
    }
    std::copy(payload.begin(), payload.end(), PayLoad.begin());
}

void TvynHTTP2_Frame_GoAway::ClearFields() {
    LastStreamid = 0;
    ErrorCode = h2erNO_ERROR;
    AdditionalDebugData.clear();
}

void TvynHTTP2_Frame_GoAway::Validate(std::span<const std::uint8_t> payload) const {
    if (payload.size() < 8) FrameSizeError();
}

void TvynHTTP2_Frame_GoAway::Decode(std::span<const std::uint8_t> payload) {
    LastStreamid = h2ReadInteger(payload, 0, 4) & kStreamIdentifierMask;
    ErrorCode = h2ErrorCodeFromWire(h2ReadInteger(payload, 4, 4));
    // After the last stream id and error code, whatever remains is debug data; Validate guarantees
    // those 8 octets.
    AdditionalDebugData.assign(payload.begin() + 8, payload.end());
}

std::vector<std::uint8_t> TvynHTTP2_Frame_GoAway::EncodePayload() const {
    std::vector<std::uint8_t> payload;
    h2WriteInteger(payload, LastStreamid & kStreamIdentifierMask, 4);
    h2WriteInteger(payload, ErrorCode, 4);
    // The frame must fit the size every peer accepts; debug text is advisory.
    const std::size_t debug = std::min(AdditionalDebugData.size(), h2DefaultMaxFrameSize - 8);
    payload.insert(payload.end(), AdditionalDebugData.begin(),
                   AdditionalDebugData.begin() + static_cast<std::ptrdiff_t>(debug));
    return payload;
}

void TvynHTTP2_Frame_WindowUpdate::Validate(std::span<const std::uint8_t> payload) const {
    // RFC 7540 section 6.9: exactly 4 octets.
    if (payload.size() != 4) {
        throw TvynHTTP2Exception("WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.", h2erFRAME_SIZE_ERROR);
    }
    // The increment ignores the reserved bit; 0 is an error on the named stream, or on the
    // connection for stream 0.
    if ((h2ReadInteger(payload, 0, 4) & kStreamIdentifierMask) == 0) {
        throw TvynHTTP2Exception("WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30",
                                 h2erPROTOCOL_ERROR, StreamIdentifier ? h2errRST_STREAM : h2errGO_AWAY, StreamIdentifier);
    }
}

void TvynHTTP2_Frame_WindowUpdate::Decode(std::span<const std::uint8_t> payload) {
    WindowSizeIncrement = h2ReadInteger(payload, 0, 4) & kStreamIdentifierMask;
}

std::vector<std::uint8_t> TvynHTTP2_Frame_WindowUpdate::EncodePayload() const {
    std::vector<std::uint8_t> payload;
    h2WriteInteger(payload, WindowSizeIncrement & kStreamIdentifierMask, 4);
    return payload;
}

// ---- records ------------------------------------------------------------------------------

TvynHTTP2_Read_Stream_Frame* TvynHTTP2_Read_Stream_Frames::Find(const TvynHTTP2_Read_Stream_Key& key) {
    // Null when no record has this key.
    const auto found = FItems.find(key);
    return found == FItems.end() ? nullptr : &found->second;
}

TvynHTTP2_Read_Stream_Frame& TvynHTTP2_Read_Stream_Frames::Obtain(const TvynHTTP2_Read_Stream_Key& key,
                                                                  const TvynHTTP2_Frame_Base& frame) {
    // The first frame for a key is cloned into the new record together with its type; later calls
    // return the record as it is and ignore the frame passed.
    const auto [at, added] = FItems.try_emplace(key);
    if (added) {
        at->second.Frame = frame.Clone();
        at->second.FrameType = frame.FrameType();
    }
    return at->second;
}

namespace {

// Counts a DATA record's body octets, gathered in PayLoad plus those in the cloned frame's Data,
// so Delete and DeleteStream report how much body they dropped. The cast relies on Obtain storing
// the type of the frame it cloned; other types count 0.
std::size_t BodyBytes(const TvynHTTP2_Read_Stream_Frame& record) {
    if (record.FrameType != h2ftDATA) return 0;
    return record.PayLoad.size() + static_cast<const TvynHTTP2_Frame_Data&>(*record.Frame).Data.size();
}

}  // namespace

std::size_t TvynHTTP2_Read_Stream_Frames::Delete(const TvynHTTP2_Read_Stream_Key& key) {
    const auto found = FItems.find(key);
    if (found == FItems.end()) return 0;
    const std::size_t body = BodyBytes(found->second);
    FItems.erase(found);
    return body;
}

std::size_t TvynHTTP2_Read_Stream_Frames::DeleteStream(std::uint32_t streamIdentifier) {
    std::size_t body = 0;
    // Removes the stream's own records and those promised under its id, summing their body octets.
    std::erase_if(FItems, [&](const auto& item) {
        const bool match =
            item.first.StreamIdentifier == streamIdentifier || item.first.PromisedStreamid == streamIdentifier;
        if (match) body += BodyBytes(item.second);
        return match;
    });
    return body;
}

std::shared_ptr<TvynHTTP2_StreamResponse> TvynHTTP2_StreamResponses::Find(std::uint32_t streamIdentifier) const {
    const auto found = FItems.find(streamIdentifier);
    return found == FItems.end() ? nullptr : found->second;
}

std::shared_ptr<TvynHTTP2_StreamResponse> TvynHTTP2_StreamResponses::Add(std::uint32_t streamIdentifier) {
    // Replaces any record already kept for this id; holders of the old shared pointer keep it.
    auto record = std::make_shared<TvynHTTP2_StreamResponse>();
    record->StreamIdentifier = streamIdentifier;
    FItems[streamIdentifier] = record;
    return record;
}

std::size_t TvynHTTP2_StreamResponses::ConcurrentStreams() const {
    // Counts streams that are open or half-closed either way, the states that count toward the
    // concurrent-stream limit.
    return static_cast<std::size_t>(std::count_if(FItems.begin(), FItems.end(), [](const auto& item) {
        const Th2StreamState state = item.second->StreamState;
        return state == h2ssOpen || state == h2ssHalfClosedLocal || state == h2ssHalfClosedRemote;
    }));
}

std::int64_t TvynHTTP2_Write_Data_Frames::WindowSize(std::uint32_t streamIdentifier) const {
    const auto found = FStreamWindows.find(streamIdentifier);
    // A stream without its own entry has the current initial window.
    return found == FStreamWindows.end() ? FInitialWindowSize : found->second;
}

void TvynHTTP2_Write_Data_Frames::OpenStream(std::uint32_t streamIdentifier) {
    FStreamWindows.try_emplace(streamIdentifier, FInitialWindowSize);
}

void TvynHTTP2_Write_Data_Frames::CloseStream(std::uint32_t streamIdentifier) {
    // Drops the stream's queued DATA frames unsent, together with its window.
    std::erase_if(FItems, [&](const auto& item) { return item->StreamIdentifier == streamIdentifier; });
    FStreamWindows.erase(streamIdentifier);
}

void TvynHTTP2_Write_Data_Frames::Add(std::unique_ptr<TvynHTTP2_Frame_Data> frame) {
    // Each queued frame triggers a flush at once, so it may go out before Add returns.
    OpenStream(frame->StreamIdentifier);
    FItems.push_back(std::move(frame));
    Flush();
}

void TvynHTTP2_Write_Data_Frames::Flush() {
    // A frame's bytes go to the owner, who may hand us a window update meanwhile: that call
    // only asks for another round.
    if (FFlushing) {
        FFlushAgain = true;
        return;
    }
    FFlushing = true;
    try {
        do {
            FFlushAgain = false;
            FlushOnce();
        } while (FFlushAgain);
    } catch (...) {
        // Clearing the flag on an exception too matters: left set, every later Flush would only
        // set FFlushAgain and send nothing.
        FFlushing = false;
        throw;
    }
    FFlushing = false;
}

void TvynHTTP2_Write_Data_Frames::FlushOnce() {
    // Walks the queue in order. A stream whose frame could not finish is skipped for the rest of
    // the round, so its later frames never overtake it while other streams go on. The budget is
    // the smaller of the stream and connection windows, floored at 0 since a lowered initial
    // window can make windows negative. With a stream window of 1000 and a connection window of
    // 600, at most 600 octets go out, leaving 400 and 0.
    std::set<std::uint32_t> waiting;
    for (std::size_t i = 0; i < FItems.size();) {
        TvynHTTP2_Frame_Data& frame = *FItems[i];
        const std::uint32_t stream = frame.StreamIdentifier;
        if (waiting.contains(stream)) {
            ++i;
            continue;
        }
        std::int64_t& window = FStreamWindows.try_emplace(stream, FInitialWindowSize).first->second;
        const std::int64_t budget = std::max<std::int64_t>(0, std::min(window, FConnectionWindowSize));
        const auto sent = static_cast<std::int64_t>(frame.WriteWithin(static_cast<std::size_t>(budget)));
        window -= sent;
        FConnectionWindowSize -= sent;
        if (!frame.Complete()) {
            waiting.insert(stream);
            ++i;
            continue;
        }
        // A stream that sent END_STREAM needs no window; the finished frame leaves the queue and i
        // stays, since the next frame moved into its place.
        if (frame.EndStream) FStreamWindows.erase(stream);
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TvynHTTP2_Write_Data_Frames::IncreaseWindow(std::uint32_t streamIdentifier, std::uint32_t increment) {
    // Stream 0 is the connection window; an update for a stream without a window is ignored. A sum
    // past h2MaxWindowSize is a flow-control error on the connection or on that stream. A positive
    // increment flushes, since blocked frames may now fit.
    if (streamIdentifier == 0) {
        if (FConnectionWindowSize + increment > h2MaxWindowSize) {
            throw TvynHTTP2Exception(kWindowOverflow, h2erFLOW_CONTROL_ERROR);
        }
        FConnectionWindowSize += increment;
    } else {
        const auto found = FStreamWindows.find(streamIdentifier);
        if (found == FStreamWindows.end()) return;
        if (found->second + increment > h2MaxWindowSize) {
            throw TvynHTTP2Exception(kWindowOverflow, h2erFLOW_CONTROL_ERROR, h2errRST_STREAM, streamIdentifier);
        }
        found->second += increment;
    }
    if (increment > 0) Flush();
}

void TvynHTTP2_Write_Data_Frames::SetInitialWindowSize(std::uint32_t value) {
    if (value > h2MaxWindowSize) throw TvynHTTP2Exception("Invalid Initial Window Size", h2erFLOW_CONTROL_ERROR);
    // Moves every stream window by the difference from the old initial size, so octets already
    // sent stay counted: raising 65535 to 100000 turns a window of 500 into 34965. All windows are
    // checked before any is changed, so an overflow leaves them as they were. A smaller value can
    // make windows negative, and FlushOnce then sends nothing on them.
    const std::int64_t delta = std::int64_t{value} - FInitialWindowSize;
    for (const auto& [stream, window] : FStreamWindows) {
        if (window + delta > h2MaxWindowSize) throw TvynHTTP2Exception(kWindowOverflow, h2erFLOW_CONTROL_ERROR);
    }
    for (auto& [stream, window] : FStreamWindows) window += delta;
    FInitialWindowSize = value;
    Flush();
}

}  // namespace vyn
