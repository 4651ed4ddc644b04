// The MQTT packet layer: builds MQTT 3.1.1 and 5.0 control packets as bytes, decodes received
// bytes into packet objects, and cuts a raw TCP byte stream into whole packets. Sans-I/O: it
// is handed streams and returns bytes, and knows nothing of sockets, timers or sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vynBase_Classes.h"
#include "foundation/vynWebSocket_Helpers.h"

namespace vyn {

// ---- shared enumerations ------------------------------------------------------------------

enum TmqttControlPacket : std::uint8_t {
    mtcpReserved0,
    mtcpCONNECT,
    mtcpCONNACK,
    mtcpPUBLISH,
    mtcpPUBACK,
    mtcpPUBREC,
    mtcpPUBREL,
    mtcpPUBCOMP,
    mtcpSUBSCRIBE,
    mtcpSUBACK,
    mtcpUNSUBSCRIBE,
    mtcpUNSUBACK,
    mtcpPINGREQ,
    mtcpPINGRESP,
    mtcpDISCONNECT,
    mtcpAUTH
};

enum TmqttQoS : std::uint8_t { mtqsAtMostOnce, mtqsAtLeastOnce, mtqsExactlyOnce, mtqsReserved };
enum TwsMQTTVersion : std::uint8_t { mqtt311, mqtt5 };
enum TwsMQTTPayloadFormat : std::uint8_t { mqpfUnspecified, mqpfUTF8 };
enum TwsMQTTReadState : std::uint8_t { mqrsFixedHeader, mqrsMessage };

// A remaining length or property length of more than four bytes.
class EMQTTMalformed : public std::runtime_error {
public:
    EMQTTMalformed() : std::runtime_error("Malformed variable byte integer.") {}
};

// The reason name of a code in a packet type: the 3.1.1 CONNACK table at level 4 (SUBACK codes
// use the 5.0 table at both levels), the 5.0 table otherwise; "" when the table has no name.
std::string MQTTReasonName(TmqttControlPacket packet, std::uint8_t code, TwsMQTTVersion version);

// ---- byte-array builders ------------------------------------------------------------------

// Appends big-endian fields to a growable byte array.
class TvynWSMQTTVariableHeader {
public:
    virtual ~TvynWSMQTTVariableHeader() = default;

    TBytes Bytes;
    std::size_t Size() const { return Bytes.size(); }

    void AddByte(std::uint8_t value) { Bytes.push_back(value); }
    void AddBytes(std::span<const std::uint8_t> bytes) {
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    }
    void AddBoolean(bool value) { Bytes.push_back(value ? 1 : 0); }
    void AddWord(std::uint32_t value);
    void AddInteger(std::uint32_t value);
    // @throws std::length_error for a value above 268,435,455.
    void AddVarInteger(std::uint32_t value);
    // The text's UTF-8 bytes, with `header` preceded by their count as two bytes.
    // @throws std::length_error for a prefixed text of more than 65,535 bytes.
    void AddString(std::string_view text, bool header = true);
    virtual void Clear() { Bytes.clear(); }
};

class TvynWSMQTTPayLoadHeader : public TvynWSMQTTVariableHeader {
public:
    // Replaces the bytes with the whole stream, read from position 0.
    void AddStream(TvynMemoryStream& stream);
};

class TvynWSMQTTFixedHeader {
public:
    TmqttControlPacket ControlPacket = mtcpReserved0;
    bool Duplicate = false;
    TmqttQoS QoS = mtqsAtMostOnce;
    bool Retain = false;
    std::int32_t RemainingLength = 0;

    // The first byte of a packet: type in the high nibble, flags in the low one.
    std::uint8_t Bytes() const;
    static constexpr std::size_t Size() { return 1; }
};

class TvynWSMQTTVariableHeaderPacketIdentifier : public TvynWSMQTTVariableHeader {
public:
    std::uint16_t PacketIdentifier = 0;
    void Clear() override {
        TvynWSMQTTVariableHeader::Clear();
        PacketIdentifier = 0;
    }
};

// ---- MQTT 5 options (outgoing properties) ---------------------------------------------------

// What every option class has: the switch and the user properties ("name=value" lines).
class TvynWSMQTTOptions_Base {
public:
    virtual ~TvynWSMQTTOptions_Base() = default;
    bool Enabled = false;
    const TvynStringList& UserProperties() const { return FUserProperties; }
    TvynStringList& UserProperties() { return FUserProperties; }
    void SetUserProperties(const TvynStringList& lines) { FUserProperties = lines; }

protected:
    void AssignBase(const TvynWSMQTTOptions_Base& source) {
        Enabled = source.Enabled;
        FUserProperties = source.FUserProperties;
    }

private:
    TvynStringList FUserProperties;
};

class TvynWSMQTTConnect_Properties : public TvynWSMQTTOptions_Base {
public:
    std::int32_t SessionExpiryInterval() const;
    std::int32_t ReceiveMaximum() const;
    std::int32_t MaximumPacketSize() const;
    std::int32_t TopicAliasMaximum() const;
    void SetSessionExpiryInterval(std::int32_t v) { FSessionExpiryInterval = v; }
    void SetReceiveMaximum(std::int32_t v) { FReceiveMaximum = v; }
    void SetMaximumPacketSize(std::int32_t v) { FMaximumPacketSize = v; }
    void SetTopicAliasMaximum(std::int32_t v) { FTopicAliasMaximum = v; }
    bool RequestResponseInformation = false;
    bool RequestProblemInformation = true;
    std::string AuthenticationMethod;
    void Assign(const TvynWSMQTTConnect_Properties& source);

private:
    std::int32_t FSessionExpiryInterval = 0;
    std::int32_t FReceiveMaximum = 65535;
    std::int32_t FMaximumPacketSize = 2147483647;
    std::int32_t FTopicAliasMaximum = 0;
};

class TvynWSMQTTWill_Properties : public TvynWSMQTTOptions_Base {
public:
    std::int32_t WillDelayInterval() const;
    std::int32_t MessageExpiryInterval() const;
    void SetWillDelayInterval(std::int32_t v) { FWillDelayInterval = v; }
    void SetMessageExpiryInterval(std::int32_t v) { FMessageExpiryInterval = v; }
    TwsMQTTPayloadFormat PayloadFormat = mqpfUnspecified;
    std::string ContentType;
    std::string ResponseTopic;
    std::string CorrelationData;
    void Assign(const TvynWSMQTTWill_Properties& source);

private:
    std::int32_t FWillDelayInterval = 0;
    std::int32_t FMessageExpiryInterval = 0;
};

class TvynWSMQTTPublish_Properties : public TvynWSMQTTOptions_Base {
public:
    std::int32_t MessageExpiryInterval() const;
    std::int32_t TopicAlias() const;
    std::int32_t SubscriptionIdentifier() const;
    void SetMessageExpiryInterval(std::int32_t v) { FMessageExpiryInterval = v; }
    void SetTopicAlias(std::int32_t v) { FTopicAlias = v; }
    void SetSubscriptionIdentifier(std::int32_t v) { FSubscriptionIdentifier = v; }
    TwsMQTTPayloadFormat PayloadFormat = mqpfUnspecified;
    std::string ResponseTopic;
    std::string CorrelationData;
    std::string ContentType;
    void Assign(const TvynWSMQTTPublish_Properties& source);

private:
    std::int32_t FMessageExpiryInterval = 0;
    std::int32_t FTopicAlias = 0;
    std::int32_t FSubscriptionIdentifier = 0;
};

class TvynWSMQTTSubscribe_Properties : public TvynWSMQTTOptions_Base {
public:
    std::int32_t SubscriptionIdentifier() const;
    void SetSubscriptionIdentifier(std::int32_t v) { FSubscriptionIdentifier = v; }
    void Assign(const TvynWSMQTTSubscribe_Properties& source);

private:
    std::int32_t FSubscriptionIdentifier = 1;
};

class TvynWSMQTTUnsubscribe_Properties : public TvynWSMQTTOptions_Base {
public:
    void Assign(const TvynWSMQTTUnsubscribe_Properties& source) { AssignBase(source); }
};

class TvynWSMQTTDisconnect_Properties : public TvynWSMQTTOptions_Base {
public:
    std::int32_t SessionExpiryInterval() const;
    void SetSessionExpiryInterval(std::int32_t v) { FSessionExpiryInterval = v; }
    std::string ReasonString;
    std::string ServerReference;
    void Assign(const TvynWSMQTTDisconnect_Properties& source);

private:
    std::int32_t FSessionExpiryInterval = 0;
};

class TvynWSMQTTAuth_Properties : public TvynWSMQTTOptions_Base {
public:
    std::string AuthenticationMethod;
    std::string AuthenticationData;
    std::string ReasonString;
    void Assign(const TvynWSMQTTAuth_Properties& source);
};

// ---- MQTT 5 readers (incoming properties) -------------------------------------------------

// One decoded property value; which member holds it depends on the identifier's wire type.
struct TvynWSMQTTPropertyValue {
    std::uint32_t Number = 0;
    std::string Text;   // strings and binary data
    std::string Value;  // the value of a user property (its name is in Text)
};

// Parses a property block's bytes into fields. An identifier the reader does not know is
// skipped alone; a value that would run past the block ends the walk.
class TvynWSMQTTReadProperties : public TvynWSMQTTVariableHeader {
public:
    // @throws EMQTTMalformed for a variable byte integer value of more than four bytes.
    void ReadBytes(std::span<const std::uint8_t> block);
    void Clear() override;
    TvynStringList UserProperties;

protected:
    // True when this reader knows the identifier; it then stores the value.
    virtual bool Accepts(std::uint8_t id) const = 0;
    virtual void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) = 0;
};

class TvynWSMQTTCONNACKProperties : public TvynWSMQTTReadProperties {
public:
    TvynWSMQTTCONNACKProperties() { Clear(); }
    std::uint32_t SessionExpiryInterval;
    std::uint32_t ReceiveMaximum;
    TmqttQoS MaximumQoS;
    bool RetainAvailable;
    std::uint32_t MaximumPacketSize;
    std::string AssignedClientIdentifier;
    std::uint32_t TopicAliasMaximum;
    std::string ReasonString;
    bool WildcardSubscriptionAvailable;
    bool SubscriptionIdentifiersAvailable;
    bool SharedSubscriptionAvailable;
    std::uint32_t ServerKeepAlive;
    std::string ResponseInformation;
    std::string ServerReference;
    std::string AuthenticationMethod;
    std::string AuthenticationData;
    void Clear() override;

protected:
    bool Accepts(std::uint8_t id) const override;
    void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) override;
};

class TvynWSMQTTPublishProperties : public TvynWSMQTTReadProperties {
public:
    TvynWSMQTTPublishProperties() { Clear(); }
    TwsMQTTPayloadFormat PayloadFormat;
    std::uint32_t MessageExpiryInterval;
    std::string ContentType;
    std::string ResponseTopic;
    std::string CorrelationData;
    std::uint32_t SubscriptionIdentifier;
    std::uint32_t TopicAlias;
    void Clear() override;

protected:
    bool Accepts(std::uint8_t id) const override;
    void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) override;
};

// Reason String and user properties only: the acknowledgements.
class TvynWSMQTTPUBSUBACKProperties : public TvynWSMQTTReadProperties {
public:
    TvynWSMQTTPUBSUBACKProperties() { Clear(); }
    std::string ReasonString;
    void Clear() override;

protected:
    bool Accepts(std::uint8_t id) const override;
    void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) override;
};

class TvynWSMQTTSUBACKProperties : public TvynWSMQTTPUBSUBACKProperties {};
class TvynWSMQTTPUBACKProperties : public TvynWSMQTTPUBSUBACKProperties {};
class TvynWSMQTTPUBRECProperties : public TvynWSMQTTPUBSUBACKProperties {};
class TvynWSMQTTPUBRELProperties : public TvynWSMQTTPUBSUBACKProperties {};
class TvynWSMQTTPUBCOMPProperties : public TvynWSMQTTPUBSUBACKProperties {};
class TvynWSMQTTUNSUBACKProperties : public TvynWSMQTTPUBSUBACKProperties {};

class TvynWSMQTTDISCONNECTProperties : public TvynWSMQTTReadProperties {
public:
    TvynWSMQTTDISCONNECTProperties() { Clear(); }
    std::uint32_t SessionExpiryInterval;
    std::string ReasonString;
    std::string ServerReference;
    void Clear() override;

protected:
    bool Accepts(std::uint8_t id) const override;
    void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) override;
};

class TvynWSMQTTAUTHProperties : public TvynWSMQTTReadProperties {
public:
    TvynWSMQTTAUTHProperties() { Clear(); }
    std::string AuthenticationMethod;
    std::string AuthenticationData;
    std::string ReasonString;
    void Clear() override;

protected:
    bool Accepts(std::uint8_t id) const override;
    void Store(std::uint8_t id, const TvynWSMQTTPropertyValue& value) override;
};

// ---- topic and result lists ----------------------------------------------------------------

struct TvynWSTopic {
    std::string Topic;  // a topic filter
    TmqttQoS QoS = mtqsAtMostOnce;
};

// Topics in the order in which they go on the wire.
class TvynWSTopics {
public:
    void Add(std::string topic, TmqttQoS qos = mtqsAtMostOnce) { FItems.push_back({std::move(topic), qos}); }
    std::size_t Count() const { return FItems.size(); }
    const TvynWSTopic& Item(std::size_t i) const { return FItems.at(i); }
    void Clear() { FItems.clear(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<TvynWSTopic> FItems;
};

struct TvynWSSUBACK {
    std::uint8_t ReasonCode = 0;
    std::string ReasonName;
};
struct TvynWSUNSUBACK {
    std::uint8_t ReasonCode = 0;
    std::string ReasonName;
};

// Per-topic results in packet order.
template <class T>
class TvynWSResultList {
public:
    std::size_t Count() const { return FItems.size(); }
    const T& Item(std::size_t i) const { return FItems.at(i); }
    void Add(T item) { FItems.push_back(std::move(item)); }
    void Clear() { FItems.clear(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<T> FItems;
};
using TvynWSSUBACKS = TvynWSResultList<TvynWSSUBACK>;
using TvynWSUNSUBACKS = TvynWSResultList<TvynWSUNSUBACK>;

// ---- received packets -----------------------------------------------------------------------

class TvynWSMQTTCONNACK : public TvynWSMQTTVariableHeader {
public:
    bool Session = false;
    std::uint8_t ReasonCode = 0;
    std::string ReasonName;
    TvynWSMQTTCONNACKProperties CONNACKProperties;
    void Clear() override;
};

class TvynWSMQTTPUBLISH : public TvynWSMQTTVariableHeader {
public:
    std::string Topic;
    std::uint16_t PacketIdentifier = 0;
    std::string Text;  // the payload decoded as UTF-8
    TBytes Payload;    // the payload as received, for binary messages
    TvynWSMQTTPublishProperties PUBLISHProperties;
    void Clear() override;
};

// Packet identifier, reason code and reason name: what the four publish acknowledgements,
// DISCONNECT and AUTH share.
class TvynWSMQTTReasonPacket : public TvynWSMQTTVariableHeaderPacketIdentifier {
public:
    std::uint8_t ReasonCode = 0;
    std::string ReasonName;
    void Clear() override {
        TvynWSMQTTVariableHeaderPacketIdentifier::Clear();
        ReasonCode = 0;
        ReasonName.clear();
    }
    virtual TvynWSMQTTReadProperties& Properties() = 0;
};

#define VYN_MQTT_REASON_PACKET(Class, PropsClass, PropsName)                  \
    class Class : public TvynWSMQTTReasonPacket {                             \
    public:                                                                   \
        PropsClass PropsName;                                                 \
        TvynWSMQTTReadProperties& Properties() override { return PropsName; } \
    }

VYN_MQTT_REASON_PACKET(TvynWSMQTTPUBACK, TvynWSMQTTPUBACKProperties, PUBACKProperties);
VYN_MQTT_REASON_PACKET(TvynWSMQTTPUBREC, TvynWSMQTTPUBRECProperties, PUBRECProperties);
VYN_MQTT_REASON_PACKET(TvynWSMQTTPUBREL, TvynWSMQTTPUBRELProperties, PUBRELProperties);
VYN_MQTT_REASON_PACKET(TvynWSMQTTPUBCOMP, TvynWSMQTTPUBCOMPProperties, PUBCOMPProperties);
VYN_MQTT_REASON_PACKET(TvynWSMQTTDISCONNECT, TvynWSMQTTDISCONNECTProperties, DISCONNECTProperties);
VYN_MQTT_REASON_PACKET(TvynWSMQTTAUTH, TvynWSMQTTAUTHProperties, AUTHProperties);
#undef VYN_MQTT_REASON_PACKET

class TvynWSMQTTSUBACK : public TvynWSMQTTVariableHeaderPacketIdentifier {
public:
    TvynWSSUBACKS Codes;
    TvynWSMQTTSUBACKProperties SUBACKProperties;
    void Clear() override;
};

class TvynWSMQTTUNSUBACK : public TvynWSMQTTVariableHeaderPacketIdentifier {
public:
    TvynWSUNSUBACKS Codes;
    TvynWSMQTTUNSUBACKProperties UNSUBACKProperties;
    void Clear() override;
};

// ---- re-framing state -------------------------------------------------------------------------

class TvynWSMQTTReadPacketBuffer {
public:
    std::uint8_t ControlPacket = 0;
    std::size_t FixedHeaderLength = 0;
    std::size_t RemainingLength = 0;
    TwsMQTTReadState ReadPacketState() const { return FReadPacketState; }
    void SetReadPacketState(TwsMQTTReadState state);
    TvynMemoryStream StreamBuffer;

private:
    TwsMQTTReadState FReadPacketState = mqrsFixedHeader;
};

// ---- the message ------------------------------------------------------------------------------

// One per connection. Writers and Read hold the message's lock for their whole run; ReadTCP's
// re-framing buffer must be fed by one thread at a time.
class TvynWSMQTTMessage : public TvynThreadSafeComponent {
public:
    TvynWSMQTTMessage() = default;
    TvynWSMQTTMessage(const TvynWSMQTTMessage&) = delete;
    TvynWSMQTTMessage& operator=(const TvynWSMQTTMessage&) = delete;

    bool CleanSession = true;
    // Set by the session before each use, read by a decode on another thread.
    std::atomic<TwsMQTTVersion> MQTTVersion{mqtt311};

    // Generated when empty: a new GUID as 32 hex digits cut to 23 characters.
    std::string ClientId();
    void SetClientId(std::string id);

    // ---- writers: each returns a complete packet -------------------------------------------
    // @throws std::length_error for a string field over 65,535 bytes or a packet over the
    //         largest remaining length; std::out_of_range for a keep-alive over 65,535 s.
    TBytes DoConnect(bool aAuthentication, std::string_view aAuthUser, std::string_view aAuthPass,
                     bool aWillFlag, std::string_view aWillTopic, std::string_view aWillText,
                     TmqttQoS aWillQoS, bool aWillRetain, bool aKeepAliveEnabled,
                     std::uint32_t aKeepAliveInterval);
    TBytes DoPing();
    TBytes DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic, std::string_view aText,
                     TmqttQoS aQoS, bool aRetain, bool aDuplicate);
    TBytes DoPublish(std::uint16_t aPacketIdentifier, std::string_view aTopic, TvynMemoryStream& aStream,
                     TmqttQoS aQoS, bool aRetain, bool aDuplicate);
    TBytes DoSubscribe(std::uint16_t aPacketIdentifier, const TvynWSTopics& aTopics);
    TBytes DoUnSubscribe(std::uint16_t aPacketIdentifier, const TvynWSTopics& aTopics);
    TBytes DoPubAck(std::uint16_t aPacketIdentifier);
    TBytes DoPubRec(std::uint16_t aPacketIdentifier);
    TBytes DoPubRel(std::uint16_t aPacketIdentifier);
    TBytes DoPubComp(std::uint16_t aPacketIdentifier);
    TBytes DoDisconnect(std::uint8_t aReasonCode = 0);
    TBytes DoAuth(bool aReAuthenticate);

    // ---- readers ------------------------------------------------------------------------
    // Decodes one packet from the stream's position and leaves the position after it.
    // @throws EMQTTMalformed for a length of more than four bytes.
    void Read(TvynMemoryStream& aStream);
    // The same on bytes in place: decodes at `pos` and moves it past the packet.
    void Read(std::span<const std::uint8_t> data, std::size_t& pos);
    // Takes the unread bytes of the stream (from its position); true when a whole packet has
    // been decoded as by Read. Bytes after that packet stay unread in the stream; bytes of an
    // incomplete packet wait in the re-framing buffer (false).
    // @throws EMQTTMalformed as Read; the re-framing buffer is discarded first.
    bool ReadTCP(TvynMemoryStream& aStream);
    // The same on bytes in place, from `pos`, which it moves past what it took.
    bool ReadTCP(std::span<const std::uint8_t> in, std::size_t& pos);
    void Clear() { FixedHeader = TvynWSMQTTFixedHeader{}; }
    void ClearStreamReadTCP() { FReadBuffer.reset(); }
    const TvynWSMQTTReadPacketBuffer* ReadPacketBuffer() const { return FReadBuffer.get(); }

    // ---- the header last read, the builders of the packet being written, the packets read ---
    TvynWSMQTTFixedHeader FixedHeader;
    TvynWSMQTTVariableHeader VariableHeader;
    TvynWSMQTTPayLoadHeader PayLoadHeader;

    TvynWSMQTTCONNACK CONNACK;
    TvynWSMQTTPUBLISH PUBLISH;
    TvynWSMQTTPUBACK PUBACK;
    TvynWSMQTTPUBREC PUBREC;
    TvynWSMQTTPUBREL PUBREL;
    TvynWSMQTTPUBCOMP PUBCOMP;
    TvynWSMQTTSUBACK SUBACK;
    TvynWSMQTTUNSUBACK UNSUBACK;
    TvynWSMQTTDISCONNECT DISCONNECT;
    TvynWSMQTTAUTH AUTH;

    // ---- MQTT 5 options of the outgoing packets -------------------------------------------
    TvynWSMQTTConnect_Properties& ConnectProperties() { return FConnectProperties; }
    TvynWSMQTTWill_Properties& WillProperties() { return FWillProperties; }
    TvynWSMQTTPublish_Properties& PUBLISHProperties() { return FPublishProperties; }
    TvynWSMQTTSubscribe_Properties& SubscribeProperties() { return FSubscribeProperties; }
    TvynWSMQTTUnsubscribe_Properties& UnsubscribeProperties() { return FUnsubscribeProperties; }
    TvynWSMQTTDisconnect_Properties& DISCONNECTProperties() { return FDisconnectProperties; }
    TvynWSMQTTAuth_Properties& AUTHProperties() { return FAuthProperties; }
    void SetConnectProperties(const TvynWSMQTTConnect_Properties& v) { FConnectProperties.Assign(v); }
    void SetWillProperties(const TvynWSMQTTWill_Properties& v) { FWillProperties.Assign(v); }
    void SetPUBLISHProperties(const TvynWSMQTTPublish_Properties& v) { FPublishProperties.Assign(v); }
    void SetSubscribeProperties(const TvynWSMQTTSubscribe_Properties& v) { FSubscribeProperties.Assign(v); }
    void SetUnsubscribeProperties(const TvynWSMQTTUnsubscribe_Properties& v) {
        FUnsubscribeProperties.Assign(v);
    }
    void SetDISCONNECTProperties(const TvynWSMQTTDisconnect_Properties& v) {
        FDisconnectProperties.Assign(v);
    }
    void SetAUTHProperties(const TvynWSMQTTAuth_Properties& v) { FAuthProperties.Assign(v); }

private:
    void Begin(TmqttControlPacket packet);
    TBytes Assemble();
    TBytes DoPublishBody(std::uint16_t aPacketIdentifier, std::string_view aTopic, TmqttQoS aQoS,
                         bool aRetain, bool aDuplicate);
    TBytes DoAck(TmqttControlPacket packet, std::uint16_t aPacketIdentifier);
    void DecodeBody(std::span<const std::uint8_t> body);

    std::string FClientId;
    // The fixed header of the packet being written, apart from FixedHeader (the one read), so
    // that a writer on another thread never changes what a decode reported.
    TvynWSMQTTFixedHeader FWritten;
    std::unique_ptr<TvynWSMQTTReadPacketBuffer> FReadBuffer;
    TvynWSMQTTConnect_Properties FConnectProperties;
    TvynWSMQTTWill_Properties FWillProperties;
    TvynWSMQTTPublish_Properties FPublishProperties;
    TvynWSMQTTSubscribe_Properties FSubscribeProperties;
    TvynWSMQTTUnsubscribe_Properties FUnsubscribeProperties;
    TvynWSMQTTDisconnect_Properties FDisconnectProperties;
    TvynWSMQTTAuth_Properties FAuthProperties;
};

namespace detail {
// Decodes a variable byte integer at `pos`, advancing it. Returns false when the bytes end
// before its last byte.
// @throws EMQTTMalformed when a fifth byte would be needed.
bool DecodeVarInteger(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& value);
}  // namespace detail

}  // namespace vyn
