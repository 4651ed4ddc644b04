/*
 * Exercises TvynWSMQTTMessage as an MQTT codec at protocol levels 3.1.1 and 5, with every packet
 * written or read and compared as spaced hex. The writers build CONNECT, PUBLISH, SUBSCRIBE and
 * the other packets from arguments plus the message's property objects. The PUBLISH, SUBSCRIBE and
 * UNSUBSCRIBE property blocks are switched off again after one packet, while the DISCONNECT and
 * AUTH blocks stay enabled. Read decodes one packet into per-type fields according to MQTTVersion,
 * which must be set before reading. ReadTCP reframes a byte stream, holding an incomplete packet
 * in ReadPacketBuffer until the rest arrives. The option classes clamp their values in setters and
 * getters, and Assign copies every field.
 */
#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

#include <gtest/gtest.h>

#include "mqtt_test_util.h"

namespace vyn {
namespace {

using test::H;
using test::Hex;
using test::StreamOf;

// ---- writers ------------------------------------------------------------------------------------

TEST(MQTTWriters, FixedPacketsAtBothLevels) {
    TvynWSMQTTMessage m;
    // These packets are identical at both levels. The packet identifier is written big-endian, and
    // PUBREL carries the required flag bits 0010, which gives 0x62.
    for (TwsMQTTVersion v : {mqtt311, mqtt5}) {
        m.MQTTVersion = v;
        EXPECT_EQ(Hex(m.DoPing()), "C0 00");
        EXPECT_EQ(Hex(m.DoPubAck(0x1234)), "40 02 12 34");
        EXPECT_EQ(Hex(m.DoPubRec(1)), "50 02 00 01");
        EXPECT_EQ(Hex(m.DoPubRel(1)), "62 02 00 01");
        EXPECT_EQ(Hex(m.DoPubComp(65535)), "70 02 FF FF");
    }
    m.MQTTVersion = mqtt311;
    // At level 3.1.1, DISCONNECT and AUTH have an empty body and the reason code is dropped. At
    // level 5 they carry the reason code followed by a zero property length.
    EXPECT_EQ(Hex(m.DoDisconnect(0x8B)), "E0 00");
    EXPECT_EQ(Hex(m.DoAuth(true)), "F0 00");
    m.MQTTVersion = mqtt5;
    EXPECT_EQ(Hex(m.DoDisconnect(0x04)), "E0 02 04 00");
    // The flag chooses the AUTH reason code: true gives 0x19 and false gives 0x18.
    EXPECT_EQ(Hex(m.DoAuth(true)), "F0 02 19 00");
    EXPECT_EQ(Hex(m.DoAuth(false)), "F0 02 18 00");
}

TEST(MQTTWriters, ConnectLevel4) {
    TvynWSMQTTMessage m;
    m.SetClientId("abc");
    // Remaining length 0x0F = 15: "MQTT" with its 2-byte length (6), the level (1), the flags (1),
    // the keep alive (2), and client id "abc" with its length (5). 300 = 0x012C, and flag 0x02 is
    // the clean session taken from CleanSession.
    EXPECT_EQ(Hex(m.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 300)),
              "10 0F 00 04 4D 51 54 54 04 02 01 2C 00 03 61 62 63");
    // Authentication with an empty password: only the user name flag and field.
    EXPECT_EQ(Hex(m.DoConnect(true, "u", "", false, "", "", mtqsAtMostOnce, false, false, 60)),
              "10 12 00 04 4D 51 54 54 04 82 00 00 00 03 61 62 63 00 01 75");
    // Will flag off: will retain and QoS never reach the flags.
    EXPECT_EQ(m.DoConnect(false, "", "", false, "t", "x", mtqsExactlyOnce, true, false, 0)[9], 0x02);
    m.CleanSession = false;
    // With CleanSession off, the flags are 0xF4: user name, password, will retain, will QoS 2 and
    // will. The payload order is client id, will topic, will message, user name, password.
    EXPECT_EQ(Hex(m.DoConnect(true, "u", "p", true, "t", "bye", mtqsExactlyOnce, true, true, 10)),
              "10 1D 00 04 4D 51 54 54 04 F4 00 0A 00 03 61 62 63 00 01 74 00 03 62 79 65 00 01 75 00 01 70");
}

TEST(MQTTWriters, ConnectLevel5PropertyBlocks) {
    TvynWSMQTTMessage m;
    m.MQTTVersion = mqtt5;
    m.SetClientId("c");
    const TBytes off = m.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 60);
    // Level byte 05, and with properties disabled the block is a single zero length byte. That
    // byte makes the remaining length 14 where 3.1.1 would give 13.
    EXPECT_EQ(Hex(off), "10 0E 00 04 4D 51 54 54 05 02 00 3C 00 00 01 63");
    m.ConnectProperties().Enabled = true;
    const TBytes on = m.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 60);
    // Byte 12 is the property length (0x14 = 20 bytes). The defaults written are session expiry 0,
    // receive maximum 65535, maximum packet size 2147483647, topic alias maximum 0, response
    // information 0 and problem information 1.
    EXPECT_EQ(Hex(TBytes(on.begin() + 12, on.begin() + 33)),
              "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01");
    // The will block stands exactly where the will is: after the client identifier.
    m.ConnectProperties().Enabled = false;
    m.WillProperties().SetWillDelayInterval(5);
    m.WillProperties().ContentType = "a";
    const TBytes will = m.DoConnect(false, "", "", true, "t", "w", mtqsAtLeastOnce, false, false, 0);
    // Will flags 0x0E are the will bit, QoS 1 and clean session. The will block has length 16:
    // delay 5, payload format 0, message expiry 0 and content type "a". The will topic "t" and
    // message "w" come after it.
    EXPECT_EQ(Hex(will),
              "10 25 00 04 4D 51 54 54 05 0E 00 00 00 00 01 63 "
              "10 18 00 00 00 05 01 00 02 00 00 00 00 03 00 01 61 00 01 74 00 01 77");
}

TEST(MQTTWriters, ConnectOptionsWithUserPropertiesAndMethod) {
    TvynWSMQTTMessage m;
    m.MQTTVersion = mqtt5;
    m.SetClientId("c");
    TvynWSMQTTConnect_Properties p;
    p.Enabled = true;
    p.SetReceiveMaximum(0);          // written as 1
    p.SetMaximumPacketSize(-5);      // written as 2,147,483,647
    p.SetTopicAliasMaximum(70000);   // written as 65,535
    p.SetSessionExpiryInterval(-1);  // written as 0
    p.RequestProblemInformation = false;
    p.RequestResponseInformation = true;
    // Only "a=b=c" is written, split at its first "=" into name "a" and value "b=c". "novalue" has
    // no separator and "=x" has an empty name, and neither appears.
    p.UserProperties().Add("a=b=c");
    p.UserProperties().Add("novalue");
    p.UserProperties().Add("=x");
    p.AuthenticationMethod = "M";
    m.SetConnectProperties(p);
    const TBytes on = m.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, false, 0);
    // The slice starts at the property length and stops before the three client-id bytes. The
    // block holds the clamped values, response information 1, problem information 0, one user
    // property and authentication method "M".
    EXPECT_EQ(Hex(TBytes(on.begin() + 12, on.end() - 3)),
              "21 11 00 00 00 00 21 00 01 27 7F FF FF FF 22 FF FF 19 01 17 00 26 00 01 61 00 03 62 3D 63 15 "
              "00 01 4D");
}

TEST(MQTTWriters, PublishFlagsIdentifierAndProperties) {
    TvynWSMQTTMessage m;
    // QoS 0 carries no identifier even when one is given.
    EXPECT_EQ(Hex(m.DoPublish(7, "a/b", "hi", mtqsAtMostOnce, false, false)), "30 07 00 03 61 2F 62 68 69");
    // 0x3B is PUBLISH 0x30 plus the duplicate bit 0x08, QoS 1 (0x02) and retain 0x01. The
    // identifier 7 follows the topic as "00 07".
    EXPECT_EQ(Hex(m.DoPublish(7, "a", "", mtqsAtLeastOnce, true, true)), "3B 05 00 01 61 00 07");
    EXPECT_EQ(Hex(m.DoPublish(7, "a", "", mtqsExactlyOnce, false, false)), "34 05 00 01 61 00 07");
    TvynMemoryStream payload = StreamOf(H("00 FF 01"));
    payload.SetPosition(2);  // the whole stream is sent, whatever its position
    EXPECT_EQ(Hex(m.DoPublish(0, "a", payload, mtqsAtMostOnce, false, false)), "30 06 00 01 61 00 FF 01");

    m.MQTTVersion = mqtt5;
    m.PUBLISHProperties().Enabled = true;
    // An enabled block with no fields set still writes payload format 0, "02 01 00", and then the
    // block is switched off.
    EXPECT_EQ(Hex(m.DoPublish(1, "a", "", mtqsAtMostOnce, false, false)), "30 06 00 01 61 02 01 00");
    EXPECT_FALSE(m.PUBLISHProperties().Enabled);
    TvynWSMQTTPublish_Properties p;
    p.Enabled = true;
    p.PayloadFormat = mqpfUTF8;
    p.SetMessageExpiryInterval(60);
    p.SetTopicAlias(70000);
    p.ResponseTopic = "r";
    p.CorrelationData = "c";
    p.UserProperties().Add("k=v");
    p.SetSubscriptionIdentifier(300);
    p.ContentType = "t";
    m.SetPUBLISHProperties(p);
    // The property block is 32 bytes. It holds payload format UTF-8, message expiry 60 (0x3C),
    // topic alias clamped from 70000 to 65535, response topic, correlation data and the user
    // property. Subscription identifier 300 is encoded as the variable byte integer AC 02, and
    // content type "t" comes last.
    EXPECT_EQ(Hex(m.DoPublish(1, "a", "x", mtqsAtMostOnce, false, false)),
              "30 25 00 01 61 20 01 01 02 00 00 00 3C 23 FF FF 08 00 01 72 09 00 01 63 "
              "26 00 01 6B 00 01 76 0B AC 02 03 00 01 74 78");
    // The next publish does not inherit them.
    EXPECT_EQ(Hex(m.DoPublish(1, "a", "x", mtqsAtMostOnce, false, false)), "30 05 00 01 61 00 78");
}

TEST(MQTTWriters, SubscribeAndUnsubscribe) {
    TvynWSMQTTMessage m;
    TvynWSTopics topics;
    topics.Add("a", mtqsAtLeastOnce);
    topics.Add("b/#", mtqsExactlyOnce);
    // SUBSCRIBE uses flags 0010 (0x82), and each topic is followed by an options byte holding its
    // QoS. UNSUBSCRIBE (0xA2) lists the topics alone.
    EXPECT_EQ(Hex(m.DoSubscribe(10, topics)), "82 0C 00 0A 00 01 61 01 00 03 62 2F 23 02");
    EXPECT_EQ(Hex(m.DoUnSubscribe(11, topics)), "A2 0A 00 0B 00 01 61 00 03 62 2F 23");
    m.MQTTVersion = mqtt5;
    m.SubscribeProperties().Enabled = true;
    m.SubscribeProperties().SetSubscriptionIdentifier(0);  // written as 1
    TvynWSTopics one;
    one.Add("a");
    // Property length 2 with subscription identifier 1; the second call shows that the block was
    // switched off after the first use.
    EXPECT_EQ(Hex(m.DoSubscribe(1, one)), "82 09 00 01 02 0B 01 00 01 61 00");
    EXPECT_EQ(Hex(m.DoSubscribe(1, one)), "82 07 00 01 00 00 01 61 00");
    m.UnsubscribeProperties().Enabled = true;
    m.UnsubscribeProperties().UserProperties().Add("x=y");
    // The user property "x=y" makes a 7-byte block. The repeat below shows it is written only
    // once.
    EXPECT_EQ(Hex(m.DoUnSubscribe(2, one)), "A2 0D 00 02 07 26 00 01 78 00 01 79 00 01 61");
    EXPECT_EQ(Hex(m.DoUnSubscribe(2, one)), "A2 06 00 02 00 00 01 61");
}

TEST(MQTTWriters, DisconnectAndAuthPropertiesStayEnabled) {
    TvynWSMQTTMessage m;
    m.MQTTVersion = mqtt5;
    m.DISCONNECTProperties().Enabled = true;
    m.DISCONNECTProperties().SetSessionExpiryInterval(30);
    m.DISCONNECTProperties().ServerReference = "s";
    // Reason 00, then a 9-byte block: session expiry 30 (0x1E) and server reference "s". Unlike
    // the PUBLISH block, it is written again unchanged on the next call.
    EXPECT_EQ(Hex(m.DoDisconnect(0)), "E0 0B 00 09 11 00 00 00 1E 1C 00 01 73");
    EXPECT_EQ(Hex(m.DoDisconnect(0)), "E0 0B 00 09 11 00 00 00 1E 1C 00 01 73");
    m.AUTHProperties().Enabled = true;
    m.AUTHProperties().AuthenticationMethod = "M";
    m.AUTHProperties().AuthenticationData = "D";
    m.AUTHProperties().ReasonString = "R";
    // Reason 0x18, then a 12-byte block: method "M", data "D", reason string "R".
    EXPECT_EQ(Hex(m.DoAuth(false)), "F0 0E 18 0C 15 00 01 4D 16 00 01 44 1F 00 01 52");
}

TEST(MQTTWriters, RefusesFieldsThatDoNotFit) {
    TvynWSMQTTMessage m;
    // A topic longer than 65535 bytes cannot be given a two-byte length prefix.
    EXPECT_THROW(m.DoPublish(1, std::string(65536, 'a'), "", mtqsAtMostOnce, false, false),
                 std::length_error);
    EXPECT_NO_THROW(m.DoPublish(1, std::string(65535, 'a'), "", mtqsAtMostOnce, false, false));
    // The keep alive also has to fit in two bytes, so 65536 is out of range.
    EXPECT_THROW(m.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 65536),
                 std::out_of_range);
}

TEST(MQTTWriters, GeneratedClientId) {
    TvynWSMQTTMessage m;
    const std::string id = m.ClientId();
    // A generated id is 23 uppercase hex digits and stays the same on repeated calls. A second
    // message gets a different one.
    EXPECT_EQ(id.size(), 23u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(m.ClientId(), id);
    TvynWSMQTTMessage other;
    EXPECT_NE(other.ClientId(), id);
}

// ---- variable byte integers -------------------------------------------------------------------

TEST(MQTTVarInteger, BoundariesBothWays) {
    // The encoding puts seven bits in each byte, low group first, and sets 0x80 on every byte but
    // the last. 128 becomes 80 01, and 268435455 is the largest value that fits in four bytes.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "00"},           {127, "7F"},           {128, "80 01"},           {16383, "FF 7F"},
        {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"},
    };
    for (const auto& [value, hex] : cases) {
        TvynWSMQTTVariableHeader h;
        h.AddVarInteger(value);
        EXPECT_EQ(Hex(h.Bytes), hex);
        std::size_t pos = 0;
        std::uint32_t back = 0;
        // Decoding advances pos past the bytes used, which must equal the encoded size.
        EXPECT_TRUE(detail::DecodeVarInteger(h.Bytes, pos, back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(pos, h.Size());
    }
    TvynWSMQTTVariableHeader h;
    EXPECT_THROW(h.AddVarInteger(268435456), std::length_error);
}

TEST(MQTTVarInteger, FifthByteIsMalformed) {
    TvynWSMQTTMessage m;
    // The remaining length has four continuation bytes, so a fifth byte is needed, and a fifth
    // byte is rejected.
    TvynMemoryStream s = StreamOf(H("30 FF FF FF FF 01"));
    try {
        m.Read(s);
        FAIL();
    } catch (const EMQTTMalformed& e) {
        EXPECT_STREQ(e.what(), "Malformed variable byte integer.");
    }
    TvynMemoryStream t = StreamOf(H("30 80 80 80 80"));
    EXPECT_THROW(m.ReadTCP(t), EMQTTMalformed);
    // A failed ReadTCP leaves no partial packet waiting.
    EXPECT_EQ(m.ReadPacketBuffer(), nullptr);
    // A property length of five bytes as well.
    m.MQTTVersion = mqtt5;
    // A level-5 PUBACK with identifier 1 and reason 0, whose property length again runs to five
    // bytes.
    TvynMemoryStream u = StreamOf(H("40 08 00 01 00 80 80 80 80 01"));
    EXPECT_THROW(m.Read(u), EMQTTMalformed);
}

// ---- option classes ---------------------------------------------------------------------------

TEST(MQTTOptions, GetterCorrections) {
    TvynWSMQTTConnect_Properties c;
    // An unset receive maximum reads as 65535, and larger values are capped there. A zero maximum
    // packet size reads as 2147483647, and negative values become 0, except the subscribe
    // identifier, whose minimum is 1.
    EXPECT_EQ(c.ReceiveMaximum(), 65535);
    c.SetReceiveMaximum(100000);
    EXPECT_EQ(c.ReceiveMaximum(), 65535);
    c.SetMaximumPacketSize(0);
    EXPECT_EQ(c.MaximumPacketSize(), 2147483647);
    c.SetTopicAliasMaximum(-3);
    EXPECT_EQ(c.TopicAliasMaximum(), 0);
    TvynWSMQTTWill_Properties w;
    w.SetWillDelayInterval(-1);
    w.SetMessageExpiryInterval(-1);
    EXPECT_EQ(w.WillDelayInterval() + w.MessageExpiryInterval(), 0);
    TvynWSMQTTPublish_Properties p;
    p.SetTopicAlias(-1);
    p.SetSubscriptionIdentifier(-1);
    p.SetMessageExpiryInterval(-1);
    EXPECT_EQ(p.TopicAlias() + p.SubscriptionIdentifier() + p.MessageExpiryInterval(), 0);
    TvynWSMQTTSubscribe_Properties s;
    s.SetSubscriptionIdentifier(-7);
    EXPECT_EQ(s.SubscriptionIdentifier(), 1);
    TvynWSMQTTDisconnect_Properties d;
    d.SetSessionExpiryInterval(-9);
    EXPECT_EQ(d.SessionExpiryInterval(), 0);
}

TEST(MQTTOptions, AssignCopiesEveryProperty) {
    TvynWSMQTTConnect_Properties c;
    c.Enabled = true;
    c.SetSessionExpiryInterval(1);
    c.SetReceiveMaximum(2);
    c.SetMaximumPacketSize(3);
    c.SetTopicAliasMaximum(4);
    c.RequestResponseInformation = true;
    c.RequestProblemInformation = false;
    c.AuthenticationMethod = "m";
    c.UserProperties().Add("a=b");
    TvynWSMQTTConnect_Properties c2;
    c2.Assign(c);
    EXPECT_EQ(
        std::make_tuple(c2.Enabled, c2.SessionExpiryInterval(), c2.ReceiveMaximum(), c2.MaximumPacketSize(),
                        c2.TopicAliasMaximum(), c2.RequestResponseInformation, c2.RequestProblemInformation,
                        c2.AuthenticationMethod, c2.UserProperties().Text()),
        std::make_tuple(true, 1, 2, 3, 4, true, false, std::string("m"), std::string("a=b\r\n")));

    TvynWSMQTTWill_Properties w;
    w.SetWillDelayInterval(1);
    w.SetMessageExpiryInterval(2);
    w.PayloadFormat = mqpfUTF8;
    w.ContentType = "c";
    w.ResponseTopic = "r";
    w.CorrelationData = "d";
    TvynWSMQTTWill_Properties w2;
    w2.Assign(w);
    EXPECT_EQ(std::make_tuple(w2.WillDelayInterval(), w2.MessageExpiryInterval(), w2.PayloadFormat,
                              w2.ContentType, w2.ResponseTopic, w2.CorrelationData),
              std::make_tuple(1, 2, mqpfUTF8, std::string("c"), std::string("r"), std::string("d")));

    TvynWSMQTTPublish_Properties p;
    p.SetMessageExpiryInterval(1);
    p.SetTopicAlias(2);
    p.SetSubscriptionIdentifier(3);
    p.PayloadFormat = mqpfUTF8;
    p.ResponseTopic = "r";
    p.CorrelationData = "d";
    p.ContentType = "c";
    TvynWSMQTTPublish_Properties p2;
    p2.Assign(p);
    EXPECT_EQ(std::make_tuple(p2.MessageExpiryInterval(), p2.TopicAlias(), p2.SubscriptionIdentifier(),
                              p2.PayloadFormat, p2.ResponseTopic, p2.CorrelationData, p2.ContentType),
              std::make_tuple(1, 2, 3, mqpfUTF8, std::string("r"), std::string("d"), std::string("c")));

    TvynWSMQTTSubscribe_Properties s;
    s.SetSubscriptionIdentifier(9);
    TvynWSMQTTSubscribe_Properties s2;
    s2.Assign(s);
    EXPECT_EQ(s2.SubscriptionIdentifier(), 9);

    TvynWSMQTTDisconnect_Properties d;
    d.SetSessionExpiryInterval(5);
    d.ReasonString = "r";
    d.ServerReference = "s";
    TvynWSMQTTDisconnect_Properties d2;
    d2.Assign(d);
    EXPECT_EQ(std::make_tuple(d2.SessionExpiryInterval(), d2.ReasonString, d2.ServerReference),
              std::make_tuple(5, std::string("r"), std::string("s")));

    TvynWSMQTTAuth_Properties a;
    a.AuthenticationMethod = "m";
    a.AuthenticationData = "d";
    a.ReasonString = "r";
    a.UserProperties().Add("k=v");
    TvynWSMQTTAuth_Properties a2;
    a2.Assign(a);
    EXPECT_EQ(std::make_tuple(a2.AuthenticationMethod, a2.AuthenticationData, a2.ReasonString,
                              a2.UserProperties().Count()),
              std::make_tuple(std::string("m"), std::string("d"), std::string("r"), 1));
}

// ---- readers ------------------------------------------------------------------------------------

TvynWSMQTTMessage& ReadAt(TvynWSMQTTMessage& m, TwsMQTTVersion v, std::string_view hex) {
    // Decodes a single packet at the given level and checks that the whole fixture was consumed;
    // the hex is printed on failure.
    m.MQTTVersion = v;
    TvynMemoryStream s = StreamOf(H(hex));
    m.Read(s);
    EXPECT_EQ(s.Position(), s.Size()) << hex;
    return m;
}

TEST(MQTTReaders, Connack) {
    TvynWSMQTTMessage m;
    // Session present is bit 0 of the first body byte, and code 5 gets its 3.1.1 name.
    ReadAt(m, mqtt311, "20 02 01 05");
    EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpCONNACK);
    EXPECT_TRUE(m.CONNACK.Session);
    EXPECT_EQ(m.CONNACK.ReasonName, "Connection Refused, not authorized");
    // The stream is still consumed, but a body of the wrong size decodes nothing.
    ReadAt(m, mqtt311, "20 03 01 00 00");  // not two bytes at level 4: cleared
    EXPECT_FALSE(m.CONNACK.Session);
    EXPECT_EQ(m.CONNACK.ReasonName, "");
    // Code 9 is not in the 3.1.1 table, so its name is empty.
    ReadAt(m, mqtt311, "20 02 00 09");
    EXPECT_EQ(m.CONNACK.ReasonName, "");

    // Maximum QoS 1, Retain Available 0, an unknown byte (skipped alone), user property,
    // Assigned Client Identifier, then a Reason String cut short (ends the walk).
    ReadAt(m, mqtt5, "20 1B 00 86 18 24 01 25 00 FF 26 00 01 6B 00 01 76 12 00 02 69 64 1F 00 09 61");
    const auto& p = m.CONNACK.CONNACKProperties;
    EXPECT_EQ(m.CONNACK.ReasonName, "Bad User Name or Password");
    EXPECT_EQ(p.MaximumQoS, mtqsAtLeastOnce);
    EXPECT_FALSE(p.RetainAvailable);
    EXPECT_EQ(p.UserProperties.Text(), "k=v\r\n");
    EXPECT_EQ(p.AssignedClientIdentifier, "id");
    EXPECT_EQ(p.ReasonString, "");
    EXPECT_EQ(p.ReceiveMaximum, 65535u);       // absent: default
    ReadAt(m, mqtt5, "20 05 00 00 02 24 02");  // Maximum QoS 2 leaves the default
    EXPECT_EQ(m.CONNACK.CONNACKProperties.MaximumQoS, mtqsExactlyOnce);
    EXPECT_EQ(m.CONNACK.CONNACKProperties.UserProperties.Count(), 0);  // cleared between packets
}

TEST(MQTTReaders, PublishAckFamily) {
    TvynWSMQTTMessage m;
    // At level 3.1.1 the body is only the two-byte identifier.
    ReadAt(m, mqtt311, "40 02 00 07");
    EXPECT_EQ(m.PUBACK.PacketIdentifier, 7);
    ReadAt(m, mqtt311, "50 03 00 07 10");  // not two bytes at level 4: cleared
    EXPECT_EQ(m.PUBREC.PacketIdentifier, 0);
    // At level 5 a two-byte body implies reason 0, yet the name stays empty.
    ReadAt(m, mqtt5, "40 02 00 08");
    EXPECT_EQ(m.PUBACK.PacketIdentifier, 8);
    EXPECT_EQ(m.PUBACK.ReasonCode, 0);
    EXPECT_EQ(m.PUBACK.ReasonName, "");
    ReadAt(m, mqtt5, "40 03 00 08 10");
    EXPECT_EQ(m.PUBACK.ReasonName, "No matching subscribers");
    // PUBREL with reason 0x92 and a 4-byte property block holding reason string "x".
    ReadAt(m, mqtt5, "62 08 00 09 92 04 1F 00 01 78");
    EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpPUBREL);
    EXPECT_EQ(m.PUBREL.ReasonName, "Packet Identifier not found");
    EXPECT_EQ(m.PUBREL.PUBRELProperties.ReasonString, "x");
    ReadAt(m, mqtt5, "70 03 00 09 10");  // 0x10 is not a PUBCOMP code
    EXPECT_EQ(m.PUBCOMP.ReasonCode, 0x10);
    EXPECT_EQ(m.PUBCOMP.ReasonName, "");
}

TEST(MQTTReaders, SubackAndUnsuback) {
    TvynWSMQTTMessage m;
    // After the identifier, each remaining byte is one return code; 0x80 is the failure code.
    ReadAt(m, mqtt311, "90 05 00 01 00 01 80");
    ASSERT_EQ(m.SUBACK.Codes.Count(), 3u);
    EXPECT_EQ(m.SUBACK.Codes.Item(0).ReasonName, "Granted QoS 0");
    EXPECT_EQ(m.SUBACK.Codes.Item(1).ReasonName, "Granted QoS 1");
    EXPECT_EQ(m.SUBACK.Codes.Item(2).ReasonName, "Unspecified error");
    // At level 5 the codes follow a property block, here 4 bytes carrying reason string "r".
    ReadAt(m, mqtt5, "90 09 00 02 04 1F 00 01 72 02 A2");
    EXPECT_EQ(m.SUBACK.PacketIdentifier, 2);
    EXPECT_EQ(m.SUBACK.SUBACKProperties.ReasonString, "r");
    ASSERT_EQ(m.SUBACK.Codes.Count(), 2u);
    EXPECT_EQ(m.SUBACK.Codes.Item(1).ReasonName, "Wildcard Subscriptions not supported");
    ReadAt(m, mqtt311, "B0 02 00 03");
    EXPECT_EQ(m.UNSUBACK.PacketIdentifier, 3);
    EXPECT_EQ(m.UNSUBACK.Codes.Count(), 0u);
    // Level 5 adds a property length (here 00) before the codes, which 3.1.1 UNSUBACK lacks.
    ReadAt(m, mqtt5, "B0 05 00 04 00 11 00");
    ASSERT_EQ(m.UNSUBACK.Codes.Count(), 2u);
    EXPECT_EQ(m.UNSUBACK.Codes.Item(0).ReasonName, "No subscription existed");
    EXPECT_EQ(m.UNSUBACK.Codes.Item(1).ReasonName, "Success");
}

TEST(MQTTReaders, DisconnectAuthAndPingResponse) {
    TvynWSMQTTMessage m;
    // Reason 0x9C, then a 9-byte block with server reference "s" and session expiry 5.
    ReadAt(m, mqtt5, "E0 0B 9C 09 1C 00 01 73 11 00 00 00 05");
    EXPECT_EQ(m.DISCONNECT.ReasonName, "Use another server");
    EXPECT_EQ(m.DISCONNECT.DISCONNECTProperties.ServerReference, "s");
    EXPECT_EQ(m.DISCONNECT.DISCONNECTProperties.SessionExpiryInterval, 5u);
    ReadAt(m, mqtt311, "E0 01 8B");  // not decoded at level 4
    // The 3.1.1 body is skipped, so the reason code from the previous packet remains.
    EXPECT_EQ(m.DISCONNECT.ReasonCode, 0x9C);
    // AUTH reason 0x18 with a 5-byte block carrying authentication data "dd".
    ReadAt(m, mqtt5, "F0 07 18 05 16 00 02 64 64");
    EXPECT_EQ(m.AUTH.ReasonName, "Continue authentication");
    EXPECT_EQ(m.AUTH.AUTHProperties.AuthenticationData, "dd");
    ReadAt(m, mqtt5, "D0 00");
    EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpPINGRESP);
    EXPECT_EQ(m.FixedHeader.RemainingLength, 0);
}

TEST(MQTTReaders, Publish) {
    TvynWSMQTTMessage m;
    // Flags 0x0B give duplicate, QoS 1 and retain; at QoS 1 the identifier 0005 follows the topic.
    ReadAt(m, mqtt311, "3B 09 00 03 61 2F 62 00 05 68 69");
    EXPECT_TRUE(m.FixedHeader.Duplicate);
    EXPECT_EQ(m.FixedHeader.QoS, mtqsAtLeastOnce);
    EXPECT_TRUE(m.FixedHeader.Retain);
    EXPECT_EQ(m.PUBLISH.Topic, "a/b");
    EXPECT_EQ(m.PUBLISH.PacketIdentifier, 5);
    EXPECT_EQ(m.PUBLISH.Text, "hi");
    ReadAt(m, mqtt311, "30 05 00 01 61 FF 00");  // binary payload: raw bytes kept
    EXPECT_EQ(m.PUBLISH.Payload, H("FF 00"));
    // FF is not valid UTF-8, so Text holds U+FFFD followed by the NUL byte, while Payload keeps
    // the raw bytes.
    EXPECT_EQ(m.PUBLISH.Text, "\xEF\xBF\xBD" + std::string(1, '\0'));
    // QoS 1 with identifier 2, then a 13-byte block: UTF-8 format, expiry 10, subscription
    // identifier 5 and content type "j". The payload is "{}".
    ReadAt(m, mqtt5, "32 15 00 01 74 00 02 0D 01 01 02 00 00 00 0A 0B 05 03 00 01 6A 7B 7D");
    const auto& p = m.PUBLISH.PUBLISHProperties;
    EXPECT_EQ(p.PayloadFormat, mqpfUTF8);
    EXPECT_EQ(p.MessageExpiryInterval, 10u);
    EXPECT_EQ(p.SubscriptionIdentifier, 5u);
    EXPECT_EQ(p.ContentType, "j");
    EXPECT_EQ(m.PUBLISH.Text, "{}");
}

TEST(MQTTReaders, ShortAndOverrunBodiesLeaveFieldsCleared) {
    TvynWSMQTTMessage m;
    // When the topic length runs past the body, neither the topic nor the payload is filled in.
    ReadAt(m, mqtt311, "30 06 00 09 61 62 63 64");  // topic length runs past the body
    EXPECT_EQ(m.PUBLISH.Topic, "");
    EXPECT_EQ(m.PUBLISH.Text, "");
    ReadAt(m, mqtt311, "32 04 00 01 61 00");  // QoS 1 without room for the identifier
    EXPECT_EQ(m.PUBLISH.Topic, "a");
    EXPECT_EQ(m.PUBLISH.PacketIdentifier, 0);
    // Property length 0x7F exceeds the body, so the payload is not decoded.
    ReadAt(m, mqtt5, "30 06 00 01 61 7F 01 00");  // property length past the body: no payload
    EXPECT_EQ(m.PUBLISH.Text, "");
    // A body longer than the stream: what is there is decoded and nothing is read beyond it.
    m.MQTTVersion = mqtt311;
    // The header claims 127 bytes but only 4 follow; Read decodes those four and stops at the end
    // of the stream.
    TvynMemoryStream s = StreamOf(H("30 7F 00 01 61 68"));
    m.Read(s);
    EXPECT_EQ(m.FixedHeader.RemainingLength, 127);
    EXPECT_EQ(m.PUBLISH.Text, "h");
    EXPECT_EQ(s.Position(), s.Size());
}

TEST(MQTTReaders, WrittenPacketsReadBack) {
    TvynWSMQTTMessage writer, reader;
    writer.MQTTVersion = reader.MQTTVersion = mqtt5;
    auto& p = writer.PUBLISHProperties();
    p.Enabled = true;
    p.ResponseTopic = "resp";
    p.CorrelationData = "corr";
    p.SetTopicAlias(3);
    p.UserProperties().Add("name=v\xC3\xA9");
    TvynMemoryStream s =
        StreamOf(writer.DoPublish(42, "t/\xE2\x82\xAC", "payload", mtqsExactlyOnce, true, false));
    reader.Read(s);
    const auto& r = reader.PUBLISH;
    EXPECT_EQ(r.Topic, "t/\xE2\x82\xAC");
    EXPECT_EQ(r.PacketIdentifier, 42);
    EXPECT_EQ(r.Text, "payload");
    EXPECT_EQ(r.PUBLISHProperties.ResponseTopic, "resp");
    EXPECT_EQ(r.PUBLISHProperties.CorrelationData, "corr");
    EXPECT_EQ(r.PUBLISHProperties.TopicAlias, 3u);
    EXPECT_EQ(r.PUBLISHProperties.UserProperties.Text(), "name=v\xC3\xA9\r\n");
}

// ---- re-framing -------------------------------------------------------------------------------

// Three packets, one of them with a two-byte remaining length.
TBytes ThreePackets() {
    TvynWSMQTTMessage w;
    // Remaining length 2 + 3 + 2 + 200 = 207 is over 127, so it takes two bytes of variable byte
    // integer.
    TBytes all = w.DoPublish(1, "big", std::string(200, 'x'), mtqsAtLeastOnce, false, false);
    const TBytes ack = H("40 02 00 05");
    all.insert(all.end(), ack.begin(), ack.end());
    const TBytes small = w.DoPublish(0, "s", "ok", mtqsAtMostOnce, false, false);
    all.insert(all.end(), small.begin(), small.end());
    return all;
}

// Feeds `chunks` in turn, draining each as the session does; returns what was decoded.
std::vector<std::string> Feed(TvynWSMQTTMessage& m, const std::vector<TBytes>& chunks) {
    std::vector<std::string> got;
    for (const TBytes& chunk : chunks) {
        TvynMemoryStream s = StreamOf(chunk);
        // Stops when the chunk is drained or when ReadTCP returns false, which means an incomplete
        // packet is buffered until the next chunk.
        while (s.Position() < s.Size() && m.ReadTCP(s)) {
            if (m.FixedHeader.ControlPacket == mtcpPUBLISH) {
                got.push_back("PUBLISH " + m.PUBLISH.Topic + " " + std::to_string(m.PUBLISH.Text.size()));
            } else {
                got.push_back("PUBACK " + std::to_string(m.PUBACK.PacketIdentifier));
            }
        }
    }
    return got;
}

const std::vector<std::string> kExpected = {"PUBLISH big 200", "PUBACK 5", "PUBLISH s 2"};

TEST(MQTTReframing, SeveralPacketsInOneRead) {
    TvynWSMQTTMessage m;
    EXPECT_EQ(Feed(m, {ThreePackets()}), kExpected);
    // With all input consumed, no partial packet remains.
    EXPECT_EQ(m.ReadPacketBuffer(), nullptr);
}

TEST(MQTTReframing, TwoPacketsLeaveTheSecondInTheCallersStream) {
    TvynWSMQTTMessage m;
    TvynMemoryStream s = StreamOf(H("40 02 00 01 40 02 00 02"));
    // ReadTCP removes the bytes it used from the caller's stream: 4 bytes remain after the first
    // packet and none after the second.
    EXPECT_TRUE(m.ReadTCP(s));
    EXPECT_EQ(m.PUBACK.PacketIdentifier, 1);
    EXPECT_EQ(s.Size() - s.Position(), 4u);
    EXPECT_TRUE(m.ReadTCP(s));
    EXPECT_EQ(m.PUBACK.PacketIdentifier, 2);
    EXPECT_EQ(s.Size(), 0u);
}

TEST(MQTTReframing, SplitAtEveryByte) {
    const TBytes all = ThreePackets();
    // The input is cut at every position, and then it is fed one byte at a time; each way must
    // decode the same three packets.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        TvynWSMQTTMessage m;
        EXPECT_EQ(Feed(m, {TBytes(all.begin(), all.begin() + cut), TBytes(all.begin() + cut, all.end())}),
                  kExpected)
            << "cut at " << cut;
    }
    std::vector<TBytes> bytes;
    for (std::uint8_t b : all) bytes.push_back({b});
    TvynWSMQTTMessage m;
    EXPECT_EQ(Feed(m, bytes), kExpected);
}

TEST(MQTTReframing, WaitingPacketTakesOnlyItsOwnBytes) {
    TvynWSMQTTMessage m;
    TvynMemoryStream first = StreamOf(H("30 05 00 01"));
    // The packet is incomplete: ReadTCP returns false, takes all four bytes into its buffer, and
    // waits for a body of 5 bytes, of which 2 have arrived.
    EXPECT_FALSE(m.ReadTCP(first));
    EXPECT_EQ(first.Size(), 0u);
    ASSERT_NE(m.ReadPacketBuffer(), nullptr);
    EXPECT_EQ(m.ReadPacketBuffer()->ReadPacketState(), mqrsMessage);
    EXPECT_EQ(m.ReadPacketBuffer()->RemainingLength, 5u);
    TvynMemoryStream rest = StreamOf(H("61 68 69 D0 00"));
    // Only the three missing body bytes are taken, which leaves the PINGRESP "D0 00" in the stream
    // for the next call.
    EXPECT_TRUE(m.ReadTCP(rest));
    EXPECT_EQ(m.PUBLISH.Text, "hi");
    EXPECT_EQ(rest.Size() - rest.Position(), 2u);
    EXPECT_TRUE(m.ReadTCP(rest));
    EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpPINGRESP);
}

TEST(MQTTReasonNames, TablesPerPacketAndLevel) {
    // Names depend on both the packet type and the level. Codes missing from a table, such as 6
    // for CONNACK at 3.1.1 or 0x8B for CONNACK at level 5, give an empty string.
    EXPECT_EQ(MQTTReasonName(mtcpCONNACK, 0, mqtt311), "Connection Accepted");
    EXPECT_EQ(MQTTReasonName(mtcpCONNACK, 6, mqtt311), "");
    EXPECT_EQ(MQTTReasonName(mtcpCONNACK, 0, mqtt5), "Success");
    EXPECT_EQ(MQTTReasonName(mtcpDISCONNECT, 0, mqtt5), "Normal disconnection");
    EXPECT_EQ(MQTTReasonName(mtcpSUBACK, 0, mqtt311), "Granted QoS 0");
    EXPECT_EQ(MQTTReasonName(mtcpCONNACK, 0x8B, mqtt5), "");
    EXPECT_EQ(MQTTReasonName(mtcpDISCONNECT, 0xA2, mqtt5), "Wildcard Subscriptions not supported");
}

}  // namespace
}  // namespace vyn
