// The MQTT client session as a protocol machine: no socket, no thread, no clock of its own. It
// is told that the link came up or went down, handed each decoded packet, the caller's
// operations and the current monotonic time, and answers with the packets to write, whether
// the received packet's event is to be raised, the messages that have come to an end, and the
// time at which it wants to be ticked next.
//
// What it keeps, per packet identifier: outgoing QoS 1 messages until PUBACK, QoS 2 until
// PUBREC and then (PUBREL being what is sent again) until PUBCOMP; incoming QoS 2 identifiers
// from PUBLISH to PUBREL, so a re-sent PUBLISH is not delivered twice. Outgoing messages wait
// in order for a place in the in-flight window (the broker's Receive Maximum, or a setting).
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

namespace vyn {

using TvynMQTTTime = std::chrono::steady_clock::time_point;

// What goes into CONNECT.
struct TvynWSMQTTConnectRequest {
    bool CleanSession = true;
    std::string ClientId;  // empty: a fresh one is generated
    bool Authentication = false;
    std::string UserName, Password;
    bool WillFlag = false;
    std::string WillTopic, WillText;
    TmqttQoS WillQoS = mtqsAtMostOnce;
    bool WillRetain = false;
    TvynWSMQTTWill_Properties WillProperties;
    bool KeepAliveEnabled = true;
    std::uint32_t KeepAlive = 300;  // s
    TvynWSMQTTConnect_Properties ConnectProperties;
};

struct TvynWSMQTTSessionSettings {
    TwsMQTTVersion Version = mqtt311;
    // The most QoS 1/2 publishes unacknowledged at once at 3.1.1 (at 5.0 the broker says).
    std::uint16_t InflightMaximum = 65535;
    // The most messages waiting for a place in the window (or for the link).
    std::size_t QueueMaximum = 10000;
    // Seconds after an unanswered PINGREQ before the link is given up: 0 half the keep-alive
    // (so a silent broker is noticed 1.5 keep-alives after the last packet), below 0 never.
    int PingTimeout = 0;
    // Seconds to wait for CONNACK after CONNECT; 0 no limit.
    int ConnackTimeout = 30;
    // 3.1.1 only (5.0 forbids re-sending on a live link): seconds after which an
    // unacknowledged PUBLISH or PUBREL is sent again; 0 never.
    int ResendTimeout = 0;
    // Publishes while the link is down wait for the next connection instead of failing.
    bool QueueWhileDisconnected = false;
};

// One message or request that has ended.
struct TvynWSMQTTCompletion {
    std::uint16_t PacketIdentifier = 0;
    bool Success = false;
    int ReasonCode = 0;
    std::string Error;  // why it failed, when the broker did not say
};

struct TvynWSMQTTSessionOutput {
    std::vector<TBytes> Packets;  // to write, in this order
    bool Deliver = false;         // raise the event of the packet received
    std::vector<TvynWSMQTTCompletion> Completed;
    std::string Error;  // not empty: the link is to be closed, with this as the reason
};

// Follows the packet boundaries of a received byte stream, in chunks of any size, and reports
// each PUBACK and PUBCOMP (identifier and reason code) as soon as its bytes are in; every other
// packet is skipped unread. Lets a waiter learn of its acknowledgement on the reading thread,
// before the packets are decoded where the events go.
class TvynWSMQTTAckScanner {
public:
    using TOnAck = std::function<void(TmqttControlPacket type, std::uint16_t id, std::uint8_t reasonCode)>;
    // @throws EMQTTMalformed for a remaining length of more than four bytes.
    void Feed(std::span<const std::uint8_t> bytes, const TOnAck& onAck);

private:
    std::uint8_t FType = 0;
    std::uint32_t FLength = 0, FLengthShift = 0;
    std::uint32_t FLeft = 0;  // body bytes still to come
    bool FInHeader = true, FTypeRead = false;
    TBytes FAck;  // the first bytes of an acknowledgement's body
};

class TvynWSMQTTSession {
public:
    enum TPhase { phDown, phConnecting, phRefused, phUp };

    TvynWSMQTTSessionSettings Settings;

    // ---- the link ---------------------------------------------------------------------------
    // The link is up: CONNECT is the first packet of the output. Packets made for an earlier
    // link and not yet written must be dropped by the caller.
    TvynWSMQTTSessionOutput Open(const TvynWSMQTTConnectRequest& request, TvynMQTTTime now);
    // The link is gone. Unacknowledged messages stay for the next connection.
    TvynWSMQTTSessionOutput Close();
    // One decoded packet: the message's FixedHeader and packet object. An aliased PUBLISH gets
    // its topic filled in.
    TvynWSMQTTSessionOutput Receive(TvynWSMQTTMessage& packet, TvynMQTTTime now);
    // Keep-alive, CONNACK wait and re-sending; call at or after NextDeadline().
    TvynWSMQTTSessionOutput Tick(TvynMQTTTime now);
    std::optional<TvynMQTTTime> NextDeadline() const;

    // ---- operations: each throws TvynWSException, changing nothing, when it cannot go -----
    // The packet identifier (QoS 0: a fresh number not otherwise in use, held by nothing).
    std::uint16_t Publish(std::string_view topic, std::span<const std::uint8_t> payload, TmqttQoS qos, bool retain,
                          const TvynWSMQTTPublish_Properties* properties, TvynMQTTTime now,
                          TvynWSMQTTSessionOutput& out);
    std::uint16_t Subscribe(const TvynWSTopics& topics, const TvynWSMQTTSubscribe_Properties* properties,
                            TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    std::uint16_t UnSubscribe(const TvynWSTopics& topics, const TvynWSMQTTUnsubscribe_Properties* properties,
                              TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void Ping(TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void Disconnect(std::uint8_t reasonCode, const TvynWSMQTTDisconnect_Properties* properties,
                    TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void Auth(bool reAuthenticate, const TvynWSMQTTAuth_Properties* properties, TvynMQTTTime now,
              TvynWSMQTTSessionOutput& out);

    // ---- state ------------------------------------------------------------------------------
    TPhase Phase() const { return FPhase; }
    // Takes up a link that is already past CONNECT and CONNACK (carried through a broker).
    void Adopt();
    // Identifiers of the QoS 1/2 publishes not yet completed, in the order they were made.
    std::vector<std::uint16_t> PendingPublishes() const;
    std::size_t Inflight() const { return FInflight; }
    std::size_t Queued() const { return FWaiting.size(); }
    // The broker's limits from the last accepted CONNACK (MQTT 5), else the defaults.
    std::uint32_t KeepAlive() const { return FKeepAlive; }
    std::uint16_t ReceiveMaximum() const { return FReceiveMaximum; }

private:
    enum TStage : std::uint8_t { stQueued, stAwaitPUBACK, stAwaitPUBREC, stAwaitPUBCOMP };
    struct Item {
        std::uint16_t PacketIdentifier = 0;  // 0: QoS 0
        std::string Topic;
        TBytes Payload;
        TmqttQoS QoS = mtqsAtMostOnce;
        bool Retain = false;
        std::optional<TvynWSMQTTPublish_Properties> Properties;
        TStage Stage = stQueued;
        bool InFlight = false;  // written on this link, and counted in the window
        TvynMQTTTime SentAt{};
        std::list<std::uint32_t>::iterator Order;  // place in FSendOrder while in flight
    };

    std::uint16_t AllocateIdentifier();
    // @throws TvynWSException with what stands against the message (QoS, topic, the broker's limits).
    void CheckPublishAllowed(std::string_view topic, TmqttQoS qos, bool retain,
                             const TvynWSMQTTPublish_Properties* properties) const;
    void CheckPacketSize(std::size_t size) const;
    // SUBSCRIBE or UNSUBSCRIBE: checked, given an identifier, built by `encode(id)`, sent.
    template <class Encode>
    std::uint16_t Request(const TvynWSTopics& topics, const char* what, TvynMQTTTime now,
                          TvynWSMQTTSessionOutput& out, Encode&& encode);
    std::optional<std::chrono::milliseconds> PingTimeout() const;
    std::optional<std::chrono::milliseconds> ResendTimeout() const;
    void Send(TBytes packet, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    TBytes EncodePublish(std::string_view topic, std::string_view payload, TmqttQoS qos, bool retain,
                         const TvynWSMQTTPublish_Properties* properties, std::uint16_t id, bool duplicate);
    TBytes EncodePublish(const Item& item, bool duplicate);
    // Enters a written QoS 1/2 message into the window.
    void MarkSent(std::uint32_t key, TvynMQTTTime now);
    // Sends what waits while the window has room.
    void Drain(TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void SendItem(std::uint32_t key, Item& item, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void Complete(std::uint32_t key, bool success, int reasonCode, std::string error,
                  TvynWSMQTTSessionOutput& out);
    void Accept(const TvynWSMQTTCONNACK& connack, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void DropSessionState(TvynWSMQTTSessionOutput& out);
    void ReceivePublish(TvynWSMQTTMessage& m, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    void ReceiveAck(TvynWSMQTTMessage& m, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);
    // Ends the link: DISCONNECT with the reason at 5.0, then the error.
    void ProtocolError(std::uint8_t reason, std::string text, TvynMQTTTime now, TvynWSMQTTSessionOutput& out);

    TvynWSMQTTMessage FCodec;  // builds every outgoing packet
    TPhase FPhase = phDown;
    TvynMQTTTime FConnectSentAt{};

    // Outgoing messages by key (the packet identifier, or above 65,535 for QoS 0 ones waiting).
    std::map<std::uint32_t, Item> FItems;
    std::deque<std::uint32_t> FWaiting;      // keys waiting to be sent, in order
    std::list<std::uint32_t> FSendOrder;     // keys in flight, oldest send first
    std::size_t FInflight = 0;
    std::uint32_t FNextQoS0Key = 65536;
    std::set<std::uint16_t> FRequests;       // SUBSCRIBE / UNSUBSCRIBE awaiting their ack
    std::uint16_t FLastIdentifier = 0;

    std::set<std::uint16_t> FIncomingQoS2;   // PUBREC sent, PUBREL not yet received
    std::map<std::uint16_t, std::string> FTopicAliases;  // incoming, this link only

    // The broker's limits (MQTT 5 CONNACK), else no limit.
    std::uint16_t FReceiveMaximum = 65535;
    TmqttQoS FMaximumQoS = mtqsExactlyOnce;
    bool FRetainAvailable = true;
    std::uint32_t FMaximumPacketSize = 268435460;
    std::uint32_t FTopicAliasMaximum = 0;  // outgoing, the broker's
    std::uint32_t FOwnTopicAliasMaximum = 0;
    std::uint32_t FOwnReceiveMaximum = 65535;

    std::uint32_t FKeepAlive = 0;  // s; 0 none
    TvynMQTTTime FLastSent{};
    std::optional<TvynMQTTTime> FPingSentAt;
};

}  // namespace vyn
