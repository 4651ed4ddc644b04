/*
 * Encodes and decodes the MQTT control packets of TvynWSMQTTMessage for levels 3.1.1 and 5.0. Each
 * writer follows the same path: Begin resets the fixed header and clears the variable header and
 * payload blocks, the writer fills those blocks (with a 5.0 property block where the level asks
 * for one), and Assemble puts the type byte and the remaining length in front. Reading runs the
 * other way: Read parses a fixed header and hands the body to DecodeBody, which fills the field
 * for that packet type. ReadTCP keeps a buffer across calls, so a packet split over several reads
 * is decoded once its last byte arrives. The writers and Read take FLock, which guards the shared
 * blocks and the client identifier.
 */
#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

#include <algorithm>
#include <mutex>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

// ---- reason names ---------------------------------------------------------------------------

namespace {

// Maps a packet type to one bit of a mask. The type is its 4-bit wire value (Bytes shifts it left
// by 4 and Read shifts it right by 4), so every type fits in 32 bits; PUBACK, type 4, gives 0x10.
constexpr std::uint32_t Bit(TmqttControlPacket p) { return 1u << p; }

// One mask per packet type that can carry a reason code; each table entry ORs together the masks
// of the packets for which its name is defined.
constexpr std::uint32_t kConnack = Bit(mtcpCONNACK), kPuback = Bit(mtcpPUBACK), kPubrec = Bit(mtcpPUBREC),
                        kPubrel = Bit(mtcpPUBREL), kPubcomp = Bit(mtcpPUBCOMP), kSuback = Bit(mtcpSUBACK),
                        kUnsuback = Bit(mtcpUNSUBACK), kDisconnect = Bit(mtcpDISCONNECT),
                        kAuth = Bit(mtcpAUTH);

// One name for one code. The same code can appear in several entries with different names and
// packet masks, as 0x00 does for Success, Normal disconnection and Granted QoS 0.
struct ReasonEntry {
    std::uint8_t code;
    const char* name;
    std::uint32_t packets;
};

// MQTT 5.0 reason codes and the packets for which each is defined.
constexpr ReasonEntry kReasons5[] = {
    {0x00, "Success", kConnack | kPuback | kPubrec | kPubrel | kPubcomp | kUnsuback | kAuth},
    {0x00, "Normal disconnection", kDisconnect},
    {0x00, "Granted QoS 0", kSuback},
    {0x01, "Granted QoS 1", kSuback},
    {0x02, "Granted QoS 2", kSuback},
    {0x04, "Disconnect with Will Message", kDisconnect},
    {0x10, "No matching subscribers", kPuback | kPubrec},
    {0x11, "No subscription existed", kUnsuback},
    {0x18, "Continue authentication", kAuth},
    {0x19, "Re-authenticate", kAuth},
    {0x80, "Unspecified error", kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect},
    {0x81, "Malformed Packet", kConnack | kDisconnect},
    {0x82, "Protocol Error", kConnack | kDisconnect},
    {0x83, "Implementation specific error", kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect},
    {0x84, "Unsupported Protocol Version", kConnack},
    {0x85, "Client Identifier not valid", kConnack},
    {0x86, "Bad User Name or Password", kConnack},
    {0x87, "Not authorized", kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect},
    {0x88, "Server unavailable", kConnack},
    {0x89, "Server busy", kConnack | kDisconnect},
    {0x8A, "Banned", kConnack},
    {0x8B, "Server shutting down", kDisconnect},
    {0x8C, "Bad authentication method", kConnack | kDisconnect},
    {0x8D, "Keep Alive timeout", kDisconnect},
    {0x8E, "Session taken over", kDisconnect},
    {0x8F, "Topic Filter invalid", kSuback | kUnsuback | kDisconnect},
    {0x90, "Topic Name invalid", kConnack | kPuback | kPubrec | kDisconnect},
    {0x91, "Packet Identifier in use", kPuback | kPubrec | kSuback | kUnsuback},
    {0x92, "Packet Identifier not found", kPubrel | kPubcomp},
    {0x93, "Receive Maximum exceeded", kDisconnect},
    {0x94, "Topic Alias invalid", kDisconnect},
    {0x95, "Packet too large", kConnack | kDisconnect},
    {0x96, "Message rate too high", kDisconnect},
    {0x97, "Quota exceeded", kConnack | kPuback | kPubrec | kSuback | kDisconnect},
    {0x98, "Administrative action", kDisconnect},
    {0x99, "Payload format invalid", kConnack | kPuback | kPubrec | kDisconnect},
    {0x9A, "Retain not supported", kConnack | kDisconnect},
    {0x9B, "QoS not supported", kConnack | kDisconnect},
    {0x9C, "Use another server", kConnack | kDisconnect},
    {0x9D, "Server moved", kConnack | kDisconnect},
    {0x9E, "Shared Subscriptions not supported", kSuback | kDisconnect},
    {0x9F, "Connection rate exceeded", kConnack | kDisconnect},
    {0xA0, "Maximum connect time", kDisconnect},
    {0xA1, "Subscription Identifiers not supported", kSuback | kDisconnect},
    {0xA2, "Wildcard Subscriptions not supported", kSuback | kDisconnect},
};

// Return codes of a 3.1.1 CONNACK, indexed by code: 0 is accepted, 1 to 5 are refusals.
constexpr const char* kConnack311[] = {
    "Connection Accepted",
    "Connection Refused, unacceptable protocol version",
    "Connection Refused, identifier rejected",
    "Connection Refused, Server unavailable",
    "Connection Refused, bad user name or password",
    "Connection Refused, not authorized",
};

}  // namespace

// Returns the name of a reason code as it applies to one packet type, or an empty string when the
// code is not defined for that packet. A 3.1.1 CONNACK uses the index table. Every other case
// searches the 5.0 table and takes the first entry whose code matches and whose mask has the
// packet's bit. For example, 0x00 with DISCONNECT skips Success, whose mask has no DISCONNECT bit,
// and returns Normal disconnection.
std::string MQTTReasonName(TmqttControlPacket packet, std::uint8_t code, TwsMQTTVersion version) {
    if (version == mqtt311 && packet == mtcpCONNACK) {
        // Codes 6 and above have no 3.1.1 name and give an empty string.
        return code < std::size(kConnack311) ? kConnack311[code] : "";
    }
    for (const ReasonEntry& e : kReasons5) {
        if (e.code == code && (e.packets & Bit(packet))) return e.name;
    }
    return "";
}

// ---- variable byte integers and builders --------------------------------------------------------

namespace detail {

// Decodes a variable byte integer: 7 bits per byte, least significant group first, with the high
// bit meaning that another byte follows. Bytes 0xC1 0x02 give 0x41 + 2 × 128 = 321. It returns
// false when the input ends before the last byte. In that case pos has already moved past the
// bytes read, so callers that want to retry later pass a copy of pos.
bool DecodeVarInteger(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& value) {
    value = 0;
    std::uint32_t multiplier = 1;
    for (;;) {
        // Four bytes with the continuation bit: malformed, whatever follows.
        if (multiplier > 128u * 128 * 128) throw EMQTTMalformed();
        // Running out of input is not an error here: the caller may get the rest later.
        if (pos >= bytes.size()) return false;
        const std::uint8_t b = bytes[pos++];
        value += (b & 127u) * multiplier;
        if ((b & 128) == 0) return true;
        // After the fourth byte the multiplier reaches 128^4, so the check above throws before a
        // fifth byte is read.
        multiplier *= 128;
    }
}

}  // namespace detail

namespace {

// 128^4 − 1, the largest value four 7-bit groups can hold and the largest MQTT remaining length.
constexpr std::uint32_t kMaxVarInteger = 268435455;

// Writes the encoding that DecodeVarInteger reads: 321 becomes 0xC1 0x02, and 0 becomes the single
// byte 0x00. Larger values throw length_error before anything is written.
void AppendVarInteger(TBytes& out, std::uint32_t value) {
    if (value > kMaxVarInteger) throw std::length_error("MQTT length above 268,435,455 bytes");
    do {
        std::uint8_t b = value % 128;
        value /= 128;
        if (value > 0) b |= 128;
        out.push_back(b);
    } while (value > 0);
}

}  // namespace

// Big-endian two-byte field. Only the low 16 bits of `value` are written.
void TvynWSMQTTVariableHeader::AddWord(std::uint32_t value) {
    Bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    Bytes.push_back(static_cast<std::uint8_t>(value));
}

// Big-endian four-byte field, most significant byte first.
void TvynWSMQTTVariableHeader::AddInteger(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) Bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void TvynWSMQTTVariableHeader::AddVarInteger(std::uint32_t value) { AppendVarInteger(Bytes, value); }

// With `header` set, writes an MQTT string: a two-byte length, then the bytes, and it throws
// before writing when the text is longer than 65,535 bytes. Without it, only the raw bytes are
// appended, as a PUBLISH payload needs.
void TvynWSMQTTVariableHeader::AddString(std::string_view text, bool header) {
    if (header) {
        if (text.size() > 65535) throw std::length_error("MQTT string field longer than 65,535 bytes");
        AddWord(static_cast<std::uint32_t>(text.size()));
    }
    Bytes.insert(Bytes.end(), text.begin(), text.end());
}

// Copies the whole stream from its start, whatever its position was, and leaves the position at
// the end as if the stream had been read through.
void TvynWSMQTTPayLoadHeader::AddStream(TvynMemoryStream& stream) {
    stream.SetPosition(0);
    Bytes = stream.Bytes();
    stream.SetPosition(stream.Size());
}

// Builds the first byte of a packet: the type in the high nibble and the flags in the low nibble.
// PUBLISH packs DUP into bit 3, QoS into bits 1 and 2 and RETAIN into bit 0, so a retained QoS 1
// PUBLISH gives 0x30 | 0x02 | 0x01 = 0x33. PUBREL, SUBSCRIBE and UNSUBSCRIBE need the fixed flags
// 0b0010, and every other type uses 0.
std::uint8_t TvynWSMQTTFixedHeader::Bytes() const {
    std::uint8_t flags = 0;
    switch (ControlPacket) {
    case mtcpPUBLISH:
        flags = static_cast<std::uint8_t>((Duplicate ? 8 : 0) | (QoS << 1) | (Retain ? 1 : 0));
        break;
    case mtcpPUBREL:
    case mtcpSUBSCRIBE:
    case mtcpUNSUBSCRIBE: flags = 2; break;
    default: break;
    }
    return static_cast<std::uint8_t>(ControlPacket << 4 | flags);
}

// ---- option getters -----------------------------------------------------------------------------

namespace {
// Raw option fields can hold any int; the getters below clamp them into the range the wire field
// allows.
std::int32_t NotNegative(std::int32_t v) { return v < 0 ? 0 : v; }
std::int32_t AtMostWord(std::int32_t v) { return v > 65535 ? 65535 : v; }
}  // namespace

std::int32_t TvynWSMQTTConnect_Properties::SessionExpiryInterval() const {
    return NotNegative(FSessionExpiryInterval);
}
std::int32_t TvynWSMQTTConnect_Properties::ReceiveMaximum() const {
    // Receive Maximum must lie between 1 and 65535, so 0 or a negative value is sent as 1 and
    // 70000 as 65535.
    return std::clamp(FReceiveMaximum, 1, 65535);
}
std::int32_t TvynWSMQTTConnect_Properties::MaximumPacketSize() const {
    // Zero or a negative value means no limit and is sent as the largest positive int32,
    // 2147483647.
    return FMaximumPacketSize <= 0 ? 2147483647 : FMaximumPacketSize;
}
std::int32_t TvynWSMQTTConnect_Properties::TopicAliasMaximum() const {
    // Negative values become 0 and values above 65535 become 65535; for example, −5 gives 0.
    return AtMostWord(NotNegative(FTopicAliasMaximum));
}
// Copies every option field along with what AssignBase copies, so a copy can be sent without
// touching the original.
void TvynWSMQTTConnect_Properties::Assign(const TvynWSMQTTConnect_Properties& s) {
    AssignBase(s);
    FSessionExpiryInterval = s.FSessionExpiryInterval;
    FReceiveMaximum = s.FReceiveMaximum;
    FMaximumPacketSize = s.FMaximumPacketSize;
    FTopicAliasMaximum = s.FTopicAliasMaximum;
    RequestResponseInformation = s.RequestResponseInformation;
    RequestProblemInformation = s.RequestProblemInformation;
    AuthenticationMethod = s.AuthenticationMethod;
}

std::int32_t TvynWSMQTTWill_Properties::WillDelayInterval() const { return NotNegative(FWillDelayInterval); }
std::int32_t TvynWSMQTTWill_Properties::MessageExpiryInterval() const {
    return NotNegative(FMessageExpiryInterval);
}
void TvynWSMQTTWill_Properties::Assign(const TvynWSMQTTWill_Properties& s) {
    AssignBase(s);
    FWillDelayInterval = s.FWillDelayInterval;
    FMessageExpiryInterval = s.FMessageExpiryInterval;
    PayloadFormat = s.PayloadFormat;
    ContentType = s.ContentType;
    ResponseTopic = s.ResponseTopic;
    CorrelationData = s.CorrelationData;
}

std::int32_t TvynWSMQTTPublish_Properties::MessageExpiryInterval() const {
    return NotNegative(FMessageExpiryInterval);
}
// Clamped into the two-byte range; WritePublish sends the alias only when the result is above 0.
std::int32_t TvynWSMQTTPublish_Properties::TopicAlias() const { return AtMostWord(NotNegative(FTopicAlias)); }
std::int32_t TvynWSMQTTPublish_Properties::SubscriptionIdentifier() const {
    return NotNegative(FSubscriptionIdentifier);
}
void TvynWSMQTTPublish_Properties::Assign(const TvynWSMQTTPublish_Properties& s) {
    AssignBase(s);
    FMessageExpiryInterval = s.FMessageExpiryInterval;
    FTopicAlias = s.FTopicAlias;
    FSubscriptionIdentifier = s.FSubscriptionIdentifier;
    PayloadFormat = s.PayloadFormat;
    ResponseTopic = s.ResponseTopic;
    CorrelationData = s.CorrelationData;
    ContentType = s.ContentType;
}

std::int32_t TvynWSMQTTSubscribe_Properties::SubscriptionIdentifier() const {
    // Zero or a negative value gives 1, so the identifier that DoSubscribe writes is never 0.
    return FSubscriptionIdentifier <= 0 ? 1 : FSubscriptionIdentifier;
}
void TvynWSMQTTSubscribe_Properties::Assign(const TvynWSMQTTSubscribe_Properties& s) {
    AssignBase(s);
    FSubscriptionIdentifier = s.FSubscriptionIdentifier;
}

std::int32_t TvynWSMQTTDisconnect_Properties::SessionExpiryInterval() const {
    return NotNegative(FSessionExpiryInterval);
}
void TvynWSMQTTDisconnect_Properties::Assign(const TvynWSMQTTDisconnect_Properties& s) {
    AssignBase(s);
    FSessionExpiryInterval = s.FSessionExpiryInterval;
    ReasonString = s.ReasonString;
    ServerReference = s.ServerReference;
}

void TvynWSMQTTAuth_Properties::Assign(const TvynWSMQTTAuth_Properties& s) {
    AssignBase(s);
    AuthenticationMethod = s.AuthenticationMethod;
    AuthenticationData = s.AuthenticationData;
    ReasonString = s.ReasonString;
}

// ---- property writers ---------------------------------------------------------------------------

namespace {

// MQTT 5.0 property identifiers, limited to those this file writes or accepts when reading.
enum PropertyId : std::uint8_t {
    kPayloadFormatIndicator = 0x01,
    kMessageExpiryInterval = 0x02,
    kContentType = 0x03,
    kResponseTopic = 0x08,
    kCorrelationData = 0x09,
    kSubscriptionIdentifier = 0x0B,
    kSessionExpiryInterval = 0x11,
    kAssignedClientIdentifier = 0x12,
    kServerKeepAlive = 0x13,
    kAuthenticationMethod = 0x15,
    kAuthenticationData = 0x16,
    kRequestProblemInformation = 0x17,
    kWillDelayInterval = 0x18,
    kRequestResponseInformation = 0x19,
    kResponseInformation = 0x1A,
    kServerReference = 0x1C,
    kReasonString = 0x1F,
    kReceiveMaximum = 0x21,
    kTopicAliasMaximum = 0x22,
    kTopicAlias = 0x23,
    kMaximumQoS = 0x24,
    kRetainAvailable = 0x25,
    kUserProperty = 0x26,
    kMaximumPacketSize = 0x27,
    kWildcardSubscriptionAvailable = 0x28,
    kSubscriptionIdentifierAvailable = 0x29,
    kSharedSubscriptionAvailable = 0x2A,
};

// Appends properties to a scratch block.
class PropertyWriter {
public:
    // Writes into the block it is given, which the caller owns. Each method writes the identifier
    // byte and then the value in its wire format.
    explicit PropertyWriter(TvynWSMQTTVariableHeader& block) : FBlock(block) {}
    void Byte(std::uint8_t id, std::uint8_t v) {
        FBlock.AddByte(id);
        FBlock.AddByte(v);
    }
    void Word(std::uint8_t id, std::uint32_t v) {
        FBlock.AddByte(id);
        FBlock.AddWord(v);
    }
    void Integer(std::uint8_t id, std::uint32_t v) {
        FBlock.AddByte(id);
        FBlock.AddInteger(v);
    }
    void VarInteger(std::uint8_t id, std::uint32_t v) {
        FBlock.AddByte(id);
        FBlock.AddVarInteger(v);
    }
    void Text(std::uint8_t id, std::string_view v) {
        FBlock.AddByte(id);
        FBlock.AddString(v);
    }
    // An empty value is left out, so a property whose value is empty is never written this way.
    void TextIfAny(std::uint8_t id, std::string_view v) {
        if (!v.empty()) Text(id, v);
    }
    // Each "name=value" line with a name; the value is the rest after the first "=".
    void User(const TvynStringList& lines) {
        for (int i = 0; i < lines.Count(); ++i) {
            const std::string name = lines.Names(i);
            // Lines whose name comes out empty are skipped, so no user property with an empty name
            // is written.
            if (name.empty()) continue;
            FBlock.AddByte(kUserProperty);
            FBlock.AddString(name);
            FBlock.AddString(lines.ValueFromIndex(i));
        }
    }

private:
    TvynWSMQTTVariableHeader& FBlock;
};

// Appends a property block: a zero byte when the options are off, else the length and the
// properties `write` puts into a scratch block.
template <class Write>
void AppendPropertyBlock(TvynWSMQTTVariableHeader& out, bool enabled, Write write) {
    // A block that is off still writes one zero byte, which is a property length of 0, because 5.0
    // packets need the length even when there are no properties.
    if (!enabled) {
        out.AddByte(0);
        return;
    }
    // The properties go into a scratch block first because their total length has to come before
    // them. For example, a block holding only a Receive Maximum is 3 bytes long and is written as
    // 0x03 followed by those 3 bytes.
    TvynWSMQTTVariableHeader scratch;
    PropertyWriter w(scratch);
    write(w);
    out.AddVarInteger(static_cast<std::uint32_t>(scratch.Size()));
    out.AddBytes(scratch.Bytes);
}

// Writes the expiry, Receive Maximum, Maximum Packet Size, Topic Alias Maximum and both request
// flags every time, using the clamped getters. User properties and the authentication method are
// written only when present.
void WriteConnect(PropertyWriter& w, const TvynWSMQTTConnect_Properties& p) {
    w.Integer(kSessionExpiryInterval, static_cast<std::uint32_t>(p.SessionExpiryInterval()));
    w.Word(kReceiveMaximum, static_cast<std::uint32_t>(p.ReceiveMaximum()));
    w.Integer(kMaximumPacketSize, static_cast<std::uint32_t>(p.MaximumPacketSize()));
    w.Word(kTopicAliasMaximum, static_cast<std::uint32_t>(p.TopicAliasMaximum()));
    w.Byte(kRequestResponseInformation, p.RequestResponseInformation ? 1 : 0);
    w.Byte(kRequestProblemInformation, p.RequestProblemInformation ? 1 : 0);
    w.User(p.UserProperties());
    w.TextIfAny(kAuthenticationMethod, p.AuthenticationMethod);
}

// The will delay, payload format and expiry are written even when they are 0; the three text
// fields appear only when not empty.
void WriteWill(PropertyWriter& w, const TvynWSMQTTWill_Properties& p) {
    w.Integer(kWillDelayInterval, static_cast<std::uint32_t>(p.WillDelayInterval()));
    w.Byte(kPayloadFormatIndicator, p.PayloadFormat == mqpfUTF8 ? 1 : 0);
    w.Integer(kMessageExpiryInterval, static_cast<std::uint32_t>(p.MessageExpiryInterval()));
    w.TextIfAny(kContentType, p.ContentType);
    w.TextIfAny(kResponseTopic, p.ResponseTopic);
    w.TextIfAny(kCorrelationData, p.CorrelationData);
    w.User(p.UserProperties());
}

// Only the payload format is always written; the expiry, alias and subscription identifier appear
// only when their clamped value is above 0.
void WritePublish(PropertyWriter& w, const TvynWSMQTTPublish_Properties& p) {
    w.Byte(kPayloadFormatIndicator, p.PayloadFormat == mqpfUTF8 ? 1 : 0);
    if (p.MessageExpiryInterval() > 0)
        w.Integer(kMessageExpiryInterval, static_cast<std::uint32_t>(p.MessageExpiryInterval()));
    if (p.TopicAlias() > 0) w.Word(kTopicAlias, static_cast<std::uint32_t>(p.TopicAlias()));
    w.TextIfAny(kResponseTopic, p.ResponseTopic);
    w.TextIfAny(kCorrelationData, p.CorrelationData);
    w.User(p.UserProperties());
    if (p.SubscriptionIdentifier() > 0) {
        w.VarInteger(kSubscriptionIdentifier, static_cast<std::uint32_t>(p.SubscriptionIdentifier()));
    }
    w.TextIfAny(kContentType, p.ContentType);
}

// The session expiry is always written, 0 included, followed by the optional reason string, user
// properties and server reference.
void WriteDisconnect(PropertyWriter& w, const TvynWSMQTTDisconnect_Properties& p) {
    w.Integer(kSessionExpiryInterval, static_cast<std::uint32_t>(p.SessionExpiryInterval()));
    w.TextIfAny(kReasonString, p.ReasonString);
    w.User(p.UserProperties());
    w.TextIfAny(kServerReference, p.ServerReference);
}

// Every AUTH property is optional, so a block with all fields empty and no user properties is only
// its zero length.
void WriteAuth(PropertyWriter& w, const TvynWSMQTTAuth_Properties& p) {
    w.TextIfAny(kAuthenticationMethod, p.AuthenticationMethod);
    w.TextIfAny(kAuthenticationData, p.AuthenticationData);
    w.TextIfAny(kReasonString, p.ReasonString);
    w.User(p.UserProperties());
}

// ---- property readers ---------------------------------------------------------------------------

enum class WireType { Byte, Word, Integer, VarInteger, Text, Pair };

// Gives the wire format of a property identifier. Identifiers not listed, including Correlation
// Data and Authentication Data, are read as two-byte-length strings, which is the same layout MQTT
// uses for binary data.
WireType TypeOf(std::uint8_t id) {
    switch (id) {
    case kPayloadFormatIndicator:
    case kRequestProblemInformation:
    case kRequestResponseInformation:
    case kMaximumQoS:
    case kRetainAvailable:
    case kWildcardSubscriptionAvailable:
    case kSubscriptionIdentifierAvailable:
    case kSharedSubscriptionAvailable: return WireType::Byte;
    case kServerKeepAlive:
    case kReceiveMaximum:
    case kTopicAliasMaximum:
    case kTopicAlias: return WireType::Word;
    case kMessageExpiryInterval:
    case kSessionExpiryInterval:
    case kWillDelayInterval:
    case kMaximumPacketSize: return WireType::Integer;
    case kSubscriptionIdentifier: return WireType::VarInteger;
    case kUserProperty: return WireType::Pair;
    default: return WireType::Text;
    }
}

// Reads a two-byte-length string at `pos`; false when it runs past the end.
bool ReadText(std::span<const std::uint8_t> b, std::size_t& pos, std::string& out) {
    // Requires pos to be at or before the end; the subtraction would wrap if it were past.
    if (b.size() - pos < 2) return false;
    // The length is big-endian, and the check below makes sure that all `len` bytes are there
    // before any are taken.
    const std::size_t len = std::size_t{b[pos]} << 8 | b[pos + 1];
    if (b.size() - pos - 2 < len) return false;
    out = Utf8BytesToText(b.subspan(pos + 2, len));
    pos += 2 + len;
    return true;
}

// Reads one value of `type` at `pos`; false when it runs past the end.
bool ReadValue(std::span<const std::uint8_t> b, std::size_t& pos, WireType type, TvynWSMQTTPropertyValue& v) {
    // Computed once; each case checks that enough bytes remain before it reads or moves pos.
    const std::size_t left = b.size() - pos;
    switch (type) {
    case WireType::Byte:
        if (left < 1) return false;
        v.Number = b[pos++];
        return true;
    case WireType::Word:
        if (left < 2) return false;
        v.Number = std::uint32_t{b[pos]} << 8 | b[pos + 1];
        pos += 2;
        return true;
    case WireType::Integer:
        if (left < 4) return false;
        v.Number = std::uint32_t{b[pos]} << 24 | std::uint32_t{b[pos + 1]} << 16 |
                   std::uint32_t{b[pos + 2]} << 8 | b[pos + 3];
        pos += 4;
        return true;
    // Can throw EMQTTMalformed when five bytes of the integer carry the continuation bit.
    case WireType::VarInteger: return detail::DecodeVarInteger(b, pos, v.Number);
    case WireType::Text: return ReadText(b, pos, v.Text);
    // A user property is two strings in a row: the name goes into Text and the value into Value.
    case WireType::Pair: return ReadText(b, pos, v.Text) && ReadText(b, pos, v.Value);
    }
    return false;
}

}  // namespace

// Walks a property block: an identifier byte, then a value whose format TypeOf gives. Stops at the
// end of the block.
void TvynWSMQTTReadProperties::ReadBytes(std::span<const std::uint8_t> block) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::uint8_t id = block[pos++];
        if (!Accepts(id)) continue;
        TvynWSMQTTPropertyValue value;
        // A value cut short by the end of the block ends the read, and the properties stored
        // before it are kept.
        if (!ReadValue(block, pos, TypeOf(id), value)) return;
        if (id == kUserProperty) {
            // Stored as "name=value" lines, the same form PropertyWriter::User reads. Repeated
            // user properties are all kept, whereas Store overwrites, so for any other repeated
            // identifier the last value wins.
            UserProperties.Add(value.Text + "=" + value.Value);
        } else {
            Store(id, value);
        }
    }
}

void TvynWSMQTTReadProperties::Clear() {
    TvynWSMQTTVariableHeader::Clear();
    UserProperties.Clear();
}

// The values that apply when the broker leaves a property out of CONNACK: Receive Maximum 65535,
// QoS up to 2, retain, wildcards, subscription identifiers and shared subscriptions available, and
// no topic aliases.
void TvynWSMQTTCONNACKProperties::Clear() {
    TvynWSMQTTReadProperties::Clear();
    SessionExpiryInterval = 0;
    ReceiveMaximum = 65535;
    MaximumQoS = mtqsExactlyOnce;
    RetainAvailable = true;
    MaximumPacketSize = 2147483647;
    AssignedClientIdentifier.clear();
    TopicAliasMaximum = 0;
    ReasonString.clear();
    WildcardSubscriptionAvailable = true;
    SubscriptionIdentifiersAvailable = true;
    SharedSubscriptionAvailable = true;
    ServerKeepAlive = 0;
    ResponseInformation.clear();
    ServerReference.clear();
    AuthenticationMethod.clear();
    AuthenticationData.clear();
}

bool TvynWSMQTTCONNACKProperties::Accepts(std::uint8_t id) const {
    switch (id) {
    case kSessionExpiryInterval:
    case kAssignedClientIdentifier:
    case kServerKeepAlive:
    case kAuthenticationMethod:
    case kAuthenticationData:
    case kResponseInformation:
    case kServerReference:
    case kReasonString:
    case kReceiveMaximum:
    case kTopicAliasMaximum:
    case kMaximumQoS:
    case kRetainAvailable:
    case kUserProperty:
    case kMaximumPacketSize:
    case kWildcardSubscriptionAvailable:
    case kSubscriptionIdentifierAvailable:
    case kSharedSubscriptionAvailable: return true;
    default: return false;
    }
}

void TvynWSMQTTCONNACKProperties::Store(std::uint8_t id, const TvynWSMQTTPropertyValue& v) {
    switch (id) {
    case kSessionExpiryInterval: SessionExpiryInterval = v.Number; break;
    case kAssignedClientIdentifier: AssignedClientIdentifier = v.Text; break;
    case kServerKeepAlive: ServerKeepAlive = v.Number; break;
    case kAuthenticationMethod: AuthenticationMethod = v.Text; break;
    case kAuthenticationData: AuthenticationData = v.Text; break;
    case kResponseInformation: ResponseInformation = v.Text; break;
    case kServerReference: ServerReference = v.Text; break;
    case kReasonString: ReasonString = v.Text; break;
    case kReceiveMaximum: ReceiveMaximum = v.Number; break;
    case kTopicAliasMaximum: TopicAliasMaximum = v.Number; break;
    case kMaximumQoS:
        // Only 0 or 1 lower the maximum; any other value leaves QoS 2.
        if (v.Number == 0) MaximumQoS = mtqsAtMostOnce;
        if (v.Number == 1) MaximumQoS = mtqsAtLeastOnce;
        break;
    // Exactly 1 means available. Any other value, 0 included, clears the flag that Clear set to
    // true.
    case kRetainAvailable: RetainAvailable = v.Number == 1; break;
    case kMaximumPacketSize: MaximumPacketSize = v.Number; break;
    case kWildcardSubscriptionAvailable: WildcardSubscriptionAvailable = v.Number == 1; break;
    case kSubscriptionIdentifierAvailable: SubscriptionIdentifiersAvailable = v.Number == 1; break;
    case kSharedSubscriptionAvailable: SharedSubscriptionAvailable = v.Number == 1; break;
    default: break;
    }
}

void TvynWSMQTTPublishProperties::Clear() {
    TvynWSMQTTReadProperties::Clear();
    PayloadFormat = mqpfUnspecified;
    MessageExpiryInterval = 0;
    ContentType.clear();
    ResponseTopic.clear();
    CorrelationData.clear();
    SubscriptionIdentifier = 0;
    TopicAlias = 0;
}

bool TvynWSMQTTPublishProperties::Accepts(std::uint8_t id) const {
    switch (id) {
    case kPayloadFormatIndicator:
    case kMessageExpiryInterval:
    case kContentType:
    case kResponseTopic:
    case kCorrelationData:
    case kSubscriptionIdentifier:
    case kTopicAlias:
    case kUserProperty: return true;
    default: return false;
    }
}

void TvynWSMQTTPublishProperties::Store(std::uint8_t id, const TvynWSMQTTPropertyValue& v) {
    switch (id) {
    // 1 marks the payload as UTF-8; any other value leaves it unspecified.
    case kPayloadFormatIndicator: PayloadFormat = v.Number == 1 ? mqpfUTF8 : mqpfUnspecified; break;
    case kMessageExpiryInterval: MessageExpiryInterval = v.Number; break;
    case kContentType: ContentType = v.Text; break;
    case kResponseTopic: ResponseTopic = v.Text; break;
    case kCorrelationData: CorrelationData = v.Text; break;
    case kSubscriptionIdentifier: SubscriptionIdentifier = v.Number; break;
    case kTopicAlias: TopicAlias = v.Number; break;
    default: break;
    }
}

void TvynWSMQTTPUBSUBACKProperties::Clear() {
    TvynWSMQTTReadProperties::Clear();
    ReasonString.clear();
}

// PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK and UNSUBACK share this reader, which keeps only the
// reason string and user properties.
bool TvynWSMQTTPUBSUBACKProperties::Accepts(std::uint8_t id) const {
    return id == kReasonString || id == kUserProperty;
}

void TvynWSMQTTPUBSUBACKProperties::Store(std::uint8_t id, const TvynWSMQTTPropertyValue& v) {
    if (id == kReasonString) ReasonString = v.Text;
}

void TvynWSMQTTDISCONNECTProperties::Clear() {
    TvynWSMQTTReadProperties::Clear();
    SessionExpiryInterval = 0;
    ReasonString.clear();
    ServerReference.clear();
}

bool TvynWSMQTTDISCONNECTProperties::Accepts(std::uint8_t id) const {
    return id == kSessionExpiryInterval || id == kServerReference || id == kReasonString ||
           id == kUserProperty;
}

void TvynWSMQTTDISCONNECTProperties::Store(std::uint8_t id, const TvynWSMQTTPropertyValue& v) {
    if (id == kSessionExpiryInterval) SessionExpiryInterval = v.Number;
    if (id == kServerReference) ServerReference = v.Text;
    if (id == kReasonString) ReasonString = v.Text;
}

void TvynWSMQTTAUTHProperties::Clear() {
    TvynWSMQTTReadProperties::Clear();
    AuthenticationMethod.clear();
    AuthenticationData.clear();
    ReasonString.clear();
}

bool TvynWSMQTTAUTHProperties::Accepts(std::uint8_t id) const {
    return id == kAuthenticationMethod || id == kAuthenticationData || id == kReasonString ||
           id == kUserProperty;
}

void TvynWSMQTTAUTHProperties::Store(std::uint8_t id, const TvynWSMQTTPropertyValue& v) {
    if (id == kAuthenticationMethod) AuthenticationMethod = v.Text;
    if (id == kAuthenticationData) AuthenticationData = v.Text;
    if (id == kReasonString) ReasonString = v.Text;
}

// ---- received packets -------------------------------------------------------------------------

void TvynWSMQTTCONNACK::Clear() {
    TvynWSMQTTVariableHeader::Clear();
    Session = false;
    ReasonCode = 0;
    ReasonName.clear();
    CONNACKProperties.Clear();
}

void TvynWSMQTTPUBLISH::Clear() {
    TvynWSMQTTVariableHeader::Clear();
    Topic.clear();
    PacketIdentifier = 0;
    Text.clear();
    Payload.clear();
    PUBLISHProperties.Clear();
}

void TvynWSMQTTSUBACK::Clear() {
    TvynWSMQTTVariableHeaderPacketIdentifier::Clear();
    Codes.Clear();
    SUBACKProperties.Clear();
}

void TvynWSMQTTUNSUBACK::Clear() {
    TvynWSMQTTVariableHeaderPacketIdentifier::Clear();
    Codes.Clear();
    UNSUBACKProperties.Clear();
}

// Going back to the fixed-header state zeroes both lengths, so the next packet's header is decoded
// from scratch.
void TvynWSMQTTReadPacketBuffer::SetReadPacketState(TwsMQTTReadState state) {
    FReadPacketState = state;
    if (state == mqrsFixedHeader) {
        FixedHeaderLength = 0;
        RemainingLength = 0;
    }
}

// ---- the message: writers -----------------------------------------------------------------------

std::string TvynWSMQTTMessage::ClientId() {
    std::lock_guard lock(FLock);
    // Created on first use and kept, so later calls return the same identifier. It is cut to 23
    // characters, the length a 3.1.1 server must accept.
    if (FClientId.empty()) FClientId = NewHexId().substr(0, 23);
    return FClientId;
}

// Setting an empty identifier makes the next ClientId call generate a new one.
void TvynWSMQTTMessage::SetClientId(std::string id) {
    std::lock_guard lock(FLock);
    FClientId = std::move(id);
}

// Every writer calls this first: it resets the fixed header to its defaults (no DUP, QoS or RETAIN
// unless the writer sets them) and clears both blocks so that no bytes from the previous packet
// remain.
void TvynWSMQTTMessage::Begin(TmqttControlPacket packet) {
    FWritten = TvynWSMQTTFixedHeader{};
    FWritten.ControlPacket = packet;
    VariableHeader.Clear();
    PayLoadHeader.Clear();
}

// Checks the combined size, writes the type byte, then the remaining length, then the two blocks.
// At most 5 header bytes come before the body, hence the reservation. For example, a 10-byte
// variable header and a 5-byte payload give remaining length 15: the type byte, 0x0F, then 15
// bytes, 17 in all.
TBytes TvynWSMQTTMessage::Assemble() {
    const std::size_t remaining = VariableHeader.Size() + PayLoadHeader.Size();
    if (remaining > kMaxVarInteger) throw std::length_error("MQTT packet larger than 268,435,455 bytes");
    FWritten.RemainingLength = static_cast<std::int32_t>(remaining);
    TBytes out;
    out.reserve(5 + remaining);
    out.push_back(FWritten.Bytes());
    AppendVarInteger(out, static_cast<std::uint32_t>(remaining));
    out.insert(out.end(), VariableHeader.Bytes.begin(), VariableHeader.Bytes.end());
    out.insert(out.end(), PayLoadHeader.Bytes.begin(), PayLoadHeader.Bytes.end());
    return out;
}

// Builds CONNECT. The connect-flags byte gets user 0x80, password 0x40, will retain 0x20, will QoS
// in bits 3 and 4, will 0x04 and clean session 0x02. A retained QoS 1 will with a clean session
// gives 0x20 | 0x08 | 0x04 | 0x02 = 0x2E. A disabled keep alive is sent as 0, and a value above
// 65535 throws before anything is built.
TBytes TvynWSMQTTMessage::DoConnect(bool aAuthentication, std::string_view aAuthUser,
                                    std::string_view aAuthPass, bool aWillFlag, std::string_view aWillTopic,
                                    std::string_view aWillText, TmqttQoS aWillQoS, bool aWillRetain,
                                    bool aKeepAliveEnabled, std::uint32_t aKeepAliveInterval) {
    std::lock_guard lock(FLock);
    const std::uint32_t keepAlive = aKeepAliveEnabled ? aKeepAliveInterval : 0;
    if (keepAlive > 65535) throw std::out_of_range("MQTT Keep Alive above 65,535 seconds");
    Begin(mtcpCONNECT);
    // The user name and password flags need both Authentication and a non-empty value; an empty
    // one is left out of the packet.
    const bool user = aAuthentication && !aAuthUser.empty();
    const bool pass = aAuthentication && !aAuthPass.empty();
    std::uint8_t flags = 0;
    if (user) flags |= 0x80;
    if (pass) flags |= 0x40;
    if (aWillFlag)
        flags |= static_cast<std::uint8_t>((aWillRetain ? 0x20 : 0) | ((aWillQoS & 3) << 3) | 0x04);
    if (CleanSession) flags |= 0x02;

    // Protocol name, then protocol level: 5 for MQTT 5.0 and 4 for 3.1.1.
    VariableHeader.AddString("MQTT");
    VariableHeader.AddByte(MQTTVersion == mqtt5 ? 5 : 4);
    VariableHeader.AddByte(flags);
    VariableHeader.AddWord(keepAlive);
    if (MQTTVersion == mqtt5) {
        AppendPropertyBlock(VariableHeader, FConnectProperties.Enabled,
                            [this](PropertyWriter& w) { WriteConnect(w, FConnectProperties); });
    }
    // The payload order is fixed: client identifier, then the will properties, topic and message,
    // then the user name and password.
    PayLoadHeader.AddString(ClientId());
    if (aWillFlag) {
        if (MQTTVersion == mqtt5) {
            // Will properties are always sent when a will is, so their Enabled flag is forced on
            // here.
            FWillProperties.Enabled = aWillFlag;
            AppendPropertyBlock(PayLoadHeader, true,
                                [this](PropertyWriter& w) { WriteWill(w, FWillProperties); });
        }
        PayLoadHeader.AddString(aWillTopic);
        PayLoadHeader.AddString(aWillText);
    }
    if (user) PayLoadHeader.AddString(aAuthUser);
    if (pass) PayLoadHeader.AddString(aAuthPass);
    return Assemble();
}

// PINGREQ is always the same two bytes, type 12 with no body, so it does not touch the shared
// blocks or take the lock.
TBytes TvynWSMQTTMessage::DoPing() { return TBytes{0xC0, 0x00}; }

// Shared by both DoPublish overloads, which hold FLock and have already called Begin and filled
// the payload. The packet identifier is written only for QoS 1 and 2.
TBytes TvynWSMQTTMessage::DoPublishBody(std::uint16_t aPacketIdentifier, std::string_view aTopic,
                                        TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
    FWritten.Duplicate = aDuplicate;
    FWritten.QoS = aQoS;
    FWritten.Retain = aRetain;
    VariableHeader.AddString(aTopic);
    if (aQoS == mtqsAtLeastOnce || aQoS == mtqsExactlyOnce) VariableHeader.AddWord(aPacketIdentifier);
    if (MQTTVersion == mqtt5) {
        AppendPropertyBlock(VariableHeader, FPublishProperties.Enabled,
                            [this](PropertyWriter& w) { WritePublish(w, FPublishProperties); });
        // Publish properties apply to one message only: after use they are switched off, and they
        // must be enabled again for the next publish that needs them.
        FPublishProperties.Enabled = false;
    }
    return Assemble();
}

TBytes TvynWSMQTTMessage::DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic,
                                    std::string_view aText, TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
    std::lock_guard lock(FLock);
    Begin(mtcpPUBLISH);
    // A PUBLISH payload is the rest of the packet, so it carries no length prefix.
    PayLoadHeader.AddString(aText, false);
    return DoPublishBody(aPacketIdentifier, aTopic, aQoS, aRetain, aDuplicate);
}

TBytes TvynWSMQTTMessage::DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic,
                                    TvynMemoryStream& aStream, TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
    std::lock_guard lock(FLock);
    Begin(mtcpPUBLISH);
    PayLoadHeader.AddStream(aStream);
    return DoPublishBody(aPacketIdentifier, aTopic, aQoS, aRetain, aDuplicate);
}

// Each topic filter is written as a length-prefixed string followed by an options byte that holds
// only its QoS, so the other 5.0 subscription options stay 0. When the properties are on, a
// subscription identifier of at least 1 is always written. Like the publish properties, they are
// switched off after one packet.
TBytes TvynWSMQTTMessage::DoSubscribe(std::uint16_t aPacketIdentifier, const TvynWSTopics& aTopics) {
    std::lock_guard lock(FLock);
    Begin(mtcpSUBSCRIBE);
    VariableHeader.AddWord(aPacketIdentifier);
    if (MQTTVersion == mqtt5) {
        AppendPropertyBlock(VariableHeader, FSubscribeProperties.Enabled, [this](PropertyWriter& w) {
            w.VarInteger(kSubscriptionIdentifier,
                         static_cast<std::uint32_t>(FSubscribeProperties.SubscriptionIdentifier()));
            w.User(FSubscribeProperties.UserProperties());
        });
        FSubscribeProperties.Enabled = false;
    }
    for (const TvynWSTopic& t : aTopics) {
        PayLoadHeader.AddString(t.Topic);
        PayLoadHeader.AddByte(t.QoS);
    }
    return Assemble();
}

TBytes TvynWSMQTTMessage::DoUnSubscribe(std::uint16_t aPacketIdentifier, const TvynWSTopics& aTopics) {
    std::lock_guard lock(FLock);
    Begin(mtcpUNSUBSCRIBE);
    VariableHeader.AddWord(aPacketIdentifier);
    if (MQTTVersion == mqtt5) {
        AppendPropertyBlock(VariableHeader, FUnsubscribeProperties.Enabled,
                            [this](PropertyWriter& w) { w.User(FUnsubscribeProperties.UserProperties()); });
        // Unsubscribe properties carry only user properties and, like the others, are switched off
        // after use.
        FUnsubscribeProperties.Enabled = false;
    }
    for (const TvynWSTopic& t : aTopics) PayLoadHeader.AddString(t.Topic);
    return Assemble();
}

// Every acknowledgement is 4 bytes: the type byte, remaining length 2, and the identifier in
// big-endian order. PUBREL picks up its required flags 0b0010 from Bytes. PUBACK for identifier
// 0x1234 is 0x40 0x02 0x12 0x34. No reason code or properties are written, at either level.
TBytes TvynWSMQTTMessage::DoAck(TmqttControlPacket packet, std::uint16_t aPacketIdentifier) {
    TvynWSMQTTFixedHeader header;
    header.ControlPacket = packet;
    return TBytes{header.Bytes(), 0x02, static_cast<std::uint8_t>(aPacketIdentifier >> 8),
                  static_cast<std::uint8_t>(aPacketIdentifier)};
}

TBytes TvynWSMQTTMessage::DoPubAck(std::uint16_t id) { return DoAck(mtcpPUBACK, id); }
TBytes TvynWSMQTTMessage::DoPubRec(std::uint16_t id) { return DoAck(mtcpPUBREC, id); }
TBytes TvynWSMQTTMessage::DoPubRel(std::uint16_t id) { return DoAck(mtcpPUBREL, id); }
TBytes TvynWSMQTTMessage::DoPubComp(std::uint16_t id) { return DoAck(mtcpPUBCOMP, id); }

TBytes TvynWSMQTTMessage::DoDisconnect(std::uint8_t aReasonCode) {
    std::lock_guard lock(FLock);
    // At 3.1.1 DISCONNECT has no body: type 14 and length 0.
    if (MQTTVersion != mqtt5) return TBytes{0xE0, 0x00};
    Begin(mtcpDISCONNECT);
    // The 5.0 reason code comes first, then the property block.
    VariableHeader.AddByte(aReasonCode);
    AppendPropertyBlock(VariableHeader, FDisconnectProperties.Enabled,
                        [this](PropertyWriter& w) { WriteDisconnect(w, FDisconnectProperties); });
    return Assemble();
}

TBytes TvynWSMQTTMessage::DoAuth(bool aReAuthenticate) {
    std::lock_guard lock(FLock);
    if (MQTTVersion != mqtt5) return TBytes{0xF0, 0x00};
    Begin(mtcpAUTH);
    // 0x19 asks to re-authenticate and 0x18 continues an exchange already under way.
    VariableHeader.AddByte(aReAuthenticate ? 0x19 : 0x18);
    AppendPropertyBlock(VariableHeader, FAuthProperties.Enabled,
                        [this](PropertyWriter& w) { WriteAuth(w, FAuthProperties); });
    return Assemble();
}

// ---- the message: readers -----------------------------------------------------------------------

namespace {

// Big-endian word at pos; the caller must have checked that two bytes are there.
std::uint16_t WordAt(std::span<const std::uint8_t> b, std::size_t pos) {
    return static_cast<std::uint16_t>(b[pos] << 8 | b[pos + 1]);
}

// Reads the property block at `pos` of `body` into `reader`; returns the position after the
// block (which may lie past the body when the block is cut short). No block when the body
// ends at `pos`.
std::size_t ReadPropertyBlock(std::span<const std::uint8_t> body, std::size_t pos,
                              TvynWSMQTTReadProperties& reader) {
    if (pos >= body.size()) return pos;
    std::uint32_t length = 0;
    // A length cut short returns the end of the body, so nothing after it is read as fields.
    if (!detail::DecodeVarInteger(body, pos, length)) return body.size();
    // Only the bytes actually present are parsed, even when the declared length is larger.
    if (length > 0) reader.ReadBytes(body.subspan(pos, std::min<std::size_t>(length, body.size() - pos)));
    // May point past the body; callers compare it with the body size, so a past-the-end position
    // reads nothing more.
    return pos + length;
}

// For PUBACK, PUBREC, PUBREL and PUBCOMP. At 3.1.1 the body must be exactly 2 bytes, or the
// identifier stays as Clear left it. At 5.0 the identifier, reason code and properties are read as
// far as the body reaches, so a 2-byte body gives only the identifier.
void DecodeReasonPacket(std::span<const std::uint8_t> b, TmqttControlPacket type, TwsMQTTVersion version,
                        TvynWSMQTTReasonPacket& packet) {
    packet.Clear();
    packet.Properties().Clear();
    const std::size_t n = b.size();
    if (version == mqtt311) {
        if (n == 2) packet.PacketIdentifier = WordAt(b, 0);
        return;
    }
    if (n <= 1) return;
    packet.PacketIdentifier = WordAt(b, 0);
    if (n <= 2) return;
    packet.ReasonCode = b[2];
    packet.ReasonName = MQTTReasonName(type, b[2], version);
    if (n > 3) ReadPropertyBlock(b, 3, packet.Properties());
}

// DISCONNECT and AUTH: a reason code then properties, level 5 only.
void DecodeReasonOnly(std::span<const std::uint8_t> b, TmqttControlPacket type,
                      TvynWSMQTTReasonPacket& packet) {
    packet.Clear();
    packet.Properties().Clear();
    // An empty body leaves the reason code as Clear set it, and no name.
    if (b.empty()) return;
    packet.ReasonCode = b[0];
    packet.ReasonName = MQTTReasonName(type, b[0], mqtt5);
    ReadPropertyBlock(b, 1, packet.Properties());
}

// For SUBACK and UNSUBACK: the identifier, a 5.0 property block, then one code per remaining byte,
// each named from the 5.0 table at either level. At 5.0 the body 00 05 00 01 gives identifier 5,
// no properties and one code, 0x01 "Granted QoS 1".
template <class Codes, class Props>
void DecodeSubAck(std::span<const std::uint8_t> b, TmqttControlPacket type, TwsMQTTVersion version,
                  TvynWSMQTTVariableHeaderPacketIdentifier& packet, Codes& codes, Props& props) {
    const std::size_t n = b.size();
    std::size_t pos = 2;
    if (version == mqtt311) {
        if (n <= 1) return;
        packet.PacketIdentifier = WordAt(b, 0);
        if (type == mtcpUNSUBACK) return;  // 3.1.1 UNSUBACK has no codes
    } else {
        if (n <= 2) return;
        packet.PacketIdentifier = WordAt(b, 0);
        pos = ReadPropertyBlock(b, 2, props);
    }
    // When ReadPropertyBlock returns a position past the body, the loop adds no codes.
    for (; pos < n; ++pos) codes.Add({b[pos], MQTTReasonName(type, b[pos], mqtt5)});
}

}  // namespace

// Dispatches on the type that Read took from the fixed header. Each case clears its target first,
// so a body too short to read leaves that packet at its cleared values, not at the previous
// packet's.
void TvynWSMQTTMessage::DecodeBody(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    switch (FixedHeader.ControlPacket) {
    case mtcpCONNACK:
        CONNACK.Clear();
        // A 3.1.1 CONNACK is exactly 2 bytes; a 5.0 one is at least 2 bytes, followed by
        // properties. Byte 0 equal to 1 means the session is present.
        if ((MQTTVersion == mqtt311 && n == 2) || (MQTTVersion == mqtt5 && n > 1)) {
            CONNACK.Session = b[0] == 1;
            CONNACK.ReasonCode = b[1];
            CONNACK.ReasonName = MQTTReasonName(mtcpCONNACK, b[1], MQTTVersion);
            if (MQTTVersion == mqtt5) ReadPropertyBlock(b, 2, CONNACK.CONNACKProperties);
        }
        break;
    case mtcpPUBLISH: {
        PUBLISH.Clear();
        // A topic whose declared length runs past the body leaves the packet cleared.
        if (n < 2) break;
        const std::size_t topicLength = WordAt(b, 0);
        if (n - 2 < topicLength) break;
        PUBLISH.Topic = Utf8BytesToText(b.subspan(2, topicLength));
        std::size_t pos = topicLength + 2;
        if (FixedHeader.QoS != mtqsAtMostOnce) {
            // At QoS 1 and 2 the identifier must follow the topic; without it the topic is kept
            // and the rest is skipped.
            if (n < topicLength + 4) break;
            PUBLISH.PacketIdentifier = WordAt(b, pos);
            pos += 2;
        }
        if (MQTTVersion == mqtt5) pos = ReadPropertyBlock(b, pos, PUBLISH.PUBLISHProperties);
        // Payload keeps the bytes unchanged; Text is the same payload passed through
        // Utf8BytesToText.
        if (pos < n) {
            PUBLISH.Payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
            PUBLISH.Text = Utf8BytesToText(PUBLISH.Payload);
        }
        break;
    }
    case mtcpPUBACK: DecodeReasonPacket(b, mtcpPUBACK, MQTTVersion, PUBACK); break;
    case mtcpPUBREC: DecodeReasonPacket(b, mtcpPUBREC, MQTTVersion, PUBREC); break;
    case mtcpPUBREL: DecodeReasonPacket(b, mtcpPUBREL, MQTTVersion, PUBREL); break;
    case mtcpPUBCOMP: DecodeReasonPacket(b, mtcpPUBCOMP, MQTTVersion, PUBCOMP); break;
    case mtcpSUBACK:
        SUBACK.Clear();
        DecodeSubAck(b, mtcpSUBACK, MQTTVersion, SUBACK, SUBACK.Codes, SUBACK.SUBACKProperties);
        break;
    case mtcpUNSUBACK:
        UNSUBACK.Clear();
        // A 3.1.1 UNSUBACK other than exactly 2 bytes is ignored after the clear.
        if (MQTTVersion == mqtt311 && n != 2) break;
        DecodeSubAck(b, mtcpUNSUBACK, MQTTVersion, UNSUBACK, UNSUBACK.Codes, UNSUBACK.UNSUBACKProperties);
        break;
    case mtcpDISCONNECT:
        // At 3.1.1 DISCONNECT and AUTH have no body to decode.
        if (MQTTVersion == mqtt5) DecodeReasonOnly(b, mtcpDISCONNECT, DISCONNECT);
        break;
    case mtcpAUTH:
        if (MQTTVersion == mqtt5) DecodeReasonOnly(b, mtcpAUTH, AUTH);
        break;
    default: break;
    }
}

// Reads one packet from the stream's position and leaves the position after the bytes consumed. On
// a throw the position still moves to where reading stopped before the exception goes on.
void TvynWSMQTTMessage::Read(TvynMemoryStream& aStream) {
    std::size_t pos = aStream.Position();
    try {
        Read(aStream.Bytes(), pos);
    } catch (...) {
        aStream.SetPosition(pos);
        throw;
    }
    aStream.SetPosition(pos);
}

// Decodes one packet starting at pos and moves pos past it, with the body limited to the bytes
// present.
void TvynWSMQTTMessage::Read(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::lock_guard lock(FLock);
    // With no input left, nothing is changed.
    if (pos >= data.size()) return;
    const std::uint8_t first = data[pos++];
    FixedHeader.ControlPacket = static_cast<TmqttControlPacket>(first >> 4);
    // The flag bits are read only for PUBLISH, the only type whose low nibble carries meaning
    // here.
    if (FixedHeader.ControlPacket == mtcpPUBLISH) {
        FixedHeader.Duplicate = (first & 8) != 0;
        FixedHeader.QoS = static_cast<TmqttQoS>((first >> 1) & 3);
        FixedHeader.Retain = (first & 1) != 0;
    }
    std::uint32_t remaining = 0;
    detail::DecodeVarInteger(data, pos, remaining);  // input that ends early gives what was read
    FixedHeader.RemainingLength = static_cast<std::int32_t>(remaining);
    // A body shorter than the declared length is decoded as far as it goes.
    const std::size_t take = std::min<std::size_t>(remaining, data.size() - pos);
    const auto body = data.subspan(pos, take);
    pos += take;
    // Packets with an empty body, such as PINGRESP, end here, and DecodeBody is not called.
    if (remaining == 0) return;
    DecodeBody(body);
}

bool TvynWSMQTTMessage::ReadTCP(TvynMemoryStream& aStream) {
    // A position past the end is treated as the end.
    std::size_t pos = std::min(aStream.Position(), aStream.Size());
    const bool whole = ReadTCP(aStream.Bytes(), pos);
    // Everything consumed: the caller's stream is emptied, as it has no unread bytes left.
    if (pos >= aStream.Size()) {
        aStream.Clear();
    } else {
        aStream.SetPosition(pos);
    }
    return whole;
}

// Reassembles packets from input that may split them anywhere. It returns true once a whole packet
// has been decoded, and false when it needs more input, keeping the partial bytes for the next
// call. It consumes no more than one packet, so bytes of the next packet stay after pos and the
// caller can loop while it returns true. For example, 0x40 0x02 0x00 collects a 2-byte header and
// one of two body bytes and returns false; a later call with 0x07 completes a PUBACK for
// identifier 7.
bool TvynWSMQTTMessage::ReadTCP(std::span<const std::uint8_t> in, std::size_t& pos) {
    if (!FReadBuffer) FReadBuffer = std::make_unique<TvynWSMQTTReadPacketBuffer>();
    TvynWSMQTTReadPacketBuffer& rb = *FReadBuffer;
    TvynMemoryStream& buffer = rb.StreamBuffer;
    pos = std::min(pos, in.size());
    try {
        // Fast path: nothing waiting and a whole packet in the caller's input.
        if (buffer.Size() == 0 && pos < in.size()) {
            std::size_t headerEnd = pos + 1;
            std::uint32_t remaining = 0;
            // A malformed length throws here and is caught below.
            if (detail::DecodeVarInteger(in, headerEnd, remaining) && in.size() - headerEnd >= remaining) {
                Read(in, pos);
                ClearStreamReadTCP();
                return true;
            }
        }
        // Collect the fixed header a byte at a time (at most five bytes).
        while (rb.ReadPacketState() == mqrsFixedHeader) {
            const std::span<const std::uint8_t> got(buffer.Bytes());
            std::size_t headerEnd = 1;
            std::uint32_t remaining = 0;
            // The length needs at least one byte after the type byte; until it decodes, one more
            // input byte is added per pass.
            if (!got.empty() && detail::DecodeVarInteger(got, headerEnd, remaining)) {
                rb.SetReadPacketState(mqrsMessage);
                rb.ControlPacket = got[0] >> 4;
                rb.FixedHeaderLength = headerEnd;
                rb.RemainingLength = remaining;
                break;
            }
            // The input ended inside the header: the bytes stay buffered and the state stays the
            // same.
            if (pos >= in.size()) return false;
            buffer.Write(&in[pos++], 1);
        }
    } catch (const EMQTTMalformed&) {
        ClearStreamReadTCP();
        throw;
    }
    // Collect the body, taking no more than this packet needs.
    const std::size_t total = rb.FixedHeaderLength + rb.RemainingLength;
    // Takes only what this packet still lacks, so the bytes of the next packet are not copied into
    // the buffer.
    const std::size_t take = std::min(total - buffer.Size(), in.size() - pos);
    buffer.Write(in.data() + pos, take);
    pos += take;
    if (buffer.Size() < total) return false;
    // Rewound so that Read starts at the type byte of the buffered packet.
    buffer.SetPosition(0);
    Read(buffer);
    ClearStreamReadTCP();
    return true;
}

}  // namespace vyn
