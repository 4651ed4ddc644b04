// The AWS IoT client without a network: the settings each authentication mode writes into the
// transport, the presigned URL against an independent computation (sigv4_known_answers.py),
// the client identifier rule and the reserved topics.
#include <gtest/gtest.h>

#include <map>

#include "iot/vynIoT.h"

namespace vyn {
namespace {

using namespace std::chrono;

// Exposes the hooks and records what would be subscribed or published.
class Probe : public TvynIoTAmazon_MQTT_Client {
public:
    using TvynIoT_Amazon_MQTT_Client::DoApplySettings;
    using TvynIoT_Amazon_MQTT_Client::DoMQTTBeforeConnect;
    // Each overridden subscribe or publish appends one line here, "sub topic qos" or "pub topic
    // text qos" with " retain" when set, so a test compares the whole ordered sequence against a
    // list of strings and nothing reaches a network.
    std::vector<std::string> Calls;

protected:
    // Returns 0 as the packet identifier without sending anything; the QoS is written as its
    // integer value, so awsIoTQoS1 shows up as 1 in the expected lines.
    std::uint16_t DoIoTSubscribe(std::string_view topic, TmqttQoS qos) override {
        Calls.push_back("sub " + std::string(topic) + " " + std::to_string(qos));
        return 0;
    }
    // With an empty text, as in the delete-shadow publish, the recorded line holds two spaces
    // between the topic and the QoS.
    std::uint16_t DoIoTPublish(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain) override {
        Calls.push_back("pub " + std::string(topic) + " " + std::string(text) + " " + std::to_string(qos) +
                        (retain ? " retain" : ""));
        return 0;
    }
};

// Reads the ALPN list that the settings left on the transport's TLS options, joined by
// DelimitedText, so an empty list compares equal to "" and a single entry compares equal to its
// name.
std::string Alpn(Probe& p) { return p.TCPClient().TLSOptions().ALPNProtocols().DelimitedText(); }

// Without touching the authentication groups, the client uses TLS over plain TCP on port 8883 and
// offers no ALPN. Moving only the port to 443 and applying again adds x-amzn-mqtt-ca.
TEST(AwsSettings, CertificateModeOffersTheCaAlpnOnlyOn443) {
    Probe p;
    p.Amazon.Endpoint = "abc-ats.iot.eu-west-1.amazonaws.com";
    // DoApplySettings copies the client's groups into the transport, and it has to run again after
    // each change, as the second call shows.
    p.DoApplySettings();
    EXPECT_TRUE(p.TCPClient().TLS);
    EXPECT_FALSE(p.TCPClient().Specifications.RFC6455);
    EXPECT_EQ(p.TCPClient().Host, "abc-ats.iot.eu-west-1.amazonaws.com");
    EXPECT_EQ(p.TCPClient().Port, 8883);
    EXPECT_EQ(Alpn(p), "");
    p.Amazon.Port = 443;
    p.DoApplySettings();
    EXPECT_EQ(Alpn(p), "x-amzn-mqtt-ca");
}

// One client object connected in one mode, then in another: what the second connect gets must
// be the second mode's alone (AWS routes port 443 by ALPN).
TEST(AwsSettings, NothingOfAnEarlierModeSurvives) {
    enum Mode { Cert443, SigV4, CustomTcp, CustomWs };
    // The state the transport must hold after the second mode: WebSocket framing, the joined ALPN
    // text, a prefix of the request parameters and whether a handshake hook is set.
    struct Expect {
        bool webSocket;
        const char* alpn;
        const char* parameters;
        bool handshake;
    };
    // Every authentication group is set explicitly on each call, so two calls differ only in the
    // mode. The headers are cleared first so that a custom-TCP header from the first mode cannot
    // remain in the second. The non-certificate modes ask for 8883, yet all four must end on 443.
    const auto apply = [](Probe& p, Mode m) {
        p.Certificate.Enabled = m == Cert443;
        p.SignatureV4.Enabled = m == SigV4;
        p.CustomAuthentication.Enabled = m == CustomTcp || m == CustomWs;
        p.CustomAuthentication.WebSockets = m == CustomWs;
        p.CustomAuthentication.Parameters = "/mqtt?x-amz-customauthorizer-name=auth";
        p.CustomAuthentication.Headers.Clear();
        if (m == CustomTcp) p.CustomAuthentication.Headers.Add("x-token: t");
        p.Amazon.Port = m == Cert443 ? 443 : 8883;
        p.DoApplySettings();
    };
    // Parameters are checked only as a prefix: for SigV4 the rest carries a clock-dependent
    // signature, and certificate mode expects just "/".
    const std::map<Mode, Expect> expected = {
        {Cert443, {false, "x-amzn-mqtt-ca", "/", false}},
        {SigV4, {true, "", "/mqtt?X-Amz-Algorithm", false}},
        {CustomTcp, {false, "mqtt", "/mqtt?x-amz-customauthorizer-name=auth", true}},
        {CustomWs, {true, "", "/mqtt?x-amz-customauthorizer-name=auth", false}},
    };
    // Every ordered pair, a mode followed by itself included, gives 4 × 4 = 16 fresh clients.
    for (const auto& [first, unused] : expected) {
        for (const auto& [second, e] : expected) {
            // std::to_string on the enum prints its index, so SigV4 followed by CustomWs reads "1
            // then 3".
            SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
            Probe p;
            p.Amazon.Endpoint = "h";
            // SigV4 credentials are set in every run, so the SigV4 mode can presign no matter
            // which mode came first.
            p.SignatureV4.AccessKey = "AKID";
            p.SignatureV4.Region = "us-east-1";
            p.SignatureV4.SecretKey = "secret";
            apply(p, first);
            apply(p, second);
            EXPECT_EQ(p.TCPClient().Specifications.RFC6455, e.webSocket);
            EXPECT_EQ(p.TCPClient().Port, 443);
            EXPECT_EQ(Alpn(p), e.alpn);
            // rfind(prefix, 0) returns 0 only when the parameters start with the prefix; the
            // streamed value shows the full parameters when the check fails.
            EXPECT_EQ(p.TCPClient().Options.Parameters().rfind(e.parameters, 0), 0u) << p.TCPClient().Options.Parameters();
            // In the expected table only custom authentication over TCP, with its header line,
            // leaves a handshake hook set.
            EXPECT_EQ(static_cast<bool>(p.TCPClient().OnHandshake), e.handshake);
        }
    }
}

// Certificate authentication is off, yet the file paths, password and TLS version still reach the
// transport, as do the heartbeat, MQTT credentials and watchdog, so these copies do not depend on
// the mode.
TEST(AwsSettings, CertificatePathsAndGroupsAreCopiedInEveryMode) {
    Probe p;
    p.Certificate.Enabled = false;
    p.Certificate.CertFile = "c.pem";
    p.Certificate.KeyFile = "k.pem";
    p.Certificate.Password = "pw";
    p.Certificate.Version = tls1_3;
    p.MQTTHeartBeat.Interval = 42;
    p.MQTTAuthentication = {true, "user", "pass"};
    // Starting from a default-constructed watchdog, only Enabled and Attempts differ from the
    // defaults.
    p.WatchDog = {};
    p.WatchDog.Enabled = true;
    p.WatchDog.Attempts = 3;
    p.DoApplySettings();
    const auto& tls = p.TCPClient().TLSOptions();
    EXPECT_EQ(tls.CertFile, "c.pem");
    EXPECT_EQ(tls.KeyFile, "k.pem");
    EXPECT_EQ(tls.Password, "pw");
    EXPECT_EQ(tls.Version, tls1_3);
    // The heartbeat interval lands on the MQTT layer's HeartBeat group, and the user name lands on
    // its Authentication group.
    EXPECT_EQ(p.MQTT().HeartBeat.Interval, 42);
    EXPECT_EQ(p.MQTT().Authentication.UserName, "user");
    EXPECT_TRUE(p.TCPClient().WatchDog.Enabled);
    EXPECT_EQ(p.TCPClient().WatchDog.Attempts, 3);
    EXPECT_FALSE(p.TCPClient().HeartBeat.Enabled);  // the transport's own ping stays off
}

// With both SignatureV4 and custom authentication enabled, SigV4 wins: WebSocket on 443 although
// 8883 was set, a presigned query that starts with the algorithm, and no ALPN.
TEST(AwsSettings, SignatureV4TakesPriorityAndForcesWebSocketOn443) {
    Probe p;
    p.Amazon.Endpoint = "h";
    p.Amazon.Port = 8883;
    p.SignatureV4.Enabled = true;
    p.CustomAuthentication.Enabled = true;
    p.DoApplySettings();
    EXPECT_TRUE(p.TCPClient().Specifications.RFC6455);
    EXPECT_EQ(p.TCPClient().Port, 443);
    EXPECT_EQ(p.TCPClient().Options.Parameters().rfind("/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256&", 0), 0u);
    EXPECT_EQ(Alpn(p), "");
}

// When only Enabled is set, custom authentication uses a WebSocket on 443 with the parameters
// taken verbatim and no ALPN. Turning WebSockets off and adding a header line switches to TLS with
// ALPN "mqtt" and sets a handshake hook.
TEST(AwsSettings, CustomAuthenticationBothWays) {
    Probe p;
    p.Certificate.Enabled = false;
    p.CustomAuthentication.Enabled = true;
    p.CustomAuthentication.Parameters = "/mqtt?x-amz-customauthorizer-name=auth";
    p.DoApplySettings();
    EXPECT_TRUE(p.TCPClient().Specifications.RFC6455);
    EXPECT_EQ(p.TCPClient().Port, 443);
    EXPECT_EQ(p.TCPClient().Options.Parameters(), "/mqtt?x-amz-customauthorizer-name=auth");
    EXPECT_EQ(Alpn(p), "");
    EXPECT_FALSE(p.TCPClient().OnHandshake);  // no header lines, no handshake hook
    p.CustomAuthentication.WebSockets = false;
    p.CustomAuthentication.Headers.Add("x-token: t");
    p.DoApplySettings();
    EXPECT_FALSE(p.TCPClient().Specifications.RFC6455);
    EXPECT_EQ(Alpn(p), "mqtt");
    EXPECT_TRUE(p.TCPClient().OnHandshake);
}

TEST(AwsPresign, MatchesAnIndependentComputationWithAndWithoutToken) {
    Probe p;
    p.Amazon.Endpoint = "abc123-ats.iot.us-east-1.amazonaws.com";
    p.SignatureV4.AccessKey = "AKIDEXAMPLE";
    p.SignatureV4.SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    p.SignatureV4.Region = "us-east-1";
    // A second before midnight UTC: the credential date and X-Amz-Date must agree.
    const TvynUtcDateTime t = sys_days{year{2026} / 12 / 13} + hours{23} + minutes{59} + seconds{59} + 999ms;
    // The time is 999 ms before the next day, yet both the credential date and X-Amz-Date read
    // 20261213, so the milliseconds are dropped rather than rounded up. The returned query has no
    // leading "/", unlike the "/mqtt?" transport parameters.
    const std::string expected =
        "mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20261213%2Fus-east-1%2F"
        "iotdevicegateway%2Faws4_request&X-Amz-Date=20261213T235959Z&X-Amz-SignedHeaders=host&X-Amz-Signature="
        "45e6dc8ce3c085e5841e9314dd56fbaf8e8c41b6b45138eb07b1308f46994dd3";
    EXPECT_EQ(p.PresignedParameters(t), expected);
    // The token is appended last as X-Amz-Security-Token, with '/', '+' and '=' encoded as %2F,
    // %2B and %3D; the rest of the query, signature included, is unchanged.
    p.SignatureV4.SessionToken = "FwoG/ab+c=";
    EXPECT_EQ(p.PresignedParameters(t), expected + "&X-Amz-Security-Token=FwoG%2Fab%2Bc%3D");
}

// With an empty Amazon.ClientId, DoMQTTBeforeConnect leaves both the clean flag and the generated
// id alone. Once a ClientId is set, it replaces the id and clears the clean-session flag.
TEST(AwsClientId, UsedUnlessAHandlerChangesIt) {
    Probe p;
    TvynWSConnection connection;
    bool clean = true;
    std::string id = "generated";
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_TRUE(clean);  // no ClientId: left to the MQTT layer
    EXPECT_EQ(id, "generated");
    p.Amazon.ClientId = "device-1";
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_FALSE(clean);
    EXPECT_EQ(id, "device-1");
    p.OnMQTTBeforeConnect = [](TvynWSConnection&, bool&, std::string&) {};  // a handler that only looks
    id = "generated";
    // A handler that assigns nothing keeps the configured id and flag, so the ClientId is applied
    // before the handler runs.
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_FALSE(clean);
    EXPECT_EQ(id, "device-1");
    // A handler that assigns both values overrides the configured ClientId, because its changes
    // come last.
    p.OnMQTTBeforeConnect = [](TvynWSConnection&, bool& c, std::string& i) {
        c = true;
        i = "from-handler";
    };
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_TRUE(clean);
    EXPECT_EQ(id, "from-handler");
}

// Each reserved-topic helper joins a fixed prefix and suffix around its argument with no checks or
// escaping. An empty client id gives a topic ending in "/", "c/1" keeps its slash, and "r%s" is
// not treated as a format. QoS is 0 unless one is passed.
TEST(AwsTopics, ReservedTopicsTakeTheArgumentUnchanged) {
    Probe p;
    p.Subscribe_ClientConnected("");
    p.Subscribe_ClientDisconnected("c/1");
    p.Subscribe_ClientSubscribed("c1");
    p.Subscribe_ClientUnSubscribed("c1");
    p.Subscribe_ShadowGet("t");
    p.Subscribe_ShadowGetAccepted("t");
    p.Subscribe_ShadowGetRejected("t");
    p.Subscribe_ShadowUpdateAccepted("t");
    p.Subscribe_ShadowUpdateRejected("t");
    p.Subscribe_ShadowUpdateDelta("t");
    p.Subscribe_ShadowUpdateDocuments("t");
    p.Subscribe_DeleteShadow("t");
    p.Subscribe_ShadowDeleted("t");
    p.Subscribe_ShadowRejected("t");
    p.Publish_ShadowGet("t", "{}");
    p.Publish_ShadowUpdate("t", "{\"state\":{}}");
    p.Publish_DeleteShadow("t", "");
    p.Publish_Rule("r%s", "x");
    p.Subscribe("a/b", awsIoTQoS1);
    p.Publish("a/b", "q1", awsIoTQoS1);
    p.Subscribe("a/c");
    const std::vector<std::string> expected = {
        "sub $aws/events/presence/connected/ 0",
        "sub $aws/events/presence/disconnected/c/1 0",
        "sub $aws/events/subscriptions/subscribed/c1 0",
        "sub $aws/events/subscriptions/unsubscribed/c1 0",
        "sub $aws/things/t/shadow/get 0",
        "sub $aws/things/t/shadow/get/accepted 0",
        "sub $aws/things/t/shadow/get/rejected 0",
        "sub $aws/things/t/shadow/update/accepted 0",
        "sub $aws/things/t/shadow/update/rejected 0",
        "sub $aws/things/t/shadow/update/delta 0",
        "sub $aws/things/t/shadow/update/documents 0",
        "sub $aws/things/t/shadow/delete 0",
        "sub $aws/things/t/shadow/delete/accepted 0",
        "sub $aws/things/t/shadow/delete/rejected 0",
        "pub $aws/things/t/shadow/get {} 0",
        "pub $aws/things/t/shadow/update {\"state\":{}} 0",
        "pub $aws/things/t/shadow/delete  0",
        "pub $aws/rules/r%s x 0",
        "sub a/b 1",
        "pub a/b q1 1",
        "sub a/c 0",
    };
    // Comparing the whole vectors also checks order and count, so each call must produce exactly
    // one subscribe or publish.
    EXPECT_EQ(p.Calls, expected);
}

// Between BeginLoading and EndLoading, SetActive only stores the value: Active() reads it back,
// and the false that was set last is what stays after loading ends.
TEST(AwsLifecycle, ActiveIsRememberedWhileLoading) {
    Probe p;
    p.BeginLoading();
    p.SetActive(true);
    EXPECT_TRUE(p.Active());
    p.SetActive(false);
    p.EndLoading();  // remembered false: nothing connects
    EXPECT_FALSE(p.Active());
}

}  // namespace
}  // namespace vyn
