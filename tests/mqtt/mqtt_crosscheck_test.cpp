// Cross-check against an independent MQTT codec, the npm package mqtt-packet: it parses the
// packets our writers build, and we read the packets it generates, at both protocol levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"
#include "mqtt_test_util.h"

namespace vyn {
namespace {

using test::H;
using test::StreamOf;

// Sends every request to one run of the peer tool and returns its answers, in order.
std::vector<std::string> AskPeer(const std::vector<std::string>& requests) {
    // The directory name includes the process id, so test processes running at once do not share
    // request and answer files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("vyn-mqtt-cross-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "requests");
        for (const auto& r : requests) out << r << '\n';
    }
    // VYN_TEST_PEERS_DIR is a string-literal macro joined with the neighbouring literals. All
    // requests go to one run of the tool, through stdin and stdout redirection.
    const std::string command = "node " VYN_TEST_PEERS_DIR "/mqtt-packet-tool.mjs < " +
                                (dir / "requests").string() + " > " + (dir / "answers").string();
    // This is EXPECT, not ASSERT, so a failed run still reads whatever answers exist. The callers'
    // size checks then fail if the tool produced too few lines.
    EXPECT_EQ(std::system(command.c_str()), 0) << "needs Node.js and `npm ci` in tests/peers";
    std::vector<std::string> answers;
    std::ifstream in(dir / "answers");
    // Each line of output is one answer, kept in request order so callers can index answers like
    // their cases.
    for (std::string line; std::getline(in, line);) answers.push_back(line);
    std::filesystem::remove_all(dir);
    return answers;
}

// Splits a tab-separated line into key=value pairs at the first '='. For example
// "properties.userProperties.a=b=c" maps key "properties.userProperties.a" to "b=c". An item
// without '=' maps to an empty value, and a repeated key keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, '\t');) {
        const auto eq = item.find('=');
        fields[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    return fields;
}

// The hex from test::Hex is spaced and its letter case is not fixed, so spaces are removed and
// letters lowercased, for example "AB CD" becomes "abcd".
std::string HexCompact(const TBytes& bytes) {
    std::string out;
    for (char c : test::Hex(bytes)) {
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// ---- ours, parsed by mqtt-packet ----------------------------------------------------------------

struct OursCase {
    const char* name;
    TwsMQTTVersion version;
    std::function<TBytes(TvynWSMQTTMessage&)> write;
    // Only these fields are compared. Anything else the peer reports is ignored.
    std::map<std::string, std::string> want;  // fields the peer must report
};

// The two-topic list is captured by copy into the subscribe and unsubscribe lambdas, so it
// outlives this function.
std::vector<OursCase> OursCases() {
    TvynWSTopics two;
    two.Add("a", mtqsAtLeastOnce);
    two.Add("b/#", mtqsExactlyOnce);
    return {
        {"connect_v4",
         mqtt311,
         [](TvynWSMQTTMessage& m) {
             m.SetClientId("abc");
             m.CleanSession = false;
             // The expected fields below show where the arguments land: will topic, payload, QoS 2
             // and retain, user name and password, and a keep-alive of 10.
             return m.DoConnect(true, "u", "p", true, "t", "bye", mtqsExactlyOnce, true, true, 10);
         },
         {{"cmd", "connect"},
          {"protocolVersion", "4"},
          {"clean", "false"},
          {"keepalive", "10"},
          {"clientId", "abc"},
          {"will.topic", "t"},
          {"will.payload", "bye"},
          {"will.qos", "2"},
          {"will.retain", "true"},
          {"username", "u"},
          {"password", "p"}}},
        {"connect_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) {
             m.SetClientId("c5");
             // Properties are written only with Enabled set. The same holds for each properties
             // object set in the cases below.
             auto& p = m.ConnectProperties();
             p.Enabled = true;
             p.SetSessionExpiryInterval(120);
             p.SetReceiveMaximum(20);
             p.SetMaximumPacketSize(4096);
             p.SetTopicAliasMaximum(8);
             p.RequestResponseInformation = true;
             p.RequestProblemInformation = false;
             // The user property is split at its first '=', so the peer must report key "a" with
             // value "b=c".
             p.UserProperties().Add("a=b=c");
             p.AuthenticationMethod = "M";
             auto& w = m.WillProperties();
             w.SetWillDelayInterval(5);
             w.PayloadFormat = mqpfUTF8;
             w.SetMessageExpiryInterval(9);
             w.ContentType = "text/plain";
             w.ResponseTopic = "r/t";
             w.CorrelationData = "corr";
             w.UserProperties().Add("wk=wv");
             // With the first flag false and empty credentials, no user name or password is
             // expected. The will still goes out with its full set of MQTT 5 properties.
             return m.DoConnect(false, "", "", true, "will/t", "gone", mtqsAtLeastOnce, false, true, 30);
         },
         {{"protocolVersion", "5"},
          {"clean", "true"},
          {"clientId", "c5"},
          {"properties.sessionExpiryInterval", "120"},
          {"properties.receiveMaximum", "20"},
          {"properties.maximumPacketSize", "4096"},
          {"properties.topicAliasMaximum", "8"},
          {"properties.requestResponseInformation", "true"},
          {"properties.requestProblemInformation", "false"},
          {"properties.userProperties.a", "b=c"},
          {"properties.authenticationMethod", "M"},
          {"will.topic", "will/t"},
          {"will.payload", "gone"},
          {"will.qos", "1"},
          {"will.properties.willDelayInterval", "5"},
          {"will.properties.payloadFormatIndicator", "true"},
          {"will.properties.messageExpiryInterval", "9"},
          {"will.properties.contentType", "text/plain"},
          {"will.properties.responseTopic", "r/t"},
          {"will.properties.correlationData", "corr"},
          {"will.properties.userProperties.wk", "wv"}}},
        {"publish_v4",
         mqtt311,
         [](TvynWSMQTTMessage& m) { return m.DoPublish(7, "a/b", "hello", mtqsAtLeastOnce, true, true); },
         {{"cmd", "publish"},
          {"qos", "1"},
          {"dup", "true"},
          {"retain", "true"},
          {"topic", "a/b"},
          {"messageId", "7"},
          {"payload", "hello"}}},
        {"publish_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) {
             auto& p = m.PUBLISHProperties();
             p.Enabled = true;
             p.PayloadFormat = mqpfUTF8;
             p.SetMessageExpiryInterval(60);
             p.SetTopicAlias(3);
             p.ResponseTopic = "r";
             p.CorrelationData = "c";
             p.UserProperties().Add("k=v");
             p.SetSubscriptionIdentifier(300);
             p.ContentType = "t";
             // A multi-byte UTF-8 payload together with the UTF-8 format indicator checks that the
             // bytes pass through unchanged.
             return m.DoPublish(8, "x", "\xE2\x82\xAC", mtqsExactlyOnce, false, false);
         },
         {{"qos", "2"},
          {"messageId", "8"},
          {"payload", "\xE2\x82\xAC"},
          {"properties.payloadFormatIndicator", "true"},
          {"properties.messageExpiryInterval", "60"},
          {"properties.topicAlias", "3"},
          {"properties.responseTopic", "r"},
          {"properties.correlationData", "c"},
          {"properties.userProperties.k", "v"},
          {"properties.subscriptionIdentifier", "300"},
          {"properties.contentType", "t"}}},
        {"subscribe_v4",
         mqtt311,
         [two](TvynWSMQTTMessage& m) { return m.DoSubscribe(10, two); },
         {{"cmd", "subscribe"},
          {"messageId", "10"},
          {"subscriptions.0.topic", "a"},
          {"subscriptions.0.qos", "1"},
          {"subscriptions.1.topic", "b/#"},
          {"subscriptions.1.qos", "2"}}},
        {"subscribe_v5",
         mqtt5,
         [two](TvynWSMQTTMessage& m) {
             // Subscription identifier 5 and one user property go into the SUBSCRIBE properties.
             // The expected fields also confirm that the second topic keeps its QoS 2.
             m.SubscribeProperties().Enabled = true;
             m.SubscribeProperties().SetSubscriptionIdentifier(5);
             m.SubscribeProperties().UserProperties().Add("s=1");
             return m.DoSubscribe(11, two);
         },
         {{"messageId", "11"},
          {"properties.subscriptionIdentifier", "5"},
          {"properties.userProperties.s", "1"},
          {"subscriptions.1.qos", "2"}}},
        {"unsubscribe_v4",
         mqtt311,
         [two](TvynWSMQTTMessage& m) { return m.DoUnSubscribe(12, two); },
         {{"cmd", "unsubscribe"},
          {"messageId", "12"},
          {"unsubscriptions.0", "a"},
          {"unsubscriptions.1", "b/#"}}},
        {"unsubscribe_v5",
         mqtt5,
         [two](TvynWSMQTTMessage& m) {
             m.UnsubscribeProperties().Enabled = true;
             m.UnsubscribeProperties().UserProperties().Add("u=2");
             return m.DoUnSubscribe(13, two);
         },
         {{"messageId", "13"}, {"properties.userProperties.u", "2"}, {"unsubscriptions.1", "b/#"}}},
        {"puback_v4",
         mqtt311,
         [](TvynWSMQTTMessage& m) { return m.DoPubAck(14); },
         {{"cmd", "puback"}, {"messageId", "14"}}},
        {"pubrec_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) { return m.DoPubRec(15); },
         {{"cmd", "pubrec"}, {"messageId", "15"}}},
        {"pubrel_v4",
         mqtt311,
         [](TvynWSMQTTMessage& m) { return m.DoPubRel(16); },
         {{"cmd", "pubrel"}, {"messageId", "16"}}},
        {"pubcomp_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) { return m.DoPubComp(17); },
         {{"cmd", "pubcomp"}, {"messageId", "17"}}},
        {"pingreq", mqtt311, [](TvynWSMQTTMessage& m) { return m.DoPing(); }, {{"cmd", "pingreq"}}},
        {"disconnect_v4",
         mqtt311,
         [](TvynWSMQTTMessage& m) { return m.DoDisconnect(0); },
         {{"cmd", "disconnect"}}},
        {"disconnect_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) {
             auto& p = m.DISCONNECTProperties();
             p.Enabled = true;
             p.SetSessionExpiryInterval(30);
             p.ReasonString = "bye";
             p.ServerReference = "other";
             p.UserProperties().Add("d=1");
             // The reason code and all four DISCONNECT properties must come back from the peer.
             return m.DoDisconnect(4);
         },
         {{"cmd", "disconnect"},
          {"reasonCode", "4"},
          {"properties.sessionExpiryInterval", "30"},
          {"properties.reasonString", "bye"},
          {"properties.serverReference", "other"},
          {"properties.userProperties.d", "1"}}},
        {"auth_v5",
         mqtt5,
         [](TvynWSMQTTMessage& m) {
             auto& p = m.AUTHProperties();
             p.Enabled = true;
             p.AuthenticationMethod = "M";
             p.AuthenticationData = "D";
             p.ReasonString = "R";
             // The peer must report reason code 25 for this call, along with the three properties
             // set above.
             return m.DoAuth(true);
         },
         {{"cmd", "auth"},
          {"reasonCode", "25"},
          {"properties.authenticationMethod", "M"},
          {"properties.authenticationData", "D"},
          {"properties.reasonString", "R"}}},
    };
}

// Each case is written by a fresh message at its protocol level. The request gives the peer the
// level, as 4 or 5, and the packet as compact hex.
TEST(MQTTCrossCheck, PeerParsesOurPackets) {
    const auto cases = OursCases();
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        TvynWSMQTTMessage m;
        m.MQTTVersion = c.version;
        requests.push_back(std::string("parse ") + (c.version == mqtt5 ? "5" : "4") + " " +
                           HexCompact(c.write(m)));
    }
    const auto answers = AskPeer(requests);
    // ASSERT here keeps the indexing below inside the answers.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto got = Fields(answers[i]);
        for (const auto& [key, value] : cases[i].want) {
            auto it = got.find(key);
            // A field fails if it is missing or differs. The message names the case, the key and
            // the whole peer line.
            EXPECT_TRUE(it != got.end() && it->second == value)
                << cases[i].name << ": " << key << " want '" << value << "'\n  peer: " << answers[i];
        }
    }
}

// ---- generated by mqtt-packet, read by us -------------------------------------------------------

struct TheirsCase {
    const char* name;
    TwsMQTTVersion version;
    const char* json;
    std::function<void(TvynWSMQTTMessage&)> check;
};

// Each case gives the peer a packet description to generate at the given level, and a check to run
// on our decoded message.
std::vector<TheirsCase> TheirsCases() {
    return {
        {"connack_v4", mqtt311, R"({"cmd":"connack","returnCode":5,"sessionPresent":true})",
         [](TvynWSMQTTMessage& m) {
             EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpCONNACK);
             EXPECT_TRUE(m.CONNACK.Session);
             EXPECT_EQ(m.CONNACK.ReasonName, "Connection Refused, not authorized");
         }},
        {"connack_v5", mqtt5,
         R"({"cmd":"connack","reasonCode":0,"sessionPresent":false,"properties":{"sessionExpiryInterval":99,
            "receiveMaximum":20,"maximumQoS":1,"retainAvailable":false,"maximumPacketSize":1000,
            "assignedClientIdentifier":"id","topicAliasMaximum":10,"reasonString":"rs",
            "userProperties":{"a":"b"},"wildcardSubscriptionAvailable":false,
            "subscriptionIdentifiersAvailable":false,"sharedSubscriptionAvailable":false,"serverKeepAlive":30,
            "responseInformation":"ri","serverReference":"sr","authenticationMethod":"am",
            "authenticationData":"ad"}})",
         [](TvynWSMQTTMessage& m) {
             const auto& p = m.CONNACK.CONNACKProperties;
             EXPECT_EQ(m.CONNACK.ReasonName, "Success");
             EXPECT_EQ(p.SessionExpiryInterval, 99u);
             EXPECT_EQ(p.ReceiveMaximum, 20u);
             EXPECT_EQ(p.MaximumQoS, mtqsAtLeastOnce);
             EXPECT_FALSE(p.RetainAvailable);
             EXPECT_EQ(p.MaximumPacketSize, 1000u);
             EXPECT_EQ(p.AssignedClientIdentifier, "id");
             EXPECT_EQ(p.TopicAliasMaximum, 10u);
             EXPECT_EQ(p.ReasonString, "rs");
             EXPECT_EQ(p.UserProperties.Text(), "a=b\r\n");
             EXPECT_FALSE(p.WildcardSubscriptionAvailable);
             EXPECT_FALSE(p.SubscriptionIdentifiersAvailable);
             EXPECT_FALSE(p.SharedSubscriptionAvailable);
             EXPECT_EQ(p.ServerKeepAlive, 30u);
             EXPECT_EQ(p.ResponseInformation, "ri");
             EXPECT_EQ(p.ServerReference, "sr");
             EXPECT_EQ(p.AuthenticationMethod, "am");
             EXPECT_EQ(p.AuthenticationData, "ad");
         }},
        {"publish_v4", mqtt311,
         R"({"cmd":"publish","topic":"x/y","payload":"data","qos":2,"messageId":9,"retain":true,"dup":true})",
         [](TvynWSMQTTMessage& m) {
             EXPECT_EQ(m.FixedHeader.QoS, mtqsExactlyOnce);
             EXPECT_TRUE(m.FixedHeader.Retain);
             EXPECT_TRUE(m.FixedHeader.Duplicate);
             EXPECT_EQ(m.PUBLISH.Topic, "x/y");
             EXPECT_EQ(m.PUBLISH.PacketIdentifier, 9);
             EXPECT_EQ(m.PUBLISH.Text, "data");
         }},
        {"publish_v5", mqtt5,
         R"({"cmd":"publish","topic":"t","payload":"{}","qos":1,"messageId":3,"properties":{
            "payloadFormatIndicator":true,"messageExpiryInterval":10,"topicAlias":2,"responseTopic":"r",
            "correlationData":"c","userProperties":{"k":"v"},"subscriptionIdentifier":7,"contentType":"j"}})",
         [](TvynWSMQTTMessage& m) {
             const auto& p = m.PUBLISH.PUBLISHProperties;
             EXPECT_EQ(m.PUBLISH.Text, "{}");
             EXPECT_EQ(m.PUBLISH.PacketIdentifier, 3);
             EXPECT_EQ(p.PayloadFormat, mqpfUTF8);
             EXPECT_EQ(p.MessageExpiryInterval, 10u);
             EXPECT_EQ(p.TopicAlias, 2u);
             EXPECT_EQ(p.ResponseTopic, "r");
             EXPECT_EQ(p.CorrelationData, "c");
             EXPECT_EQ(p.UserProperties.Text(), "k=v\r\n");
             EXPECT_EQ(p.SubscriptionIdentifier, 7u);
             EXPECT_EQ(p.ContentType, "j");
         }},
        {"pubrec_v4", mqtt311, R"({"cmd":"pubrec","messageId":21})",
         [](TvynWSMQTTMessage& m) { EXPECT_EQ(m.PUBREC.PacketIdentifier, 21); }},
        {"pubrel_v4", mqtt311, R"({"cmd":"pubrel","messageId":22})",
         [](TvynWSMQTTMessage& m) { EXPECT_EQ(m.PUBREL.PacketIdentifier, 22); }},
        {"pubcomp_v4", mqtt311, R"({"cmd":"pubcomp","messageId":23})",
         [](TvynWSMQTTMessage& m) { EXPECT_EQ(m.PUBCOMP.PacketIdentifier, 23); }},
        {"puback_v5", mqtt5,
         R"({"cmd":"puback","messageId":5,"reasonCode":16,"properties":{"reasonString":"x"}})",
         [](TvynWSMQTTMessage& m) {
             EXPECT_EQ(m.PUBACK.PacketIdentifier, 5);
             EXPECT_EQ(m.PUBACK.ReasonName, "No matching subscribers");
             EXPECT_EQ(m.PUBACK.PUBACKProperties.ReasonString, "x");
         }},
        {"suback_v4", mqtt311, R"({"cmd":"suback","messageId":6,"granted":[0,1,128]})",
         [](TvynWSMQTTMessage& m) {
             ASSERT_EQ(m.SUBACK.Codes.Count(), 3u);
             EXPECT_EQ(m.SUBACK.PacketIdentifier, 6);
             EXPECT_EQ(m.SUBACK.Codes.Item(2).ReasonName, "Unspecified error");
         }},
        {"suback_v5", mqtt5,
         R"({"cmd":"suback","messageId":7,"granted":[1,143],"properties":{"reasonString":"no"}})",
         [](TvynWSMQTTMessage& m) {
             ASSERT_EQ(m.SUBACK.Codes.Count(), 2u);
             EXPECT_EQ(m.SUBACK.Codes.Item(0).ReasonName, "Granted QoS 1");
             EXPECT_EQ(m.SUBACK.Codes.Item(1).ReasonName, "Topic Filter invalid");
             EXPECT_EQ(m.SUBACK.SUBACKProperties.ReasonString, "no");
         }},
        {"unsuback_v4", mqtt311, R"({"cmd":"unsuback","messageId":8})",
         [](TvynWSMQTTMessage& m) { EXPECT_EQ(m.UNSUBACK.PacketIdentifier, 8); }},
        {"unsuback_v5", mqtt5, R"({"cmd":"unsuback","messageId":9,"granted":[0,17]})",
         [](TvynWSMQTTMessage& m) {
             ASSERT_EQ(m.UNSUBACK.Codes.Count(), 2u);
             EXPECT_EQ(m.UNSUBACK.Codes.Item(1).ReasonName, "No subscription existed");
         }},
        {"pingresp", mqtt311, R"({"cmd":"pingresp"})",
         [](TvynWSMQTTMessage& m) { EXPECT_EQ(m.FixedHeader.ControlPacket, mtcpPINGRESP); }},
        {"disconnect_v5", mqtt5,
         R"({"cmd":"disconnect","reasonCode":156,"properties":{"serverReference":"s2","sessionExpiryInterval":5,
            "reasonString":"move"}})",
         [](TvynWSMQTTMessage& m) {
             EXPECT_EQ(m.DISCONNECT.ReasonName, "Use another server");
             EXPECT_EQ(m.DISCONNECT.DISCONNECTProperties.ServerReference, "s2");
             EXPECT_EQ(m.DISCONNECT.DISCONNECTProperties.SessionExpiryInterval, 5u);
             EXPECT_EQ(m.DISCONNECT.DISCONNECTProperties.ReasonString, "move");
         }},
        {"auth_v5", mqtt5,
         R"({"cmd":"auth","reasonCode":24,"properties":{"authenticationMethod":"M","authenticationData":"D"}})",
         [](TvynWSMQTTMessage& m) {
             EXPECT_EQ(m.AUTH.ReasonName, "Continue authentication");
             EXPECT_EQ(m.AUTH.AUTHProperties.AuthenticationMethod, "M");
             EXPECT_EQ(m.AUTH.AUTHProperties.AuthenticationData, "D");
         }},
    };
}

TEST(MQTTCrossCheck, WeReadPeerPackets) {
    const auto cases = TheirsCases();
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        std::string json = c.json;
        // The raw strings span several lines for reading, but each request must be one line, so
        // newlines are removed before sending.
        std::erase(json, '\n');
        requests.push_back(std::string("gen ") + (c.version == mqtt5 ? "5" : "4") + " " + json);
    }
    const auto answers = AskPeer(requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].name) + ": " + answers[i]);
        // An answer starting with "error" means the peer could not generate the packet. That stops
        // this case before any decoding.
        ASSERT_EQ(answers[i].rfind("error", 0), std::string::npos);
        TvynWSMQTTMessage m;
        m.MQTTVersion = cases[i].version;
        // Through the TCP re-framing, a byte at a time, as the harshest reader path.
        const TBytes bytes = HexToBytes(answers[i]);
        int decoded = 0;
        // Each byte is fed as its own stream. The test requires that the values ReadTCP returns
        // over all bytes add up to exactly 1, so only one packet is completed in total.
        for (std::uint8_t b : bytes) {
            TvynMemoryStream s = StreamOf({b});
            decoded += m.ReadTCP(s);
        }
        EXPECT_EQ(decoded, 1);
        // The check runs on the message object the bytes were fed to, which then holds the decoded
        // packet.
        cases[i].check(m);
    }
}

}  // namespace
}  // namespace vyn
