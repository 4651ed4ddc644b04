// The session machine against a scripted broker: each test plays the broker's packets, steps the
// clock by hand and checks the exact packets the client answers with, decoded on both sides so a
// mismatch prints what each packet was.
#include <gtest/gtest.h>

#include <memory>

#include "mqtt/vynWebSocket_Protocol_MQTT_Session.h"
#include "mqtt_test_util.h"
#include "transport/vynWebSocket_Types.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::H;

// "PUBLISH 1 q1 dup t=x", "PUBREL 7", "CONNECT", ...
std::string Describe(const TBytes& packet, TwsMQTTVersion version) {
    // Names indexed by the high nibble of the first byte; the table has one entry for each of the
    // 16 values, so any first byte has a name, and 0 shows as "?". An empty packet throws from
    // at(0).
    static const char* const kNames[] = {"?",      "CONNECT",   "CONNACK", "PUBLISH",     "PUBACK",   "PUBREC",
                                         "PUBREL", "PUBCOMP",   "SUBSCRIBE", "SUBACK",    "UNSUBSCRIBE",
                                         "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "AUTH"};
    const int type = packet.at(0) >> 4;
    std::string text = kNames[type];
    // A PUBLISH is decoded in full with the session's version, because MQTT 5 puts a property
    // block between the identifier and the payload; decoding with the wrong version would misplace
    // the topic and text.
    if (type == mtcpPUBLISH) {
        TvynWSMQTTMessage m;
        m.MQTTVersion = version;
        TvynMemoryStream s = test::StreamOf(packet);
        m.Read(s);
        text += " " + std::to_string(m.PUBLISH.PacketIdentifier) + " q" + std::to_string(m.FixedHeader.QoS) +
                (m.FixedHeader.Duplicate ? " dup" : "") + " " + m.PUBLISH.Topic + "=" + m.PUBLISH.Text;
    } else if (type >= mtcpPUBACK && type <= mtcpUNSUBSCRIBE && type != mtcpSUBACK) {
        text += " " + std::to_string(packet.at(2) << 8 | packet.at(3));
    } else if (type == mtcpDISCONNECT && packet.size() > 2) {
        text += " " + std::to_string(packet[2]);
    }
    return text;
}


// Writes the value big-endian, as MQTT does. For example, 258 becomes {0x01, 0x02}.
TBytes Word(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// `a` is taken by value, so the result is a new buffer and neither operand changes. This lets
// packets be built as H("90 03") + Word(i) + H("00").
TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test gets one session and a clock that moves only when the test adds to `now`. `decoder` is
// reused for every incoming packet, so after Feed it still holds the last packet read. `request`
// is the CONNECT that Open sends; tests change it first.
class Session : public ::testing::Test {
protected:
    TvynWSMQTTSession s;
    TvynMQTTTime now = TvynMQTTTime{} + 1000s;
    TvynWSMQTTMessage decoder;
    TvynWSMQTTConnectRequest request;

    std::vector<std::string> Describe(const std::vector<TBytes>& packets) const {
        std::vector<std::string> out;
        for (const TBytes& p : packets) out.push_back(vyn::Describe(p, s.Settings.Version));
        return out;
    }

    // The session and the decoder must agree on the version, or MQTT 5 property blocks would be
    // misread on one side. Call this before Open.
    void SetVersion(TwsMQTTVersion v) {
        s.Settings.Version = v;
        decoder.MQTTVersion = v;
    }

    // Returns the packets that Open produced, normally just CONNECT.
    std::vector<std::string> Open() { return Describe(s.Open(request, now).Packets); }

    // The broker's packet, decoded as the client's reading path would.
    TvynWSMQTTSessionOutput Feed(const TBytes& packet) {
        // The packet is decoded the way the client's reading path would decode it. A failed decode
        // is recorded as a test failure, but the session still receives whatever the decoder
        // holds.
        TvynMemoryStream in = test::StreamOf(packet);
        EXPECT_TRUE(decoder.ReadTCP(in));
        return s.Receive(decoder, now);
    }
    std::vector<std::string> FeedPackets(const TBytes& packet) { return Describe(Feed(packet).Packets); }

    // Builds CONNACK as the type byte, a length placeholder, the session-present flag and the
    // reason code. At MQTT 5 it adds a one-byte property length and the properties. For example,
    // at v5 with H("21 00 02") it gives 20 06 00 00 03 21 00 02.
    TvynWSMQTTSessionOutput Connack(bool sessionPresent, std::uint8_t code = 0, const TBytes& properties = {}) {
        TBytes p = {0x20, 0, static_cast<std::uint8_t>(sessionPresent ? 1 : 0), code};
        if (s.Settings.Version == mqtt5) {
            p.push_back(static_cast<std::uint8_t>(properties.size()));
            p.insert(p.end(), properties.begin(), properties.end());
        }
        // The remaining length is the buffer size minus the two fixed-header bytes. It fits one
        // byte only while the packet stays under 130 bytes.
        p[1] = static_cast<std::uint8_t>(p.size() - 2);
        return Feed(p);
    }
    // PUBREL carries flags 0x2, as MQTT requires. A nonzero code switches to the MQTT 5 long form
    // with the code and an empty property block: Ack(mtcpPUBACK, 1, 0x97) gives 40 04 00 01 97 00.
    // Code 0 keeps the two-byte form.
    static TBytes Ack(TmqttControlPacket type, std::uint16_t id, std::uint8_t code = 0) {
        TBytes p = {static_cast<std::uint8_t>(type << 4 | (type == mtcpPUBREL ? 2 : 0)), 2};
        TBytes w = Word(id);
        p.insert(p.end(), w.begin(), w.end());
        if (code) {
            p[1] = 4;
            p.push_back(code);
            p.push_back(0);
        }
        return p;
    }
    // The body is the length-prefixed topic, then the identifier only when QoS is above 0, then
    // the properties only when v5 is set, then the payload. The fixed header is 0x30, QoS shifted
    // left by one, and 8 for DUP. For example, (9, QoS 2, "in", "x") gives 34 07 00 02 69 6E 00 09
    // 78. The single length byte limits bodies to 127 bytes.
    static TBytes IncomingPublish(std::uint16_t id, TmqttQoS qos, std::string_view topic, std::string_view text,
                                  bool dup = false, const TBytes& properties5 = {}, bool v5 = false) {
        TBytes body = Word(static_cast<std::uint16_t>(topic.size()));
        body.insert(body.end(), topic.begin(), topic.end());
        if (qos) {
            TBytes w = Word(id);
            body.insert(body.end(), w.begin(), w.end());
        }
        if (v5) {
            body.push_back(static_cast<std::uint8_t>(properties5.size()));
            body.insert(body.end(), properties5.begin(), properties5.end());
        }
        body.insert(body.end(), text.begin(), text.end());
        TBytes p = {static_cast<std::uint8_t>(0x30 | qos << 1 | (dup ? 8 : 0)), static_cast<std::uint8_t>(body.size())};
        p.insert(p.end(), body.begin(), body.end());
        return p;
    }
    // The topic is always "t". `sent` receives only what went out on this call, so it is empty
    // when the message waits in the queue.
    std::uint16_t Publish(std::string_view text, TmqttQoS qos, std::vector<std::string>* sent = nullptr,
                          bool retain = false) {
        TvynWSMQTTSessionOutput out;
        const auto id = s.Publish("t", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, qos, retain,
                                  nullptr, now, out);
        if (sent) *sent = Describe(out.Packets);
        return id;
    }
    // The ASSERT inside a helper only leaves the helper. The calling test goes on after a failed
    // CONNACK, but the test is still marked failed.
    void Up(bool sessionPresent = false) {
        Open();
        Connack(sessionPresent);
        ASSERT_EQ(s.Phase(), TvynWSMQTTSession::phUp);
    }
    // Drops the link and brings it back with a persistent session.
    std::vector<std::string> Resume(bool sessionPresent) {
        s.Close();
        request.CleanSession = false;
        EXPECT_EQ(Open(), std::vector<std::string>{"CONNECT"});
        return Describe(Connack(sessionPresent).Packets);
    }
};

using V = std::vector<std::string>;

TEST_F(Session, Qos2ResumesWithPubrelOnceThePublishWasAcknowledged) {
    Up();
    std::vector<std::string> sent;
    // Identifiers start at 1.
    EXPECT_EQ(Publish("a", mtqsExactlyOnce, &sent), 1);
    EXPECT_EQ(sent, V{"PUBLISH 1 q2 t=a"});
    EXPECT_EQ(Publish("b", mtqsExactlyOnce), 2);
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBREC, 1)), V{"PUBREL 1"});
    // Cut between PUBREL and PUBCOMP: 1 goes on with PUBREL, 2 (never acknowledged) as a duplicate PUBLISH.
    EXPECT_EQ(Resume(true), (V{"PUBLISH 2 q2 dup t=b", "PUBREL 1"}));
    auto done = Feed(Ack(mtcpPUBCOMP, 1));
    ASSERT_EQ(done.Completed.size(), 1u);
    EXPECT_TRUE(done.Completed[0].Success);
    EXPECT_EQ(s.PendingPublishes(), std::vector<std::uint16_t>{2});
}

TEST_F(Session, IdentifiersSkipThoseInUseWrapAndSurviveConnack) {
    Up();
    EXPECT_EQ(Publish("held", mtqsAtLeastOnce), 1);
    // Each SUBSCRIBE takes the next identifier, 2 through 65535, and its SUBACK frees it right
    // away. This walks the counter to its end while 1 stays held by the first publish.
    for (int i = 2; i <= 65535; ++i) {
        TvynWSMQTTSessionOutput out;
        TvynWSTopics topics;
        topics.Add("x");
        s.Subscribe(topics, nullptr, now, out);
        Feed(H("90 03") + Word(static_cast<std::uint16_t>(i)) + H("00"));
    }
    // The counter wraps past 65535. Because 1 is still pending, 2 is the next identifier.
    EXPECT_EQ(Publish("next", mtqsAtLeastOnce), 2) << "identifier 1 is still in flight";
    Resume(true);  // a CONNACK does not restart the count
    EXPECT_EQ(Publish("after", mtqsAtLeastOnce), 3);
}

TEST_F(Session, RunsOutOfIdentifiersWithAClearError) {
    // The queue bound is raised above the identifier space, so that running out of identifiers,
    // not the queue bound, is what fails.
    s.Settings.QueueMaximum = 70000;
    Up();
    for (int i = 1; i <= 65535; ++i) Publish("m", mtqsAtLeastOnce);
    EXPECT_THROW(Publish("one too many", mtqsAtLeastOnce), TvynWSException);
    EXPECT_EQ(s.PendingPublishes().size(), 65535u);
}

TEST_F(Session, BrokersReceiveMaximumHoldsTheRestInOrder) {
    SetVersion(mqtt5);
    Open();
    Connack(false, 0, H("21 00 02"));  // Receive Maximum 2
    std::vector<std::string> sent;
    Publish("1", mtqsExactlyOnce, &sent);
    EXPECT_EQ(sent, V{"PUBLISH 1 q2 t=1"});
    Publish("2", mtqsAtLeastOnce, &sent);
    EXPECT_EQ(sent, V{"PUBLISH 2 q1 t=2"});
    Publish("3", mtqsAtLeastOnce, &sent);
    EXPECT_TRUE(sent.empty());
    Publish("4", mtqsAtMostOnce, &sent);
    EXPECT_TRUE(sent.empty()) << "QoS 0 keeps its place behind the waiting ones";
    EXPECT_EQ(s.Inflight(), 2u);
    // The PUBACK for 2 frees one slot, and 3 takes it. The QoS 0 message waiting behind 3 follows
    // in the same answer without using a slot, leaving 1 and 3 in the window.
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBACK, 2)), (V{"PUBLISH 3 q1 t=3", "PUBLISH 0 q0 t=4"}));
    // A PUBREC keeps its message in the window until PUBCOMP.
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBREC, 1)), V{"PUBREL 1"});
    Publish("5", mtqsAtLeastOnce, &sent);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBCOMP, 1)), V{"PUBLISH 5 q1 t=5"});
}

TEST_F(Session, ResumeKeepsTheBrokersWindow) {
    SetVersion(mqtt5);
    Up();
    // No Receive Maximum was given on the first link, so all four went out then. That is why each
    // one later carries the DUP flag, even 3 and 4, which wait behind the new window of 2.
    for (int i = 0; i < 4; ++i) Publish("m", mtqsAtLeastOnce);
    s.Close();
    request.CleanSession = false;
    Open();
    EXPECT_EQ(Describe(Connack(true, 0, H("21 00 02")).Packets), (V{"PUBLISH 1 q1 dup t=m", "PUBLISH 2 q1 dup t=m"}));
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBACK, 1)), V{"PUBLISH 3 q1 dup t=m"});
    // Sent from the queue, the message keeps its payload for the next resumption.
    EXPECT_EQ(Resume(true), (V{"PUBLISH 2 q1 dup t=m", "PUBLISH 3 q1 dup t=m", "PUBLISH 4 q1 dup t=m"}));
}

TEST_F(Session, IncomingQos2IsDeliveredOnceUntilPubrel) {
    Up();
    // The first copy is delivered and answered with PUBREC. Identifier 9 stays marked as received
    // until PUBREL.
    auto first = Feed(IncomingPublish(9, mtqsExactlyOnce, "in", "x"));
    EXPECT_TRUE(first.Deliver);
    EXPECT_EQ(Describe(first.Packets), V{"PUBREC 9"});
    auto again = Feed(IncomingPublish(9, mtqsExactlyOnce, "in", "x", true));  // our PUBREC was lost
    EXPECT_FALSE(again.Deliver);
    EXPECT_EQ(Describe(again.Packets), V{"PUBREC 9"});
    EXPECT_EQ(FeedPackets(Ack(mtcpPUBREL, 9)), V{"PUBCOMP 9"});
    EXPECT_TRUE(Feed(IncomingPublish(9, mtqsExactlyOnce, "in", "new")).Deliver) << "a new message may reuse 9";
    auto q1 = Feed(IncomingPublish(4, mtqsAtLeastOnce, "in", "y"));
    EXPECT_TRUE(q1.Deliver);
    EXPECT_EQ(Describe(q1.Packets), V{"PUBACK 4"});
}

TEST_F(Session, RefusedConnackChangesNothing) {
    Up();
    Publish("keep", mtqsAtLeastOnce);
    s.Close();
    request.CleanSession = false;
    Open();
    // Reason code 3 is a refusal. It is passed to the application through Deliver but sends
    // nothing and leaves the queue as it was. The next accepted resumption resends message 1.
    auto refused = Connack(false, 3);
    EXPECT_TRUE(refused.Deliver);
    EXPECT_TRUE(refused.Packets.empty());
    EXPECT_EQ(s.PendingPublishes(), std::vector<std::uint16_t>{1});
    EXPECT_EQ(Resume(true), V{"PUBLISH 1 q1 dup t=keep"});
}

TEST_F(Session, WithoutTheBrokersSessionUnacknowledgedMessagesGoAgainAsNew) {
    Up();
    Publish("q1", mtqsAtLeastOnce);
    Publish("q2", mtqsExactlyOnce);
    Publish("released", mtqsExactlyOnce);
    Feed(Ack(mtcpPUBREC, 3));
    Feed(IncomingPublish(5, mtqsExactlyOnce, "in", "x"));
    s.Close();
    request.CleanSession = false;
    Open();
    auto out = Connack(false);
    // With no session on the broker, messages 1 and 2 keep their identifiers but go out without
    // DUP, as new messages. Message 3, already PUBREC'd, is not sent again.
    EXPECT_EQ(Describe(out.Packets), (V{"PUBLISH 1 q1 t=q1", "PUBLISH 2 q2 t=q2"}));
    ASSERT_EQ(out.Completed.size(), 1u);  // the broker took 3 with its PUBREC
    EXPECT_EQ(out.Completed[0].PacketIdentifier, 3);
    EXPECT_TRUE(out.Completed[0].Success);
    EXPECT_TRUE(Feed(IncomingPublish(5, mtqsExactlyOnce, "in", "x")).Deliver) << "incoming state is gone too";
}

TEST_F(Session, NothingBeforeConnectAndNothingWhileDown) {
    // Before the first Open, even QoS 0 throws, and nothing is queued.
    EXPECT_THROW(Publish("x", mtqsAtLeastOnce), TvynWSException);
    EXPECT_THROW(Publish("x", mtqsAtMostOnce), TvynWSException);
    EXPECT_TRUE(s.PendingPublishes().empty());
    EXPECT_EQ(Open(), V{"CONNECT"});
    std::vector<std::string> sent;
    Publish("early", mtqsAtLeastOnce, &sent);
    EXPECT_TRUE(sent.empty()) << "held until the broker accepts CONNECT";
    EXPECT_EQ(Describe(Connack(false).Packets), V{"PUBLISH 1 q1 t=early"});
    // A persistent session keeps what is published while the link is down.
    s.Close();
    // The setting is turned on only after Close. The offline message then waits, and on resumption
    // it follows the unacknowledged message 1, without DUP because it was never sent.
    s.Settings.QueueWhileDisconnected = true;
    Publish("offline", mtqsAtLeastOnce, &sent);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Resume(true), (V{"PUBLISH 1 q1 dup t=early", "PUBLISH 2 q1 t=offline"}));
}

TEST_F(Session, QueueHasABound) {
    // The bound counts QoS 0 messages too: a and b fill it. PendingPublishes lists only 1, since b
    // has no identifier.
    s.Settings.QueueMaximum = 2;
    s.Settings.QueueWhileDisconnected = true;
    Publish("a", mtqsAtLeastOnce);
    Publish("b", mtqsAtMostOnce);
    try {
        Publish("c", mtqsAtLeastOnce);
        FAIL();
    } catch (const TvynWSException& e) {
        EXPECT_STREQ(e.what(), "MQTT: the send queue is full (2 messages); the message was not sent.");
    }
    EXPECT_EQ(s.PendingPublishes(), std::vector<std::uint16_t>{1});
}

TEST_F(Session, AcknowledgementCodesDecideTheOutcome) {
    SetVersion(mqtt5);
    Up();
    Publish("a", mtqsAtLeastOnce);
    Publish("b", mtqsExactlyOnce);
    // Reason code 0x97 on a PUBACK ends message 1 as failed and keeps the code for the caller.
    auto refused = Feed(Ack(mtcpPUBACK, 1, 0x97));
    ASSERT_EQ(refused.Completed.size(), 1u);
    EXPECT_FALSE(refused.Completed[0].Success);
    EXPECT_EQ(refused.Completed[0].ReasonCode, 0x97);
    // A PUBREC with a code of 0x80 or above ends the QoS 2 exchange there, as a failure.
    auto rec = Feed(Ack(mtcpPUBREC, 2, 0x80));
    EXPECT_TRUE(rec.Packets.empty()) << "no PUBREL after a failed PUBREC";
    ASSERT_EQ(rec.Completed.size(), 1u);
    EXPECT_FALSE(rec.Completed[0].Success);
    EXPECT_TRUE(Feed(Ack(mtcpPUBACK, 77)).Deliver) << "an unknown identifier only fires its event";
    EXPECT_TRUE(s.PendingPublishes().empty());
}

// Each case gives the CONNACK properties that set one broker limit, a publish that breaks it, and
// the exact error text expected.
struct LimitCase {
    const char* name;
    TBytes connackProperties;
    TmqttQoS qos;
    bool retain;
    std::size_t payload;
    const char* error;
};

class BrokerLimits : public Session, public ::testing::WithParamInterface<LimitCase> {};

// Every limit is checked before anything is queued or sent: the publish throws, no packet goes
// out, and nothing is left pending.
TEST_P(BrokerLimits, RefusedBeforeAnythingIsSent) {
    const LimitCase& c = GetParam();
    SetVersion(mqtt5);
    Open();
    Connack(false, 0, c.connackProperties);
    TvynWSMQTTSessionOutput out;
    const std::string payload(c.payload, 'p');
    try {
        s.Publish("t", {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, c.qos, c.retain,
                  nullptr, now, out);
        FAIL() << c.name;
    } catch (const TvynWSException& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_TRUE(out.Packets.empty());
    EXPECT_TRUE(s.PendingPublishes().empty());
}

// The cases set Maximum QoS 1 (property 0x24), Retain Available 0 (0x25) and Maximum Packet Size
// 64 (0x27). The 108 bytes are 100 of payload, 3 for the topic "t", 2 for the identifier, 1 for
// the property length and 2 for the fixed header.
INSTANTIATE_TEST_SUITE_P(
    Session, BrokerLimits,
    ::testing::Values(
        LimitCase{"MaximumQoS", H("24 01"), mtqsExactlyOnce, false, 1,
                  "MQTT: the broker's Maximum QoS is 1; the message was not sent."},
        LimitCase{"RetainAvailable", H("25 00"), mtqsAtMostOnce, true, 1,
                  "MQTT: the broker does not keep retained messages; the message was not sent."},
        LimitCase{"MaximumPacketSize", H("27 00 00 00 40"), mtqsAtLeastOnce, false, 100,
                  "MQTT: the message (108 bytes) is larger than the broker's Maximum Packet Size (64 bytes); it was "
                  "not sent."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, KeepAlivePingsWhenIdleAndGivesUpOnASilentBroker) {
    request.KeepAlive = 10;
    Up();
    // With no traffic, the deadline is one full keep-alive after the CONNACK.
    EXPECT_EQ(*s.NextDeadline(), now + 10s);
    now += 6s;
    Publish("traffic", mtqsAtMostOnce);  // something sent: the idle time starts again
    EXPECT_EQ(*s.NextDeadline(), now + 10s);
    now += 10s;
    // Ten seconds after the last packet sent, Tick sends PINGREQ.
    EXPECT_EQ(Describe(s.Tick(now).Packets), V{"PINGREQ"});
    EXPECT_EQ(*s.NextDeadline(), now + 5s);  // half the keep-alive for the answer
    now += 5s;
    auto gone = s.Tick(now);
    EXPECT_EQ(gone.Error, "HeartBeat Timeout exceeded.");
    // Answered in time, pings go on.
    s.Close();
    Up();
    now += 10s;
    s.Tick(now);
    // A PINGRESP (D0 00) pushes the next deadline a full keep-alive ahead.
    EXPECT_TRUE(Feed(H("D0 00")).Deliver);
    EXPECT_EQ(*s.NextDeadline(), now + 10s);
}

TEST_F(Session, ServerKeepAliveReplacesOurs) {
    SetVersion(mqtt5);
    request.KeepAlive = 300;
    Open();
    // Property 0x13 with value 10 replaces the 300 s requested in CONNECT and sets the next
    // deadline.
    Connack(false, 0, H("13 00 0A"));  // Server Keep Alive 10 s
    EXPECT_EQ(s.KeepAlive(), 10u);
    EXPECT_EQ(*s.NextDeadline(), now + 10s);
}

TEST_F(Session, NoConnackWithinItsTimeEndsTheLink) {
    Open();
    // Exactly 30 s after Open is enough to end the link.
    now += 30s;
    EXPECT_EQ(s.Tick(now).Error, "MQTT: no CONNACK within 30 s.");
}

TEST_F(Session, TimedResendAt311SendsPubrelAfterPubrec) {
    s.Settings.ResendTimeout = 20;
    Up();
    Publish("a", mtqsExactlyOnce);
    // After a PUBREC, a timed resend sends PUBREL, never the PUBLISH again.
    Feed(Ack(mtcpPUBREC, 1));
    now += 20s;
    EXPECT_EQ(Describe(s.Tick(now).Packets), V{"PUBREL 1"});
    EXPECT_TRUE(s.Tick(now).Packets.empty()) << "once per time-out, not on every tick";
}

TEST_F(Session, IncomingTopicAliasesAreResolved) {
    SetVersion(mqtt5);
    request.ConnectProperties.Enabled = true;
    request.ConnectProperties.SetTopicAliasMaximum(5);
    Up();
    // Property 0x23 gives topic alias 2. Sent here together with a topic, it binds alias 2 to
    // "long/topic".
    Feed(IncomingPublish(0, mtqsAtMostOnce, "long/topic", "1", false, H("23 00 02"), true));
    auto aliased = Feed(IncomingPublish(0, mtqsAtMostOnce, "", "2", false, H("23 00 02"), true));
    EXPECT_TRUE(aliased.Deliver);
    EXPECT_EQ(decoder.PUBLISH.Topic, "long/topic");
    // Alias 3 was never bound, so the client ends the link with DISCONNECT 130 (0x82, MQTT 5
    // Protocol Error).
    auto unknown = Feed(IncomingPublish(0, mtqsAtMostOnce, "", "3", false, H("23 00 03"), true));
    EXPECT_FALSE(unknown.Deliver);
    EXPECT_EQ(Describe(unknown.Packets), V{"DISCONNECT 130"});
    EXPECT_FALSE(unknown.Error.empty());
    s.Close();
    Up();
    // Alias 6 is above the maximum of 5 that we announced, so the client sends DISCONNECT 148
    // (0x94, Topic Alias invalid).
    auto tooHigh = Feed(IncomingPublish(0, mtqsAtMostOnce, "t", "4", false, H("23 00 06"), true));
    EXPECT_EQ(Describe(tooHigh.Packets), V{"DISCONNECT 148"});
}

TEST_F(Session, BrokerPacketsOutOfPlaceEndTheLink) {
    Open();
    EXPECT_FALSE(Feed(IncomingPublish(1, mtqsAtLeastOnce, "t", "x")).Error.empty()) << "PUBLISH before CONNACK";
    s.Close();
    Up();
    EXPECT_FALSE(Connack(false).Error.empty()) << "a second CONNACK";
}

TEST(AckScanner, FindsAcknowledgementsInChunksOfAnySize) {
    // The stream holds a QoS 0 PUBLISH, PUBACK 7, PINGRESP, PUBCOMP 258 with reason code 0x80, and
    // SUBACK 9. Only the PUBACK and the PUBCOMP are reported.
    const TBytes stream = H("30 05 00 01 74 68 69") + H("40 02 00 07") + H("D0 00") + H("70 04 01 02 80 00") +
                          H("90 03 00 09 00");
    // The chunk sizes split packets inside their headers and bodies. The scanner must carry
    // partial packets between calls so that every chunk size gives the same result.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 100u}) {
        TvynWSMQTTAckScanner scanner;
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - i);
            scanner.Feed(std::span(stream).subspan(i, n), [&](TmqttControlPacket t, std::uint16_t id, std::uint8_t c) {
                seen.push_back(std::to_string(t) + ":" + std::to_string(id) + ":" + std::to_string(c));
            });
        }
        // Each report reads as type:identifier:code, so 4 is PUBACK and 7 is PUBCOMP, whose code
        // 0x80 shows as 128.
        EXPECT_EQ(seen, (V{"4:7:0", "7:258:128"})) << "chunk " << chunk;
    }
}

}  // namespace
}  // namespace vyn
