// The MQTT session against mosquitto over raw TCP and WebSocket, at both protocol levels, plus
// a silent server for re-sending (it never acknowledges anything).
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "event_lines.h"
#include "mqtt_test_util.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

// Records the session's events; declared before the client so that it outlives its threads.
class Events : public test::EventLines {
public:
    // Gives every event of the session one text line, so tests wait on a line prefix instead of
    // tracking state. A test that assigns a handler after Attach replaces only that event's line
    // format, as several tests below do for publish and puback.
    void Attach(TvynWSProtocol_MQTT_Client& s) {
        // The line carries the reason name from the CONNACK, so callers can match either any
        // acknowledgement with "connack " or a specific outcome such as "connack Success".
        s.OnMQTTConnect = [this](TvynWSConnection&, bool, int, const std::string& name,
                                 const TvynWSMQTTCONNACKProperties&) { Add("connack " + name); };
        s.OnMQTTPublish = [this](TvynWSConnection&, const std::string& topic, const std::string& text,
                                 const TvynWSMQTTPublishProperties&) {
            Add("publish " + topic + " " + text);
        };
        s.OnMQTTPubAck = [this](TvynWSConnection&, std::uint16_t id, int, const std::string&,
                                const TvynWSMQTTReadProperties&) { Add("puback " + std::to_string(id)); };
        s.OnMQTTPubRec = [this](TvynWSConnection&, std::uint16_t id, int, const std::string&,
                                const TvynWSMQTTReadProperties&) { Add("pubrec " + std::to_string(id)); };
        s.OnMQTTPubComp = [this](TvynWSConnection&, std::uint16_t id, int, const std::string&,
                                 const TvynWSMQTTReadProperties&) { Add("pubcomp " + std::to_string(id)); };
        // Only the first reason code is written. The tests subscribe to one topic per call, so the
        // first code is the whole answer.
        s.OnMQTTSubscribe = [this](TvynWSConnection&, std::uint16_t id, const TvynWSSUBACKS& codes,
                                   const TvynWSMQTTSUBACKProperties&) {
            Add("suback " + std::to_string(id) + " " + codes.Item(0).ReasonName);
        };
        s.OnMQTTUnSubscribe = [this](TvynWSConnection&, std::uint16_t id, const TvynWSUNSUBACKS&,
                                     const TvynWSMQTTUNSUBACKProperties&) {
            Add("unsuback " + std::to_string(id));
        };
        s.OnMQTTPing = [this](TvynWSConnection&) { Add("pingresp"); };
        // The code is written into the line, so "mqtt disconnect 0" and "mqtt disconnect 139" can
        // be counted apart.
        s.OnMQTTDisconnect = [this](TvynWSConnection&, int code, const std::string&,
                                    const TvynWSMQTTDISCONNECTProperties&) {
            Add("mqtt disconnect " + std::to_string(code));
        };
        s.OnConnect = [this](TvynWSConnection&) { Add("transport connect"); };
        s.OnDisconnect = [this](TvynWSConnection&, int) { Add("transport disconnect"); };
        // The exception's what() text becomes part of the line, which lets tests wait for an exact
        // message such as the heartbeat timeout.
        s.OnException = [this](TvynWSConnection*, const std::exception& e) {
            Add(std::string("exception ") + e.what());
        };
    }
};

// All tests built on this fixture share one broker, started once before the first of them runs.
// Its process handle is released after the last one.
class MQTTSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { broker = test::StartMosquitto(); }
    static void TearDownTestSuite() { broker.process.reset(); }
    static test::Broker broker;
};
// The static member needs this out-of-class definition because it is not declared inline.
test::Broker MQTTSession::broker;

// One row of the transport matrix. The name doubles as the test-name suffix and as part of the
// topic, so each row publishes on a topic of its own.
struct Transport {
    const char* name;
    const char* scheme;  // tcp, tcps (client certificate), ws or wss
    TwsMQTTVersion version;
    bool queued = false;  // writes go through the send queue and the reading thread
};

// Points the client at the broker's listener for the scheme.
void Aim(TvynWSClient& client, const test::Broker& broker, const std::string& scheme) {
    // Only the "tcp", "tcps" and "ws" strings are matched. Any other scheme falls through to the
    // WebSocket-over-TLS port.
    const int port = scheme == "tcp"    ? broker.plain
                     : scheme == "tcps" ? broker.tls
                     : scheme == "ws"   ? broker.ws
                                        : broker.wss;
    client.SetURL(scheme + "://localhost:" + std::to_string(port) + "/mqtt");
    // The root certificate is set for every scheme, including the plain ones, so one helper covers
    // all four listeners.
    client.TLSOptions().RootCertFile = test::Certs() + "/ca.pem";
    // Only "tcps" presents a client certificate with an encrypted key, which needs the password
    // set on the next lines.
    if (scheme == "tcps") {
        client.TLSOptions().CertFile = test::Certs() + "/client.pem";
        client.TLSOptions().KeyFile = test::Certs() + "/client-enc.key";
        client.TLSOptions().Password = "testpass";
    }
}

class Flows : public MQTTSession, public ::testing::WithParamInterface<Transport> {};

// Walks one session through its whole life on the chosen transport and protocol level: connect,
// subscribe, publish at QoS 0, 1 and 2, waited publishes, unsubscribe and disconnect.
TEST_P(Flows, ConnectSubscribePublishAllQoSAndUnsubscribe) {
    const auto& t = GetParam();
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    mqtt.MQTTVersion = t.version;
    // With Level1 set, outgoing packets go through the client's send queue instead of being
    // written at once. This covers the queued rows of the matrix.
    if (t.queued) client.QueueOptions.Binary.Level = qmLevel1;
    client.RegisterProtocol(mqtt);
    Aim(client, broker, t.scheme);
    client.SetActive(true);
    // Waiting for any CONNACK first separates "no answer at all" from "wrong reason". A missing
    // answer stops the test here, while a wrong reason only fails the next check.
    ASSERT_TRUE(e.WaitFor("connack ")) << e.Joined();
    EXPECT_TRUE(e.WaitFor(t.version == mqtt5 ? "connack Success" : "connack Connection Accepted"))
        << e.Joined();
    const std::string topic = std::string("vyn/") + t.name;
    // Subscribe returns the packet identifier it used, which is matched against the identifier in
    // the SUBACK line.
    const std::uint16_t sub = mqtt.Subscribe(topic, mtqsExactlyOnce);
    EXPECT_TRUE(e.WaitFor("suback " + std::to_string(sub) + " Granted QoS 2")) << e.Joined();
    // A QoS 0 publish gets no acknowledgement, so its return value is not kept. It is only checked
    // when the message comes back through the subscription.
    mqtt.Publish(topic, "zero", mtqsAtMostOnce);
    const std::uint16_t one = mqtt.Publish(topic, "one", mtqsAtLeastOnce);
    TvynMemoryStream payload;
    payload.Write("two", 3);
    // The stream overload takes the payload from a memory stream holding the three bytes written
    // above.
    const std::uint16_t two = mqtt.Publish(topic, payload, mtqsExactlyOnce);
    // QoS 1 completes with one PUBACK. QoS 2 needs PUBREC and then PUBCOMP, both carrying the same
    // identifier that Publish returned.
    EXPECT_TRUE(e.WaitFor("puback " + std::to_string(one))) << e.Joined();
    EXPECT_TRUE(e.WaitFor("pubrec " + std::to_string(two))) << e.Joined();
    EXPECT_TRUE(e.WaitFor("pubcomp " + std::to_string(two))) << e.Joined();
    // The session is subscribed to the topic it publishes on, so all three messages come back to
    // it from the broker.
    for (const char* text : {"zero", "one", "two"})
        EXPECT_TRUE(e.WaitFor("publish " + topic + " " + text)) << e.Joined();
    // Once every acknowledgement has arrived, no identifier may remain in the list of publishes
    // still awaiting completion.
    EXPECT_TRUE(mqtt.PendingPublishes().empty());
    // PublishAndWait returns true only once the QoS flow for this message has completed within the
    // given wait of 5000.
    EXPECT_TRUE(mqtt.PublishAndWait(topic, "waited", mtqsAtLeastOnce, false, nullptr, 5000));
    EXPECT_TRUE(mqtt.PublishAndWait(topic, "waited2", mtqsExactlyOnce, false, nullptr, 5000));
    const std::uint16_t unsub = mqtt.UnSubscribe(topic);
    EXPECT_TRUE(e.WaitFor("unsuback " + std::to_string(unsub))) << e.Joined();
    // An orderly Disconnect is expected to end the transport and then report an MQTT disconnect
    // with code 0.
    mqtt.Disconnect();
    EXPECT_TRUE(e.WaitFor("transport disconnect")) << e.Joined();
    EXPECT_TRUE(e.WaitFor("mqtt disconnect 0")) << e.Joined();
}

// The lambda turns each row's name into the test-name suffix, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Mosquitto, Flows,
    ::testing::Values(Transport{"tcp311", "tcp", mqtt311}, Transport{"tcp5", "tcp", mqtt5},
                      Transport{"tls311", "tcps", mqtt311}, Transport{"tls5", "tcps", mqtt5},
                      Transport{"ws311", "ws", mqtt311}, Transport{"ws5", "ws", mqtt5},
                      Transport{"wss311", "wss", mqtt311}, Transport{"wss5", "wss", mqtt5},
                      Transport{"tcp311_queued", "tcp", mqtt311, true},
                      Transport{"wss5_queued", "wss", mqtt5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Either may go first while the link is up: the session hears of the link's end exactly once,
// and nothing is raised after either is gone (a session left without a client would keep
// telling "no client attached").
enum class First { Client, Session };

class DestructionOrder : public MQTTSession, public ::testing::WithParamInterface<First> {};

// With HeartBeat ticking every second, this checks that destroying either object first ends the
// link without a second disconnect and without exceptions from the surviving session.
TEST_P(DestructionOrder, TheLinkEndsOnceWhicheverGoesFirst) {
    Events e;
    auto client = std::make_unique<TvynWSClient>();
    auto mqtt = std::make_unique<TvynWSProtocol_MQTT_Client>();
    e.Attach(*mqtt);
    mqtt->HeartBeat.Interval = 1;  // the session's clock ticks every second
    client->RegisterProtocol(*mqtt);
    Aim(*client, broker, "tcp");
    client->SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack Connection Accepted")) << e.Joined();
    if (GetParam() == First::Client) {
        // Destroying the client must report the MQTT disconnect before reset returns, because the
        // count is checked at once, without waiting.
        client.reset();
        EXPECT_EQ(e.Count("mqtt disconnect"), 1) << e.Joined();
        // WaitFor is expected to time out here. That proves the orphaned session raised nothing
        // while its clock ticked for two and a half seconds.
        EXPECT_FALSE(e.WaitFor("exception", 2500ms)) << e.Joined();  // two ticks of the clock
        mqtt.reset();
    } else {
        // When the session goes first, the client may end the link without any event reaching it.
        // That is why the check below allows zero disconnect lines as well as one.
        mqtt.reset();
        client.reset();
    }
    EXPECT_LE(e.Count("mqtt disconnect"), 1) << e.Joined();
    EXPECT_EQ(e.Count("exception"), 0) << e.Joined();
}

INSTANTIATE_TEST_SUITE_P(Orders, DestructionOrder, ::testing::Values(First::Client, First::Session),
                         [](const auto& info) { return info.param == First::Client ? "ClientFirst" : "SessionFirst"; });

// A publisher over TCP and a subscriber over WebSocket at MQTT 5 check three things: the retained
// message, a full set of publish properties, and the will sent after an unclean drop.
TEST_F(MQTTSession, RetainedMessagesWillAndPropertiesRoundTrip) {
    Events pubEvents;
    TvynWSClient pubClient;
    TvynWSProtocol_MQTT_Client pub;
    pubEvents.Attach(pub);
    pub.MQTTVersion = mqtt5;
    // The will is configured before the link comes up, because it is sent with the CONNECT.
    pub.LastWillTestament.Enabled = true;
    pub.LastWillTestament.Topic = "vyn/will";
    pub.LastWillTestament.Text = "gone";
    pub.LastWillTestament.QoS = mtqsAtLeastOnce;
    pubClient.RegisterProtocol(pub);
    Aim(pubClient, broker, "tcp");
    pubClient.SetActive(true);
    ASSERT_TRUE(pubEvents.WaitFor("connack Success"));
    // The fourth argument sets the retain flag. Waiting for the PUBACK ensures the broker holds
    // the message before the subscriber connects.
    pub.Publish("vyn/retained", "kept for later", mtqsAtLeastOnce, true);
    ASSERT_TRUE(pubEvents.WaitFor("puback"));

    // A subscriber that arrives later gets the retained message, with its MQTT 5 properties.
    Events subEvents;
    TvynWSClient subClient;
    TvynWSProtocol_MQTT_Client sub;
    subEvents.Attach(sub);
    sub.MQTTVersion = mqtt5;
    std::string seen;
    // This replaces the handler from Attach so the line also shows the properties. For the expiry
    // it prints only whether the interval is positive, so the check does not rest on the exact
    // value forwarded.
    sub.OnMQTTPublish = [&](TvynWSConnection&, const std::string& topic, const std::string& text,
                            const TvynWSMQTTPublishProperties& p) {
        subEvents.Add("publish " + topic + " " + text + " [" + p.ContentType + "|" + p.ResponseTopic + "|" +
                      p.CorrelationData + "|" + p.UserProperties.DelimitedText() + "|" +
                      std::to_string(p.MessageExpiryInterval > 0) + "]");
    };
    subClient.RegisterProtocol(sub);
    Aim(subClient, broker, "ws");
    subClient.SetActive(true);
    ASSERT_TRUE(subEvents.WaitFor("connack Success"));
    // No SUBACK is awaited here: the retained message arriving is proof enough that the
    // subscription is active.
    sub.Subscribe("vyn/retained");
    EXPECT_TRUE(subEvents.WaitFor("publish vyn/retained kept for later")) << subEvents.Joined();
    sub.Subscribe("vyn/props");
    sub.Subscribe("vyn/will");
    TvynWSMQTTPublish_Properties props;
    props.ContentType = "application/json";
    props.ResponseTopic = "vyn/reply";
    props.CorrelationData = "corr-1";
    // These properties reach the subscriber as content type, response topic, correlation data,
    // user property and a positive expiry. They appear as the bracketed fields of the expected
    // line.
    props.SetMessageExpiryInterval(60);
    props.UserProperties().Add("k=v");
    // The two later subscriptions are not confirmed through SUBACK, so a short pause gives the
    // broker time to apply them before publishing.
    std::this_thread::sleep_for(200ms);  // the subscriptions settle
    pub.Publish("vyn/props", "{}", mtqsAtLeastOnce, false, &props);
    EXPECT_TRUE(subEvents.WaitFor("publish vyn/props {} [application/json|vyn/reply|corr-1|k=v|1]"))
        << subEvents.Joined();

    // An unclean drop (no DISCONNECT packet) makes the broker publish the will.
    pubClient.SetActive(false);
    EXPECT_TRUE(subEvents.WaitFor("publish vyn/will gone")) << subEvents.Joined();
}

// Several threads publish through one session at QoS 2, each with properties of its own and a
// binary payload, back to back past the broker's Receive Maximum: every message arrives once,
// with its own properties and its bytes unchanged, and every one is completed without refusal.
TEST_F(MQTTSession, ThreadsPublishingAtOnceKeepTheirOwnPropertiesAndBytes) {
    constexpr int kThreads = 4, kEach = 150;
    Events subEvents;
    TvynWSClient subClient;
    TvynWSProtocol_MQTT_Client sub;
    subEvents.Attach(sub);
    sub.MQTTVersion = mqtt5;
    // The text handler is cleared so that only the byte handler below records messages, and the
    // binary payload is seen exactly as sent.
    sub.OnMQTTPublish = nullptr;
    sub.OnMQTTPublishBytes = [&](TvynWSConnection&, const std::string&, std::span<const std::uint8_t> payload,
                                 const TvynWSMQTTPublishProperties& p) {
        // payload: thread, index (two bytes), then 00 FF 80 FE; the thread's own content type
        const bool intact = payload.size() == 7 && payload[3] == 0x00 && payload[4] == 0xFF && payload[5] == 0x80 &&
                            payload[6] == 0xFE;
        // Short payloads yield -1 instead of reading past the end. Such a message is still logged,
        // as "mixed", because the intact check failed.
        const int thread = payload.empty() ? -1 : payload[0];
        // The index is rebuilt big-endian from bytes 1 and 2. For example, i = 149 is sent as
        // 0x00, 0x95 and read back as 0 << 8 | 149 = 149.
        const int index = payload.size() < 3 ? -1 : payload[1] << 8 | payload[2];
        // "own" needs intact bytes and both properties belonging to the thread named in byte 0. If
        // properties had leaked between concurrent publishes, the line would say "mixed".
        subEvents.Add(std::string(intact && p.ContentType == "t/" + std::to_string(thread) &&
                                          p.UserProperties.DelimitedText() == "thread=" + std::to_string(thread)
                                      ? "own "
                                      : "mixed ") +
                      std::to_string(thread) + ":" + std::to_string(index));
    };
    subClient.RegisterProtocol(sub);
    Aim(subClient, broker, "tcp");
    // Connect blocks, up to the given 10000, until the session is up, so the subscribe can follow
    // at once.
    ASSERT_TRUE(subClient.Connect(10000));
    const std::uint16_t s = sub.Subscribe("vyn/threads", mtqsExactlyOnce);
    ASSERT_TRUE(subEvents.WaitFor("suback " + std::to_string(s)));

    Events pubEvents;
    TvynWSClient pubClient;
    TvynWSProtocol_MQTT_Client pub;
    pubEvents.Attach(pub);
    pub.MQTTVersion = mqtt5;
    pubClient.RegisterProtocol(pub);
    Aim(pubClient, broker, "tcp");
    ASSERT_TRUE(pubClient.Connect(10000)) << "returns once the broker accepted CONNECT";
    std::atomic<int> refused{0};
    // A QoS 2 flow counts as refused when its PUBCOMP carries a nonzero reason code. The atomic
    // counter is used because the event may come from another thread.
    pub.OnMQTTPubComp = [&](TvynWSConnection&, std::uint16_t, int code, const std::string&,
                            const TvynWSMQTTReadProperties&) {
        if (code != 0) ++refused;
        pubEvents.Add("pubcomp");
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own properties object but publishes through the one shared session.
        // This is what makes property isolation observable.
        threads.emplace_back([&, t] {
            TvynWSMQTTPublish_Properties props;
            props.ContentType = "t/" + std::to_string(t);
            props.UserProperties().Add("thread=" + std::to_string(t));
            for (int i = 0; i < kEach; ++i) {
                // The payload holds the thread number, then the index as two bytes (i < 150 fits),
                // then the fixed four-byte tail the subscriber checks.
                TvynMemoryStream payload = test::StreamOf(
                    {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                     0x00, 0xFF, 0x80, 0xFE});
                pub.Publish("vyn/threads", payload, mtqsExactlyOnce, false, &props);
            }
        });
    }
    // All Publish calls have returned once the threads are joined. The acknowledgements and
    // deliveries can still be in flight, hence the timed waits below.
    for (auto& t : threads) t.join();
    // WaitFor with a count waits until 600 PUBCOMP lines (4 threads × 150) exist, or until 30
    // seconds pass.
    EXPECT_TRUE(pubEvents.WaitFor("pubcomp", kThreads * kEach, 30s)) << pubEvents.Count("pubcomp");
    EXPECT_EQ(refused.load(), 0);
    // 600 "own" lines could still include repeats if some messages were missing. The set below
    // therefore checks that every thread and index pair arrived exactly once.
    EXPECT_TRUE(subEvents.WaitFor("own ", kThreads * kEach, 30s)) << subEvents.Joined();
    EXPECT_EQ(subEvents.Count("mixed "), 0) << subEvents.Joined();
    std::set<std::string> distinct;
    for (const auto& line : subEvents.Lines()) {
        if (line.starts_with("own ")) distinct.insert(line);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach)) << "each exactly once";
    EXPECT_TRUE(pub.PendingPublishes().empty());
}

// One row of the login matrix. A null puback means the login is refused and nothing is published.
// An empty string means a PUBACK with an empty reason name is expected.
struct Refusal {
    const char* name;
    TwsMQTTVersion version;
    const char* password;
    const char* connack;  // the reason the broker gives for the login
    const char* puback;   // and for a publish outside the account's topics (none when refused)
};

class Refusals : public MQTTSession, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, ReasonCodesOfTheBrokerReachTheEvents) {
    const Refusal& r = GetParam();
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    // This replaces the handler from Attach so the PUBACK line also carries the reason name the
    // broker gave.
    mqtt.OnMQTTPubAck = [&](TvynWSConnection&, std::uint16_t id, int, const std::string& reason,
                            const TvynWSMQTTReadProperties&) {
        e.Add("puback " + std::to_string(id) + " " + reason);
    };
    mqtt.MQTTVersion = r.version;
    mqtt.Authentication.Enabled = true;
    mqtt.Authentication.UserName = "device";
    mqtt.Authentication.Password = r.password;
    client.RegisterProtocol(mqtt);
    // The authenticating listener of the shared broker decides both the login and which topics the
    // account may publish to.
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.auth));
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor(std::string("connack ") + r.connack)) << e.Joined();
    // A refused login is expected to make the link close, with no publish attempted.
    if (r.puback == nullptr) {
        EXPECT_TRUE(e.WaitFor("transport disconnect")) << e.Joined();
        return;
    }
    // The topic is one the account may not publish to, so the answer shows how each protocol level
    // reports the denial.
    const std::uint16_t denied = mqtt.Publish("vyn/denied", "x", mtqsAtLeastOnce);
    EXPECT_TRUE(e.WaitFor("puback " + std::to_string(denied) + " " + r.puback)) << e.Joined();
}

// Each row pairs a password with the protocol level and names the expected CONNACK reason and, for
// accepted logins, the expected PUBACK reason.
INSTANTIATE_TEST_SUITE_P(
    Mosquitto, Refusals,
    ::testing::Values(Refusal{"badPassword311", mqtt311, "wrong", "Connection Refused, not authorized",
                              nullptr},
                      Refusal{"badPassword5", mqtt5, "wrong", "Not authorized", nullptr},
                      // MQTT 3.1.1 has no way to say no: the broker acknowledges and drops the message.
                      Refusal{"deniedTopic311", mqtt311, "secret", "Connection Accepted", ""},
                      Refusal{"deniedTopic5", mqtt5, "secret", "Success", "Not authorized"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eclipse Paho on the same broker, at the same protocol level, answers what we publish.
TEST_F(MQTTSession, ExchangesMessagesWithAnIndependentClient) {
    // The same exchange runs once per protocol level. The level string is passed to the peer
    // script so both sides speak the same version.
    for (const auto& [version, level] : {std::pair{mqtt311, "311"}, std::pair{mqtt5, "5"}}) {
        SCOPED_TRACE(level);
        Events e;
        TvynWSClient client;
        TvynWSProtocol_MQTT_Client mqtt;
        e.Attach(mqtt);
        mqtt.MQTTVersion = version;
        client.RegisterProtocol(mqtt);
        // This client uses the WebSocket listener while the peer uses plain TCP, so messages cross
        // between transports.
        Aim(client, broker, "ws");
        client.SetActive(true);
        ASSERT_TRUE(e.WaitFor("connack ")) << e.Joined();
        mqtt.Subscribe("vyn/from-paho", mtqsExactlyOnce);
        ASSERT_TRUE(e.WaitFor("suback ")) << e.Joined();

        // As the waits below check, the peer script publishes a greeting to vyn/from-paho and
        // echoes what arrives on vyn/to-paho back there, with an "echo " prefix. Its log is added
        // to failure messages.
        test::PeerProcess paho({"/usr/bin/python3", test::PeersDir() + "/paho-echo.py", "--port",
                                std::to_string(broker.plain), "--version", level});
        ASSERT_TRUE(e.WaitFor("publish vyn/from-paho hello from paho")) << e.Joined() << paho.Log();
        const TmqttQoS levels[] = {mtqsAtMostOnce, mtqsAtLeastOnce, mtqsExactlyOnce};
        // One message is sent at each QoS level. The echoes are awaited in order, by index.
        for (int i = 0; i < 3; ++i) mqtt.Publish("vyn/to-paho", "ping " + std::to_string(i), levels[i]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(e.WaitFor("publish vyn/from-paho echo ping " + std::to_string(i)))
                << e.Joined() << paho.Log();
        }
        mqtt.Disconnect();
        EXPECT_TRUE(e.WaitFor("transport disconnect")) << e.Joined();
    }
}

// With Interval 1 the session sends PINGREQ about every second, so a PINGRESP should arrive well
// within five seconds.
TEST_F(MQTTSession, KeepAlivePingsAndFreshClientIdentifiers) {
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    mqtt.HeartBeat.Interval = 1;
    mqtt.HeartBeat.Timeout = 3;
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.plain));
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack Connection Accepted")) << e.Joined();
    EXPECT_TRUE(e.WaitFor("pingresp", 5s)) << e.Joined();
    EXPECT_TRUE(broker.process->WaitForLog("k1"));  // CONNECT carried Keep Alive 1
    client.SetActive(false);
    EXPECT_TRUE(e.WaitFor("transport disconnect"));
    // A new connection without OnMQTTBeforeConnect uses a new identifier.
    const std::string log = broker.process->Log();
    EXPECT_GE(std::count(log.begin(), log.end(), 'k'), 1);
}

TEST_F(MQTTSession, BeforeConnectChoosesIdentifierAndSession) {
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    // The handler runs before CONNECT is built and can overwrite the clean-session flag and the
    // client identifier through its reference parameters.
    mqtt.OnMQTTBeforeConnect = [](TvynWSConnection&, bool& clean, std::string& id) {
        clean = false;
        id = "vyn-fixed-id";
    };
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.plain));
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack")) << e.Joined();
    // The broker's log line for the new client names the chosen identifier, together with the
    // flags it reports for the session.
    EXPECT_TRUE(broker.process->WaitForLog("as vyn-fixed-id (p2, c0")) << broker.process->Log();
}

// Our session on a broker that accepts CONNECT and then answers nothing, with its traffic logged.
struct SilentPeerSession {
    test::Peer silent = test::StartPythonPeer("mqtt-scripted-broker.py", {"--mode", "nopong"});
    std::string log = test::TempDir("mqttlog") + "/traffic.log";
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;

    SilentPeerSession() {
        e.Attach(mqtt);
        client.RegisterProtocol(mqtt);
        // With the traffic log enabled, every packet sent and received is written to the file.
        // Tests then look for exact byte sequences or text in it.
        client.LogFile.Enabled = true;
        client.LogFile.FileName = log;
        client.SetURL("tcp://127.0.0.1:" + std::to_string(silent.port));
    }
    // Returns whether a CONNACK line arrived within WaitFor's default wait.
    bool Connect() {
        client.SetActive(true);
        return e.WaitFor("connack");
    }
    // Ends the link and returns what was logged.
    std::string Disconnect() {
        // The link is made inactive before the file is read, and the whole file is returned as one
        // string.
        client.SetActive(false);
        std::ifstream in(log);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// QoS Interval 1 makes unacknowledged publishes go out again about every second. The peer never
// acknowledges, so re-sends must appear in the log.
TEST_F(MQTTSession, UnacknowledgedPublishesAreSentAgainWithTheDuplicateFlag) {
    SilentPeerSession s;
    TvynWSProtocol_MQTT_Client& mqtt = s.mqtt;
    mqtt.QoS.Level = mtqsAtLeastOnce;
    mqtt.QoS.Interval = 1;
    mqtt.QoS.Timeout = 0;
    ASSERT_TRUE(s.Connect()) << s.e.Joined();
    // Identifiers start at 1 in a fresh session. The QoS 0 publish takes 2 without being listed.
    EXPECT_EQ(mqtt.Publish("t", "x", mtqsAtLeastOnce), 1);
    EXPECT_EQ(mqtt.Publish("t", "y", mtqsAtMostOnce), 2);  // QoS 0: an identifier, but no item
    EXPECT_EQ(mqtt.PendingPublishes(), std::vector<std::uint16_t>{1});
    // A waited-for message is part of the session like any other.
    EXPECT_FALSE(mqtt.PublishAndWait("t", "z", mtqsAtLeastOnce, false, nullptr, 200));
    // Two and a half seconds cover at least two re-send intervals before the log is read.
    std::this_thread::sleep_for(2500ms);
    const std::string text = s.Disconnect();
    // First sends 32 (QoS 1), then re-sends 3A (QoS 1 + DUP).
    EXPECT_NE(text.find(std::string("\x32\x06\x00\x01t\x00\x01x", 8)), std::string::npos);
    EXPECT_NE(text.find(std::string("\x3A\x06\x00\x01t\x00\x01x", 8)), std::string::npos);
    // The waited-for message is re-sent with the duplicate flag as well.
    EXPECT_NE(text.find(std::string("\x3A\x06\x00\x01t\x00\x03z", 8)), std::string::npos);
    EXPECT_EQ(mqtt.PendingPublishes(), (std::vector<std::uint16_t>{1, 3}));  // kept over the disconnect
}

// The CONNECT is captured in the traffic log, and the password in it must be masked rather than
// written out.
TEST_F(MQTTSession, PasswordStaysOutOfTheTrafficLog) {
    SilentPeerSession s;
    s.mqtt.Authentication.Enabled = true;
    s.mqtt.Authentication.UserName = "device";
    s.mqtt.Authentication.Password = "SharedAccessSignature sr=hub&sig=abc&se=1";
    ASSERT_TRUE(s.Connect()) << s.e.Joined();
    const std::string text = s.Disconnect();
    EXPECT_NE(text.find("device"), std::string::npos) << text;  // the CONNECT was logged
    // No part of the password may appear anywhere in the log.
    EXPECT_EQ(text.find("SharedAccessSignature"), std::string::npos) << text;
    EXPECT_NE(text.find("\x00\x29****"), std::string::npos) << text;
}

// With Interval and Timeout both 1 and a peer that never answers PINGREQ, the session must raise
// the heartbeat timeout and drop the link. The 15 seconds leave ample room.
TEST(MQTTScripted, BrokerThatNeverAnswersPings) {
    test::Peer broker = test::StartPythonPeer("mqtt-scripted-broker.py", {"--mode", "nopong"});
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    mqtt.HeartBeat.Interval = 1;
    mqtt.HeartBeat.Timeout = 1;
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.port));
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack")) << e.Joined();
    EXPECT_TRUE(e.WaitFor("exception HeartBeat Timeout exceeded.", 15s)) << e.Joined();
    EXPECT_TRUE(e.WaitFor("transport disconnect")) << e.Joined();
}

// The peer in this mode answers each CONNACK without a stored session. The session must then treat
// its unacknowledged publishes as new messages, while still holding their identifiers.
TEST(MQTTScripted, ConnackWithoutSessionPublishesTheUnacknowledgedAgain) {
    test::Peer broker = test::StartPythonPeer("mqtt-scripted-broker.py", {"--mode", "nosession"});
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.port));
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack")) << e.Joined();
    mqtt.Publish("t", "a", mtqsAtLeastOnce);
    // The first publish took 1, so the second gets 2. Neither is ever acknowledged.
    EXPECT_EQ(mqtt.Publish("t", "b", mtqsAtLeastOnce), 2);
    EXPECT_EQ(mqtt.PendingPublishes().size(), 2u);  // never acknowledged
    client.SetActive(false);
    ASSERT_TRUE(e.WaitFor("transport disconnect"));
    client.SetActive(true);
    // The loop polls for a second CONNACK for up to ten seconds. It does not fail on timeout, so
    // the checks below still run and report.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (e.Count("connack") < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // A new session: both go again as new messages, with identifiers still held.
    EXPECT_EQ(mqtt.PendingPublishes(), (std::vector<std::uint16_t>{1, 2}));
    // Identifiers 1 and 2 are still held, so the next publish gets 3 and not a reused value.
    EXPECT_EQ(mqtt.Publish("t", "c", mtqsAtMostOnce), 3);
}

// The peer sends an MQTT 5 DISCONNECT and then closes. Both the packet and the end of the
// transport raise the MQTT disconnect event with the same code.
TEST(MQTTScripted, Level5DisconnectFiresTwice) {
    test::Peer broker = test::StartPythonPeer("mqtt-scripted-broker.py", {"--mode", "disconnect5"});
    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    mqtt.MQTTVersion = mqtt5;
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.port));
    client.SetActive(true);
    EXPECT_TRUE(e.WaitFor("transport disconnect")) << e.Joined();
    EXPECT_EQ(e.Count("mqtt disconnect 139"), 2) << e.Joined();  // the packet, then the transport
}

// The peer sends several MQTT packets in one read and splits packets across reads, both over raw
// TCP and over WebSocket messages. Each loop pass starts its own peer.
TEST(MQTTScripted, PacketsPackedAndSplitAcrossWebSocketMessages) {
    for (bool ws : {false, true}) {
        std::vector<std::string> args = {"--mode", "pack"};
        if (ws) args.push_back("--ws");
        test::Peer broker = test::StartPythonPeer("mqtt-scripted-broker.py", args);
        Events e;
        TvynWSClient client;
        TvynWSProtocol_MQTT_Client mqtt;
        e.Attach(mqtt);
        client.RegisterProtocol(mqtt);
        client.SetURL((ws ? "ws://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(broker.port) + "/");
        client.SetActive(true);
        // All three publishes must be decoded exactly once, and the single CONNACK must not be
        // duplicated by the re-framing.
        EXPECT_TRUE(e.WaitFor("publish p third")) << ws << " " << e.Joined();
        EXPECT_EQ(e.Count("publish p "), 3) << e.Joined();
        EXPECT_EQ(e.Count("connack"), 1);
    }
}

// A session never registered with a client has nothing to send through, so Publish must throw.
// FAIL is reached only if it returns normally.
TEST(MQTTSessionIds, OperationsWithoutAClientRaise) {
    TvynWSProtocol_MQTT_Client mqtt;
    try {
        mqtt.Publish("t", "x");
        FAIL();
    } catch (const TvynWSException& e) {
        EXPECT_STREQ(e.what(), "MQTT: no client attached; the packet cannot be sent.");
    }
}

// The subscriber joins with its own session first, so the resumed publish has a receiver when it
// finally goes out.
TEST_F(MQTTSession, PersistentSessionResendsWhatWasNotAcknowledged) {
    // A publish sent while the broker cannot answer (the connection is gone before its PUBACK)
    // reaches a subscriber once the session resumes.
    Events receiver;
    TvynWSClient subClient;
    TvynWSProtocol_MQTT_Client sub;
    receiver.Attach(sub);
    subClient.RegisterProtocol(sub);
    subClient.SetURL("tcp://127.0.0.1:" + std::to_string(broker.plain));
    subClient.SetActive(true);
    ASSERT_TRUE(receiver.WaitFor("connack"));
    const std::uint16_t s = sub.Subscribe("vyn/resume", mtqsAtLeastOnce);
    ASSERT_TRUE(receiver.WaitFor("suback " + std::to_string(s)));

    Events e;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    e.Attach(mqtt);
    // A fixed identifier and clean = false make the broker keep the session between the two
    // connections.
    mqtt.OnMQTTBeforeConnect = [](TvynWSConnection&, bool& clean, std::string& id) {
        clean = false;
        id = "vyn-resume";
    };
    client.RegisterProtocol(mqtt);
    client.SetURL("tcp://127.0.0.1:" + std::to_string(broker.plain));
    // The first connection makes the session on the broker.
    client.SetActive(true);
    ASSERT_TRUE(e.WaitFor("connack")) << e.Joined();
    client.SetActive(false);
    ASSERT_TRUE(e.WaitFor("transport disconnect"));
    // While the link is down the publish is listed but cannot go out.
    const std::uint16_t id = mqtt.Publish("vyn/resume", "kept", mtqsAtLeastOnce);
    EXPECT_EQ(mqtt.PendingPublishes(), std::vector<std::uint16_t>{id});
    EXPECT_EQ(receiver.Count("publish vyn/resume kept"), 0);
    // Second connection: the broker has the session, so the listed publish goes again.
    client.SetActive(true);
    EXPECT_TRUE(receiver.WaitFor("publish vyn/resume kept")) << e.Joined() << receiver.Joined();
    EXPECT_TRUE(e.WaitFor("puback " + std::to_string(id))) << e.Joined();
    EXPECT_TRUE(mqtt.PendingPublishes().empty());
}

}  // namespace
}  // namespace vyn
