/*
 * Drives the client side of an MQTT link as a state machine that does no I/O itself: each call
 * gets the current time and returns, or fills, a session output holding packets to send, finished
 * publishes and requests, a delivery flag and an error text. Open sends CONNECT, Receive handles
 * each decoded broker packet, and Tick runs the CONNACK, keep-alive and resend timers, so the
 * caller must call Tick no later than the time NextDeadline gives. Outgoing QoS 1 and 2 messages
 * live in one item map. Keys in the send-order list are in flight, oldest first; keys in the
 * waiting deque go out once the link is up and the receive window has room. A separate scanner
 * picks PUBACK and PUBCOMP identifiers out of a raw byte stream.
 */
#include "mqtt/vynWebSocket_Protocol_MQTT_Session.h"

#include <algorithm>

#include "transport/vynWebSocket_Types.h"

namespace vyn {

namespace {

// Largest remaining length 268,435,455 plus one type byte and four length bytes gives 268,435,460.
// Accept caps the broker's Maximum Packet Size to this.
constexpr std::uint32_t kLargestPacket = 268435460;  // fixed header + largest remaining length

const char* PacketName(TmqttControlPacket p) {
    static const char* const kNames[] = {"Reserved",  "CONNECT",     "CONNACK",  "PUBLISH",    "PUBACK",  "PUBREC",
                                         "PUBREL",    "PUBCOMP",     "SUBSCRIBE", "SUBACK",    "UNSUBSCRIBE",
                                         "UNSUBACK",  "PINGREQ",     "PINGRESP", "DISCONNECT", "AUTH"};
    // Masking with 0x0F keeps the index inside the 16 names for any value.
    return kNames[p & 0x0F];
}

std::string_view AsText(std::span<const std::uint8_t> bytes) {
    // Views the bytes as characters without copying, so the span must outlive the view.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Settings and keep-alive values are whole seconds; timers compare in milliseconds.
std::chrono::milliseconds Seconds(long long s) { return std::chrono::milliseconds(s * 1000); }

}  // namespace

// ---- acknowledgement scanner ----------------------------------------------------------------------

void TvynWSMQTTAckScanner::Feed(std::span<const std::uint8_t> bytes, const TOnAck& onAck) {
    // The parse state lives in members, so a packet may be split across any number of Feed calls,
    // even one byte per call.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (FInHeader) {
            const std::uint8_t b = bytes[pos++];
            if (!FTypeRead) {
                // The first header byte carries the packet type in its high nibble. The flag bits
                // are dropped.
                FType = static_cast<std::uint8_t>(b >> 4);
                FTypeRead = true;
                FLength = FLengthShift = 0;
                continue;
            }
            // Remaining length takes at most four bytes, at shifts 0, 7, 14 and 21. A fifth byte
            // would reach shift 28 and is malformed.
            if (FLengthShift == 28) throw EMQTTMalformed();
            // Each byte adds seven bits, low group first. For example 0xC1 0x02 gives 0x41 + (2 <<
            // 7) = 321.
            FLength |= static_cast<std::uint32_t>(b & 0x7F) << FLengthShift;
            FLengthShift += 7;
            // A set high bit means another length byte follows.
            if (b & 0x80) continue;
            FInHeader = false;
            FLeft = FLength;
            FAck.clear();
        }
        // A packet whose remaining length is 0 takes nothing here and is finished in this same
        // pass.
        const std::size_t take = std::min<std::size_t>(FLeft, bytes.size() - pos);
        const bool ack = FType == mtcpPUBACK || FType == mtcpPUBCOMP;
        // Only the first three body bytes are kept: the two-byte packet identifier and the
        // optional reason code.
        if (ack && FAck.size() < 3) {
            const std::size_t keep = std::min<std::size_t>(take, 3 - FAck.size());
            FAck.insert(FAck.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + keep));
        }
        pos += take;
        FLeft -= static_cast<std::uint32_t>(take);
        // The packet body runs past this chunk, so the next Feed resumes it with FLeft bytes still
        // to skip.
        if (FLeft > 0) break;
        // A two-byte acknowledgement has no reason code and reports 0. For example 0x40 0x02 0x00
        // 0x05 reports PUBACK for identifier 5 with reason 0.
        if (ack && FAck.size() >= 2 && onAck) {
            onAck(static_cast<TmqttControlPacket>(FType), static_cast<std::uint16_t>(FAck[0] << 8 | FAck[1]),
                  FAck.size() > 2 ? FAck[2] : 0);
        }
        FInHeader = true;
        FTypeRead = false;
    }
}

// ---- the link -----------------------------------------------------------------------------------

void TvynWSMQTTSession::Adopt() {
    // Marks the link as up without sending CONNECT. With keep-alive 0, Tick sends no pings and
    // PingTimeout only applies if Settings gives one.
    FPhase = phUp;
    FKeepAlive = 0;
    FPingSentAt.reset();
}

TvynWSMQTTSessionOutput TvynWSMQTTSession::Open(const TvynWSMQTTConnectRequest& r, TvynMQTTTime now) {
    TvynWSMQTTSessionOutput out;
    // An earlier link is closed first, so its in-flight messages are queued again and its pending
    // requests come back as failures in this same output.
    if (FPhase != phDown) out = Close();
    const bool v5 = Settings.Version == mqtt5;
    FCodec.MQTTVersion = Settings.Version;
    FCodec.CleanSession = r.CleanSession;
    FCodec.SetClientId(r.ClientId);
    FCodec.SetConnectProperties(r.ConnectProperties);
    FCodec.SetWillProperties(r.WillProperties);
    // The client's own limits only bind the broker under MQTT 5 with connect properties enabled.
    // Otherwise aliases are refused (maximum 0) and the QoS 2 window is 65535.
    const bool ownLimits = v5 && r.ConnectProperties.Enabled;
    FOwnTopicAliasMaximum = ownLimits ? static_cast<std::uint32_t>(std::max(0, r.ConnectProperties.TopicAliasMaximum())) : 0;
    // Clamped to at least 1 so that incoming QoS 2 messages are always possible.
    FOwnReceiveMaximum = ownLimits ? static_cast<std::uint32_t>(std::max(1, r.ConnectProperties.ReceiveMaximum())) : 65535;
    Send(FCodec.DoConnect(r.Authentication, r.UserName, r.Password, r.WillFlag, r.WillTopic, r.WillText, r.WillQoS,
                          r.WillRetain, r.KeepAliveEnabled, r.KeepAlive),
         now, out);
    FPhase = phConnecting;
    FConnectSentAt = now;
    // The keep-alive sent in CONNECT, which a Server Keep Alive in the CONNACK may replace.
    FKeepAlive = r.KeepAliveEnabled ? r.KeepAlive : 0;
    FPingSentAt.reset();
    // The broker's topic aliases hold for one connection only, so they start empty on each link.
    FTopicAliases.clear();
    return out;
}

TvynWSMQTTSessionOutput TvynWSMQTTSession::Close() {
    TvynWSMQTTSessionOutput out;
    // What was in flight goes again first on the next link, in the order it was sent.
    std::deque<std::uint32_t> waiting;
    // Items in flight become waiting again, ahead of those that never left, so the next Drain
    // sends them in their original order. Each keeps its stage.
    for (std::uint32_t key : FSendOrder) {
        FItems.at(key).InFlight = false;
        waiting.push_back(key);
    }
    waiting.insert(waiting.end(), FWaiting.begin(), FWaiting.end());
    FWaiting = std::move(waiting);
    FSendOrder.clear();
    FInflight = 0;
    // Subscribe and unsubscribe requests are not repeated: each is reported as failed with reason
    // 0.
    for (std::uint16_t id : FRequests) {
        out.Completed.push_back({id, false, 0, "MQTT: the link went down before the acknowledgement."});
    }
    FRequests.clear();
    FPhase = phDown;
    FPingSentAt.reset();
    FTopicAliases.clear();
    return out;
}

TvynWSMQTTSessionOutput TvynWSMQTTSession::Receive(TvynWSMQTTMessage& m, TvynMQTTTime now) {
    TvynWSMQTTSessionOutput out;
    const TmqttControlPacket type = m.FixedHeader.ControlPacket;
    // If a ping is outstanding, any packet from the broker restarts its timeout instead of
    // clearing it. Only PINGRESP clears it.
    if (FPingSentAt) FPingSentAt = now;  // the broker is alive: the PINGRESP is behind this packet
    if (type == mtcpCONNACK) {
        if (FPhase != phConnecting) {
            ProtocolError(0x82, "MQTT: CONNACK received on an established session.", now, out);
            return out;
        }
        out.Deliver = true;
        if (m.CONNACK.ReasonCode != 0) {
            // A refused CONNACK is still delivered. Later packets other than CONNACK, AUTH and
            // DISCONNECT are then protocol errors, because the phase is not up.
            FPhase = phRefused;  // the session stays as it was, for the next attempt
        } else {
            Accept(m.CONNACK, now, out);
        }
        return out;
    }
    // AUTH and DISCONNECT may come during connection or after a refusal; every other broker packet
    // needs an accepted CONNACK first.
    if (FPhase != phUp && type != mtcpAUTH && type != mtcpDISCONNECT) {
        ProtocolError(0x82, std::string("MQTT: the broker sent ") + PacketName(type) + " before an accepted CONNACK.",
                      now, out);
        return out;
    }
    switch (type) {
    case mtcpPUBLISH: ReceivePublish(m, now, out); break;
    case mtcpPUBACK:
    case mtcpPUBREC:
    case mtcpPUBCOMP: ReceiveAck(m, now, out); break;
    case mtcpPUBREL:
        out.Deliver = true;
        // Releasing the identifier lets a later QoS 2 PUBLISH with the same identifier be
        // delivered as a new message.
        FIncomingQoS2.erase(m.PUBREL.PacketIdentifier);
        Send(FCodec.DoPubComp(m.PUBREL.PacketIdentifier), now, out);
        break;
    case mtcpSUBACK:
        out.Deliver = true;
        // The request identifier becomes free for AllocateIdentifier. No Completed entry is added;
        // the caller reads the outcome from the delivered SUBACK.
        FRequests.erase(m.SUBACK.PacketIdentifier);
        break;
    case mtcpUNSUBACK:
        out.Deliver = true;
        FRequests.erase(m.UNSUBACK.PacketIdentifier);
        break;
    case mtcpPINGRESP:
        out.Deliver = true;
        FPingSentAt.reset();
        break;
    case mtcpDISCONNECT:
    case mtcpAUTH: out.Deliver = true; break;
    default:
        ProtocolError(0x82, std::string("MQTT: the broker sent a client packet (") + PacketName(type) + ").", now,
                      out);
    }
    return out;
}

TvynWSMQTTSessionOutput TvynWSMQTTSession::Tick(TvynMQTTTime now) {
    TvynWSMQTTSessionOutput out;
    if (FPhase == phConnecting) {
        // A ConnackTimeout of 0 or less waits for the CONNACK forever.
        if (Settings.ConnackTimeout > 0 && now >= FConnectSentAt + Seconds(Settings.ConnackTimeout)) {
            out.Error = "MQTT: no CONNACK within " + std::to_string(Settings.ConnackTimeout) + " s.";
        }
        return out;
    }
    if (FPhase != phUp) return out;
    if (FPingSentAt) {
        // The ping timeout counts from the last broker packet seen while the ping is outstanding,
        // because Receive moves FPingSentAt forward.
        if (now >= *FPingSentAt + *PingTimeout()) {
            out.Error = "HeartBeat Timeout exceeded.";
            return out;
        }
    } else if (FKeepAlive > 0 && now >= FLastSent + Seconds(FKeepAlive)) {
        Send(FCodec.DoPing(), now, out);
        FPingSentAt = now;
    }
    if (ResendTimeout()) {
        // Oldest send first; each item sent again moves to the back with its new time.
        for (std::size_t n = FSendOrder.size(); n > 0; --n) {
            const std::uint32_t key = FSendOrder.front();
            Item& item = FItems.at(key);
            if (now < item.SentAt + *ResendTimeout()) break;
            // An item past PUBREC gets its PUBREL again; any other gets its PUBLISH with the
            // duplicate flag set.
            Send(item.Stage == stAwaitPUBCOMP ? FCodec.DoPubRel(item.PacketIdentifier) : EncodePublish(item, true),
                 now, out);
            item.SentAt = now;
            FSendOrder.splice(FSendOrder.end(), FSendOrder, item.Order);
        }
    }
    return out;
}

std::optional<TvynMQTTTime> TvynWSMQTTSession::NextDeadline() const {
    if (FPhase == phConnecting) {
        // Mirrors Tick: any time Tick could act on is returned, and nullopt means Tick has nothing
        // to time.
        if (Settings.ConnackTimeout <= 0) return std::nullopt;
        return FConnectSentAt + Seconds(Settings.ConnackTimeout);
    }
    if (FPhase != phUp) return std::nullopt;
    std::optional<TvynMQTTTime> due;
    const auto earliest = [&due](TvynMQTTTime t) {
        if (!due || t < *due) due = t;
    };
    if (FPingSentAt) {
        if (auto timeout = PingTimeout()) earliest(*FPingSentAt + *timeout);
    } else if (FKeepAlive > 0) {
        earliest(FLastSent + Seconds(FKeepAlive));
    }
    // Only the front of the send order is checked, since it holds the oldest send time.
    if (ResendTimeout() && !FSendOrder.empty()) earliest(FItems.at(FSendOrder.front()).SentAt + *ResendTimeout());
    return due;
}

std::optional<std::chrono::milliseconds> TvynWSMQTTSession::PingTimeout() const {
    // A positive setting is a fixed timeout in seconds. A negative one turns the ping timeout off.
    if (Settings.PingTimeout > 0) return Seconds(Settings.PingTimeout);
    if (Settings.PingTimeout < 0 || FKeepAlive == 0) return std::nullopt;
    // With setting 0 the timeout is half the keep-alive: a keep-alive of 60 s gives 30,000 ms.
    // With no keep-alive there is no timeout.
    return std::chrono::milliseconds(FKeepAlive * 500LL);
}

std::optional<std::chrono::milliseconds> TvynWSMQTTSession::ResendTimeout() const {
    // MQTT 5 links never resend on a timer. They only send again after reconnecting, through Close
    // and Drain.
    if (Settings.Version == mqtt5 || Settings.ResendTimeout <= 0) return std::nullopt;
    return Seconds(Settings.ResendTimeout);
}

// ---- operations -----------------------------------------------------------------------------------

std::uint16_t TvynWSMQTTSession::Publish(std::string_view topic, std::span<const std::uint8_t> payload,
                                         TmqttQoS qos, bool retain, const TvynWSMQTTPublish_Properties* properties,
                                         TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    // Checks that depend on the broker's limits run here only while the link is up; queued
    // messages are checked again in SendItem.
    CheckPublishAllowed(topic, qos, retain, properties);
    const bool linkReady = FPhase == phUp;
    // While connecting, a message is always queued. When down, QueueWhileDisconnected decides
    // between queuing and refusing.
    if (!linkReady && FPhase != phConnecting && !Settings.QueueWhileDisconnected) {
        throw TvynWSException("MQTT: not connected; the message was not sent.");
    }
    // A non-empty queue forces new messages behind it, keeping publish order. QoS 0 never waits
    // for the receive window on its own.
    const bool mustWait = !linkReady || !FWaiting.empty() || (qos != mtqsAtMostOnce && FInflight >= FReceiveMaximum);
    if (mustWait && FWaiting.size() >= Settings.QueueMaximum) {
        throw TvynWSException("MQTT: the send queue is full (" + std::to_string(Settings.QueueMaximum) +
                              " messages); the message was not sent.");
    }
    // QoS 0 also gets an identifier to return to the caller. It is not put on the wire and, once
    // sent, it is not kept, so the value may be handed out again.
    const std::uint16_t id = AllocateIdentifier();
    const std::uint16_t packetIdentifier = qos == mtqsAtMostOnce ? 0 : id;
    if (!mustWait) {
        // Built from the caller's bytes; only a QoS 1/2 message is kept.
        TBytes packet = EncodePublish(topic, AsText(payload), qos, retain, properties, packetIdentifier, false);
        // A packet over the broker's size limit throws before anything is sent or stored.
        CheckPacketSize(packet.size());
        Send(std::move(packet), now, out);
        if (qos == mtqsAtMostOnce) return id;
    }
    Item item;
    item.PacketIdentifier = packetIdentifier;
    item.QoS = qos;
    item.Retain = retain;
    if (properties) item.Properties = *properties;
    item.Topic = topic;
    item.Payload.assign(payload.begin(), payload.end());
    if (!mustWait) {
        FItems.emplace(id, std::move(item));
        MarkSent(id, now);
        return id;
    }
    // Queued QoS 0 messages are keyed from 65536 upwards, apart from packet identifiers.
    // PendingPublishes leaves them out, and key 0 is skipped on wrap-around.
    const std::uint32_t key = qos == mtqsAtMostOnce ? FNextQoS0Key++ : id;
    if (FNextQoS0Key == 0) FNextQoS0Key = 65536;
    FItems.emplace(key, std::move(item));
    FWaiting.push_back(key);
    return id;
}

std::uint16_t TvynWSMQTTSession::Subscribe(const TvynWSTopics& topics, const TvynWSMQTTSubscribe_Properties* properties,
                                           TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    // The lambda runs inside Request after the phase and topic checks pass, and after the
    // identifier is allocated.
    return Request(topics, "subscription", now, out, [&](std::uint16_t id) {
        if (properties) FCodec.SetSubscribeProperties(*properties);
        // The enabled flag is set on every call, so properties from an earlier subscription are
        // not sent with a later one that has none.
        FCodec.SubscribeProperties().Enabled = properties != nullptr;
        return FCodec.DoSubscribe(id, topics);
    });
}

std::uint16_t TvynWSMQTTSession::UnSubscribe(const TvynWSTopics& topics,
                                             const TvynWSMQTTUnsubscribe_Properties* properties,
                                             TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    return Request(topics, "unsubscription", now, out, [&](std::uint16_t id) {
        if (properties) FCodec.SetUnsubscribeProperties(*properties);
        FCodec.UnsubscribeProperties().Enabled = properties != nullptr;
        return FCodec.DoUnSubscribe(id, topics);
    });
}

template <class Encode>
std::uint16_t TvynWSMQTTSession::Request(const TvynWSTopics& topics, const char* what, TvynMQTTTime now,
                                         TvynWSMQTTSessionOutput& out, Encode&& encode) {
    // Subscriptions may go out before the CONNACK while connecting. They are never queued while
    // down.
    if (FPhase != phUp && FPhase != phConnecting) {
        throw TvynWSException(std::string("MQTT: not connected; the ") + what + " was not sent.");
    }
    if (topics.Count() == 0) throw TvynWSException(std::string("MQTT: a ") + what + " needs at least one topic filter.");
    const std::uint16_t id = AllocateIdentifier();
    FCodec.MQTTVersion = Settings.Version;
    Send(encode(id), now, out);
    // Held until the SUBACK or UNSUBACK arrives, or until Close fails it. Meanwhile
    // AllocateIdentifier will not reuse the identifier.
    FRequests.insert(id);
    return id;
}

void TvynWSMQTTSession::Ping(TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    if (FPhase != phUp) throw TvynWSException("MQTT: not connected; PINGREQ was not sent.");
    Send(FCodec.DoPing(), now, out);
    // A second manual ping keeps the earlier start time, so it does not lengthen a timeout already
    // running.
    if (!FPingSentAt) FPingSentAt = now;
}

void TvynWSMQTTSession::Disconnect(std::uint8_t reasonCode, const TvynWSMQTTDisconnect_Properties* properties,
                                   TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    // Properties are stored in the codec even when the link is down, and stay enabled for later
    // DISCONNECT packets.
    if (properties) {
        FCodec.SetDISCONNECTProperties(*properties);
        FCodec.DISCONNECTProperties().Enabled = true;
    }
    if (FPhase == phDown) return;  // nothing to say on a link that is gone
    FCodec.MQTTVersion = Settings.Version;
    // Only sends the packet. The phase, queue and pending requests stay as they are until Close.
    Send(FCodec.DoDisconnect(reasonCode), now, out);
}

void TvynWSMQTTSession::Auth(bool reAuthenticate, const TvynWSMQTTAuth_Properties* properties, TvynMQTTTime now,
                             TvynWSMQTTSessionOutput& out) {
    // Allowed while connecting or refused as well as up, so an MQTT 5 authentication exchange can
    // run before the CONNACK.
    if (FPhase == phDown) throw TvynWSException("MQTT: not connected; AUTH was not sent.");
    if (properties) {
        FCodec.SetAUTHProperties(*properties);
        FCodec.AUTHProperties().Enabled = true;
    }
    FCodec.MQTTVersion = Settings.Version;
    Send(FCodec.DoAuth(reAuthenticate), now, out);
}

std::vector<std::uint16_t> TvynWSMQTTSession::PendingPublishes() const {
    std::vector<std::uint16_t> ids;
    // In-flight identifiers come first, oldest send first, then queued QoS 1 and 2 identifiers in
    // queue order.
    for (std::uint32_t key : FSendOrder) ids.push_back(static_cast<std::uint16_t>(key));
    for (std::uint32_t key : FWaiting) {
        if (key <= 65535) ids.push_back(static_cast<std::uint16_t>(key));
    }
    return ids;
}

// ---- internals --------------------------------------------------------------------------------------

std::uint16_t TvynWSMQTTSession::AllocateIdentifier() {
    // Steps cyclically through 1 to 65535, never 0, skipping identifiers held by a stored message
    // or a pending request. 65535 tries cover every value once. Example: after 65535 the next
    // candidate is 1.
    for (int tries = 0; tries < 65535; ++tries) {
        FLastIdentifier = FLastIdentifier == 65535 ? 1 : static_cast<std::uint16_t>(FLastIdentifier + 1);
        if (!FItems.contains(FLastIdentifier) && !FRequests.contains(FLastIdentifier)) return FLastIdentifier;
    }
    throw TvynWSException("MQTT: no free packet identifier: 65,535 messages and requests are unacknowledged.");
}

void TvynWSMQTTSession::CheckPublishAllowed(std::string_view topic, TmqttQoS qos, bool retain,
                                            const TvynWSMQTTPublish_Properties* properties) const {
    if (qos > mtqsExactlyOnce) throw TvynWSException("MQTT: QoS 3 is not a quality of service.");
    const std::uint32_t alias =
        Settings.Version == mqtt5 && properties ? static_cast<std::uint32_t>(std::max(0, properties->TopicAlias())) : 0;
    // An empty topic is allowed only when an alias stands for it.
    if (topic.empty() && alias == 0) throw TvynWSException("MQTT: a message needs a topic.");
    if (topic.find_first_of("+#") != std::string_view::npos) {
        throw TvynWSException("MQTT: a topic name cannot hold the wildcards + or #.");
    }
    // The broker's limits are known only after an accepted MQTT 5 CONNACK; before that, and under
    // older versions, only the checks above apply.
    if (FPhase != phUp || Settings.Version != mqtt5) return;
    if (qos > FMaximumQoS) {
        throw TvynWSException("MQTT: the broker's Maximum QoS is " + std::to_string(FMaximumQoS) +
                              "; the message was not sent.");
    }
    if (retain && !FRetainAvailable) {
        throw TvynWSException("MQTT: the broker does not keep retained messages; the message was not sent.");
    }
    if (alias > FTopicAliasMaximum) {
        throw TvynWSException("MQTT: Topic Alias " + std::to_string(alias) + " is above the broker's maximum of " +
                              std::to_string(FTopicAliasMaximum) + ".");
    }
}

void TvynWSMQTTSession::CheckPacketSize(std::size_t size) const {
    // FMaximumPacketSize is set in Accept, so this check uses the limit from the latest CONNACK.
    if (size > FMaximumPacketSize) {
        throw TvynWSException("MQTT: the message (" + std::to_string(size) +
                              " bytes) is larger than the broker's Maximum Packet Size (" +
                              std::to_string(FMaximumPacketSize) + " bytes); it was not sent.");
    }
}

void TvynWSMQTTSession::Send(TBytes packet, TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    out.Packets.push_back(std::move(packet));
    // FLastSent never moves backwards, even if a caller passes an earlier time than before.
    FLastSent = std::max(FLastSent, now);
}

TBytes TvynWSMQTTSession::EncodePublish(std::string_view topic, std::string_view payload, TmqttQoS qos, bool retain,
                                        const TvynWSMQTTPublish_Properties* properties, std::uint16_t id,
                                        bool duplicate) {
    // The codec is shared by every encoder, so version and properties are set again for each
    // packet.
    FCodec.MQTTVersion = Settings.Version;
    if (properties) FCodec.SetPUBLISHProperties(*properties);
    // Disabled when no properties are given, so an earlier message's properties are not reused.
    FCodec.PUBLISHProperties().Enabled = properties != nullptr;
    return FCodec.DoPublish(id, topic, payload, qos, retain, duplicate);
}

TBytes TvynWSMQTTSession::EncodePublish(const Item& item, bool duplicate) {
    return EncodePublish(item.Topic, AsText(item.Payload), item.QoS, item.Retain,
                         item.Properties ? &*item.Properties : nullptr, item.PacketIdentifier, duplicate);
}

void TvynWSMQTTSession::MarkSent(std::uint32_t key, TvynMQTTTime now) {
    Item& item = FItems.at(key);
    // Only a first send sets the stage. An item that was already past PUBREC keeps its stage when
    // sent again after reconnecting.
    if (item.Stage == stQueued) item.Stage = item.QoS == mtqsAtLeastOnce ? stAwaitPUBACK : stAwaitPUBREC;
    item.InFlight = true;
    item.SentAt = now;
    // The stored list position lets Complete and Tick remove or move the entry in constant time.
    item.Order = FSendOrder.insert(FSendOrder.end(), key);
    ++FInflight;
}

void TvynWSMQTTSession::Drain(TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    while (FPhase == phUp && !FWaiting.empty()) {
        const std::uint32_t key = FWaiting.front();
        auto it = FItems.find(key);
        // A key whose item has been removed is simply dropped from the queue.
        if (it == FItems.end()) {
            FWaiting.pop_front();
            continue;
        }
        // Stops the whole queue, not just this item, so nothing overtakes a QoS 1 or 2 message
        // held back by the window.
        if (it->second.QoS != mtqsAtMostOnce && FInflight >= FReceiveMaximum) break;
        FWaiting.pop_front();
        SendItem(key, it->second, now, out);
    }
}

void TvynWSMQTTSession::SendItem(std::uint32_t key, Item& item, TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    if (item.Stage == stAwaitPUBCOMP) {
        Send(FCodec.DoPubRel(item.PacketIdentifier), now, out);
    } else {
        TBytes packet;
        try {
            // Waiting messages meet the broker's limits only now.
            CheckPublishAllowed(item.Topic, item.QoS, item.Retain, item.Properties ? &*item.Properties : nullptr);
            // An item that was sent before, on an earlier link, goes out with the duplicate flag
            // set.
            packet = EncodePublish(item, item.Stage != stQueued);
            CheckPacketSize(packet.size());
        } catch (const std::exception& e) {
            // A refused queued message is removed and reported as failed with reason 0 and the
            // exception text; a QoS 0 one disappears without a report.
            Complete(key, false, 0, e.what(), out);
            return;
        }
        Send(std::move(packet), now, out);
    }
    // QoS 0 needs no acknowledgement, so it is forgotten once its packet is in the output.
    if (item.QoS == mtqsAtMostOnce) {
        FItems.erase(key);
        return;
    }
    MarkSent(key, now);
}

void TvynWSMQTTSession::Complete(std::uint32_t key, bool success, int reasonCode, std::string error,
                                 TvynWSMQTTSessionOutput& out) {
    auto it = FItems.find(key);
    if (it == FItems.end()) return;
    // Only in-flight items hold a send-order entry and a place in the receive window.
    if (it->second.InFlight) {
        FSendOrder.erase(it->second.Order);
        --FInflight;
    }
    // QoS 0 items have packet identifier 0 and are never reported.
    if (it->second.PacketIdentifier != 0) {
        out.Completed.push_back({it->second.PacketIdentifier, success, reasonCode, std::move(error)});
    }
    FItems.erase(it);
}

void TvynWSMQTTSession::Accept(const TvynWSMQTTCONNACK& connack, TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    // Values for MQTT 3.x, and the starting point for MQTT 5: the own in-flight limit, every QoS,
    // retain, the largest packet size and no topic aliases.
    FReceiveMaximum = Settings.InflightMaximum;
    FMaximumQoS = mtqsExactlyOnce;
    FRetainAvailable = true;
    FMaximumPacketSize = kLargestPacket;
    FTopicAliasMaximum = 0;
    if (Settings.Version == mqtt5) {
        const TvynWSMQTTCONNACKProperties& p = connack.CONNACKProperties;
        if (p.ReceiveMaximum == 0) {
            // The phase stays connecting here, so the session never reaches up on this CONNACK.
            ProtocolError(0x82, "MQTT: the broker's Receive Maximum is 0.", now, out);
            return;
        }
        // The window is the smaller of the broker's Receive Maximum and the own InflightMaximum:
        // 10 and 20 give 10.
        FReceiveMaximum = static_cast<std::uint16_t>(std::min<std::uint32_t>(p.ReceiveMaximum, FReceiveMaximum));
        FMaximumQoS = std::min(p.MaximumQoS, mtqsExactlyOnce);
        FRetainAvailable = p.RetainAvailable;
        // A Maximum Packet Size of 0 is treated as no limit from the broker.
        if (p.MaximumPacketSize > 0) FMaximumPacketSize = std::min(p.MaximumPacketSize, kLargestPacket);
        FTopicAliasMaximum = p.TopicAliasMaximum;
        if (p.ServerKeepAlive > 0) FKeepAlive = p.ServerKeepAlive;
    }
    // At least one message may always be in flight, so an InflightMaximum of 0 cannot stall QoS 1
    // and 2 for good.
    FReceiveMaximum = std::max<std::uint16_t>(FReceiveMaximum, 1);
    FPhase = phUp;
    // Without a stored session, state is reset before the queue is drained, so old messages go out
    // as new ones.
    if (!connack.Session) DropSessionState(out);
    Drain(now, out);
}

void TvynWSMQTTSession::DropSessionState(TvynWSMQTTSessionOutput& out) {
    // The broker keeps nothing of an earlier session: identifiers and flows start afresh. A
    // message it never acknowledged is published again as a new one; one it took with PUBREC
    // is its own now.
    FIncomingQoS2.clear();
    std::deque<std::uint32_t> waiting;
    // After Close every stored item is in this queue, so this pass reaches each outgoing message.
    for (std::uint32_t key : FWaiting) {
        Item& item = FItems.at(key);
        if (item.Stage == stAwaitPUBCOMP) {
            // Reported as a success with reason 0.
            Complete(key, true, 0, {}, out);
            continue;
        }
        item.Stage = stQueued;
        waiting.push_back(key);
    }
    FWaiting = std::move(waiting);
}

void TvynWSMQTTSession::ReceivePublish(TvynWSMQTTMessage& m, TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    const TmqttQoS qos = m.FixedHeader.QoS;
    const std::uint16_t id = m.PUBLISH.PacketIdentifier;
    if (qos > mtqsExactlyOnce) return ProtocolError(0x81, "MQTT: PUBLISH with QoS 3.", now, out);
    // QoS 1 and 2 need a non-zero identifier to be acknowledged.
    if (qos != mtqsAtMostOnce && id == 0) return ProtocolError(0x81, "MQTT: PUBLISH without a packet identifier.", now, out);
    std::string& topic = m.PUBLISH.Topic;
    // Under older versions an alias is never read, so an empty topic there is always an error.
    const std::uint32_t alias = Settings.Version == mqtt5 ? m.PUBLISH.PUBLISHProperties.TopicAlias : 0;
    if (alias != 0) {
        if (alias > FOwnTopicAliasMaximum) {
            return ProtocolError(0x94, "MQTT: the broker used Topic Alias " + std::to_string(alias) +
                                           " above the maximum of " + std::to_string(FOwnTopicAliasMaximum) + ".",
                                 now, out);
        }
        if (!topic.empty()) {
            // A PUBLISH with both topic and alias names or renames the alias for later messages on
            // this link.
            FTopicAliases[static_cast<std::uint16_t>(alias)] = topic;
        } else if (auto known = FTopicAliases.find(static_cast<std::uint16_t>(alias)); known != FTopicAliases.end()) {
            // The resolved topic is written back into the message, so the caller gets the full
            // topic when it is delivered.
            topic = known->second;
        } else {
            return ProtocolError(0x82, "MQTT: the broker used Topic Alias " + std::to_string(alias) +
                                           " before naming its topic.",
                                 now, out);
        }
    } else if (topic.empty()) {
        return ProtocolError(0x82, "MQTT: PUBLISH without a topic.", now, out);
    }
    switch (qos) {
    case mtqsAtLeastOnce:
        // QoS 1 is delivered each time it arrives, so a duplicate from the broker reaches the
        // caller again.
        out.Deliver = true;
        Send(FCodec.DoPubAck(id), now, out);
        break;
    case mtqsExactlyOnce:
        // QoS 2 identifiers stay in the set from the first PUBLISH until PUBREL; a repeat in
        // between is acknowledged with PUBREC but not delivered.
        if (!FIncomingQoS2.contains(id)) {
            if (FIncomingQoS2.size() >= FOwnReceiveMaximum) {
                return ProtocolError(0x93, "MQTT: the broker sent more QoS 2 messages than the Receive Maximum.",
                                     now, out);
            }
            FIncomingQoS2.insert(id);
            out.Deliver = true;  // a re-sent PUBLISH before our PUBREL got through is not delivered again
        }
        Send(FCodec.DoPubRec(id), now, out);
        break;
    default: out.Deliver = true;
    }
}

void TvynWSMQTTSession::ReceiveAck(TvynWSMQTTMessage& m, TvynMQTTTime now, TvynWSMQTTSessionOutput& out) {
    const TmqttControlPacket type = m.FixedHeader.ControlPacket;
    const TvynWSMQTTReasonPacket& ack = type == mtcpPUBACK   ? static_cast<TvynWSMQTTReasonPacket&>(m.PUBACK)
                                        : type == mtcpPUBREC ? static_cast<TvynWSMQTTReasonPacket&>(m.PUBREC)
                                                             : static_cast<TvynWSMQTTReasonPacket&>(m.PUBCOMP);
    const std::uint16_t id = ack.PacketIdentifier;
    const bool failed = ack.ReasonCode >= 0x80;
    out.Deliver = true;
    auto it = FItems.find(id);
    // Acknowledgements for unknown, queued or already completed identifiers are delivered but
    // change no state.
    Item* item = it != FItems.end() && it->second.InFlight ? &it->second : nullptr;
    switch (type) {
    case mtcpPUBACK:
        if (item && item->Stage == stAwaitPUBACK) Complete(id, !failed, ack.ReasonCode, {}, out);
        break;
    case mtcpPUBREC:
        // A failed PUBREC ends the message with its reason code and no PUBREL follows.
        if (item && item->Stage == stAwaitPUBREC && failed) {
            Complete(id, false, ack.ReasonCode, {}, out);
            break;
        }
        if (item && item->Stage == stAwaitPUBREC) {
            // From now on PUBREL is what goes again, never the PUBLISH.
            item->Stage = stAwaitPUBCOMP;
            item->SentAt = now;
            // Moved to the back with a fresh time, so the resend timer now runs for the PUBREL.
            FSendOrder.splice(FSendOrder.end(), FSendOrder, item->Order);
        }
        // Answered with PUBREL even when no stored message matches, so the broker can finish that
        // exchange.
        if (!failed) Send(FCodec.DoPubRel(id), now, out);
        break;
    default:
        if (item && item->Stage == stAwaitPUBCOMP) Complete(id, !failed, ack.ReasonCode, {}, out);
    }
    // A completed acknowledgement frees a window slot, so waiting messages may go out at once.
    Drain(now, out);
}

void TvynWSMQTTSession::ProtocolError(std::uint8_t reason, std::string text, TvynMQTTTime now,
                                      TvynWSMQTTSessionOutput& out) {
    // The packet that caused the error is never delivered, even if an earlier step had marked it.
    out.Deliver = false;
    if (Settings.Version == mqtt5 && FPhase != phDown) {
        FCodec.MQTTVersion = mqtt5;
        // The reason code alone is sent, without any DISCONNECT properties stored by Disconnect.
        FCodec.DISCONNECTProperties().Enabled = false;
        Send(FCodec.DoDisconnect(reason), now, out);
    }
    // The phase is left as it is; the error text tells the caller the link has failed.
    out.Error = std::move(text);
}

}  // namespace vyn
