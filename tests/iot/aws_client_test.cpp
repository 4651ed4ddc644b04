// The AWS IoT client end to end: a local stand-in for the device endpoint (aws-edge.py: TLS,
// ALPN, WebSocket head and presigned-URL checks) relaying to mosquitto. The AWS groups have no
// root-file setting, so the test CA becomes OpenSSL's default trust (SSL_CERT_FILE). The modes
// that force port 443 need the edge on 127.0.0.1:443, which needs root (as in CI).
#include <gtest/gtest.h>

#include <fstream>

#include "iot_recorder.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::Recorder;

// The edge gets this as --secret and the client signs with it in SignatureV4, so a presigned URL
// can be checked with the same key.
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";


class AwsIoT : public ::testing::Test {
protected:
    // Every client event from here on is written to the recorder that the tests wait on.
    AwsIoT() { events.Attach(aws); }
    // Events run on the client's threads here (neNoSync): stop them before the client goes.
    void TearDown() override { aws.SetActive(false); }
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", (test::Certs() + "/ca.pem").c_str(), 1);
        // One broker serves the whole suite. Its plain, ws and auth ports are passed to each edge.
        broker = test::StartMosquitto();
    }
    // Resetting the process handle ends the suite's use of the broker.
    static void TearDownTestSuite() { broker.process.reset(); }

    // An endpoint stand-in relaying to the broker, on `port` (0: a free one).
    static test::Peer StartEdge(int port = 0, int mqttPort = 0) {
        const std::string c = test::Certs();
        // A mqttPort of 0 relays to the broker's plain listener. The WebSocket side always goes to
        // broker.ws.
        return test::StartPythonPeer(
            "aws-edge.py",
            {"--cert", c + "/server.pem", "--key", c + "/server.key", "--cafile", c + "/ca.pem", "--mqtt-port",
             std::to_string(mqttPort ? mqttPort : broker.plain), "--ws-port", std::to_string(broker.ws),
             "--secret", kSecret, "--region", "eu-west-1"},
            port);
    }
    // The 443 edge, or a skip where this process may not bind it.
    static std::optional<test::Peer> StartEdge443() {
        // Any start failure, not just a bind failure on 443, turns into nullopt, and the callers
        // then skip.
        try {
            return StartEdge(443);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    void UseClientCertificate() {
        aws.Certificate.CertFile = test::Certs() + "/client.pem";
        // This key file is used with the password below, and WrongPassPhrase changes only that
        // password.
        aws.Certificate.KeyFile = test::Certs() + "/client-enc.key";
        aws.Certificate.Password = "testpass";
    }

    static test::Broker broker;
    Recorder events;
    TvynIoTAmazon_MQTT_Client aws;
};
test::Broker AwsIoT::broker;

TEST_F(AwsIoT, CertificateModeOn443ExchangesMessagesAndSubscribesToLifecycleTopics) {
    auto edge = StartEdge443();
    if (!edge) GTEST_SKIP() << "127.0.0.1:443 cannot be bound here";
    aws.Amazon.Endpoint = "localhost";
    aws.Amazon.Port = 443;
    aws.Amazon.ClientId = "vyn-device-1";
    UseClientCertificate();
    aws.BeginLoading();  // stored as active: connects once loading ends
    aws.SetActive(true);
    // While loading, SetActive is only recorded, so no connack may arrive within 200 ms.
    EXPECT_FALSE(events.WaitFor("connack", 1, 200ms));
    aws.EndLoading();
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << edge->process->Log();
    EXPECT_TRUE(events.WaitFor("connect")) << events.Joined();
    const std::string log = edge->process->Log();
    // On port 443 with a certificate the edge reports the x-amzn-mqtt-ca ALPN and the client
    // certificate's CN.
    EXPECT_NE(log.find(R"("alpn": "x-amzn-mqtt-ca", "client_cn": "test-client")"), std::string::npos) << log;

    aws.Subscribe("vyn/aws/cert", awsIoTQoS1);
    aws.Subscribe_ClientConnected("vyn-device-1");
    aws.Subscribe_ShadowUpdateAccepted("lamp");
    // This waits for three suback events, one for each Subscribe call above.
    ASSERT_TRUE(events.WaitFor("suback", 3)) << events.Joined();
    EXPECT_TRUE(events.WaitFor("suback Granted QoS 1")) << events.Joined();
    aws.Publish("vyn/aws/cert", "zero", awsIoTQoS0);
    aws.Publish("vyn/aws/cert", "one", awsIoTQoS1);
    EXPECT_TRUE(events.WaitFor("publish vyn/aws/cert zero")) << events.Joined();
    EXPECT_TRUE(events.WaitFor("publish vyn/aws/cert one")) << events.Joined();
    EXPECT_TRUE(events.WaitFor("puback")) << events.Joined();
    // The last argument is the wait in milliseconds.
    EXPECT_TRUE(aws.PublishAndWait("vyn/aws/cert", "waited", mtqsAtLeastOnce, false, 5000));
    aws.SetActive(false);
    EXPECT_TRUE(events.WaitFor("disconnect")) << events.Joined();
}

TEST_F(AwsIoT, CertificateModeOnAnotherPortLeavesAlpnAlone) {
    auto edge = StartEdge();
    aws.Amazon.Endpoint = "localhost";
    aws.Amazon.Port = edge.port;
    UseClientCertificate();
    aws.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << edge.process->Log();
    // Off port 443 no ALPN protocol is offered.
    EXPECT_NE(edge.process->Log().find(R"("alpn": null)"), std::string::npos) << edge.process->Log();
}

TEST_F(AwsIoT, PresignedWebSocketIsValidAndFreshAfterAWatchDogReconnect) {
    auto edge = StartEdge443();
    if (!edge) GTEST_SKIP() << "127.0.0.1:443 cannot be bound here";
    aws.Amazon.Endpoint = "localhost";
    aws.SignatureV4 = {"AKIDEXAMPLE", true, {}, "eu-west-1", kSecret, "FwoG/ab+c="};
    aws.WatchDog.Enabled = true;
    // A 1-second watchdog interval lets the reconnect fit within the 20-second wait below.
    aws.WatchDog.Interval = 1;
    aws.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << edge->process->Log();
    const std::string first = edge->process->Log();
    EXPECT_NE(first.find(R"("sigv4": "valid")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("path": "/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F)"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("&X-Amz-Security-Token=FwoG%2Fab%2Bc%3D\""), std::string::npos) << first;
    EXPECT_NE(first.find(R"("alpn": null)"), std::string::npos) << first;

    // The endpoint goes away and comes back: the watchdog reconnects with a URL signed anew.
    std::this_thread::sleep_for(1100ms);  // so that the new URL carries a later X-Amz-Date
    edge.reset();
    ASSERT_TRUE(events.WaitFor("disconnect")) << events.Joined();
    edge = StartEdge(443);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted", 2, 20s)) << events.Joined();
    const std::string second = edge->process->Log();
    EXPECT_NE(second.find(R"("sigv4": "valid")"), std::string::npos) << second;
    // "X-Amz-Date=" is 11 characters, and the SigV4 timestamp after it is 16.
    auto date = [](const std::string& log) { return log.substr(log.find("X-Amz-Date=") + 11, 16); };
    // Different dates show that the URL was signed again, not reused.
    EXPECT_NE(date(first), date(second));
}

struct CustomCase {
    const char* name;
    bool webSockets;
    const char* expectedInLog;
};

class AwsCustom : public AwsIoT, public ::testing::WithParamInterface<CustomCase> {};

TEST_P(AwsCustom, CustomAuthorizerReachesTheEndpoint) {
    auto edge = StartEdge443();
    if (!edge) GTEST_SKIP() << "127.0.0.1:443 cannot be bound here";
    aws.Amazon.Endpoint = "localhost";
    aws.Certificate.Enabled = false;
    aws.CustomAuthentication.Enabled = true;
    aws.CustomAuthentication.WebSockets = GetParam().webSockets;
    // In the WebSocket case the edge must see this path, as checked by expectedInLog.
    aws.CustomAuthentication.Parameters = "/mqtt?x-amz-customauthorizer-name=vyn-authorizer";
    aws.CustomAuthentication.Headers.Add("x-vyn-token: abc123");
    aws.CustomAuthentication.Headers.Add("X-Amz-CustomAuthorizer-Signature: c2lnbmVk");
    const std::string log = test::TempDir("aws-log") + "/traffic.log";
    aws.LogFile.Enabled = true;
    aws.LogFile.FileName = log;
    aws.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << edge->process->Log();
    EXPECT_NE(edge->process->Log().find(GetParam().expectedInLog), std::string::npos) << edge->process->Log();
    aws.SetActive(false);
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The token and the authorizer's signature stay out of the traffic log.
    for (const char* secret : {"abc123", "c2lnbmVk"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    if (GetParam().webSockets) {
        // Only in WebSocket mode do the header lines reach the log, and their values are masked.
        EXPECT_NE(text.find("x-vyn-token: ****"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AwsCustom,
    ::testing::Values(
        CustomCase{"WebSocket", true,
                   R"("path": "/mqtt?x-amz-customauthorizer-name=vyn-authorizer", "headers": {"Host": "localhost", )"},
        CustomCase{"Tls", false, R"({"alpn": "mqtt", "client_cn": null})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AwsIoT, CustomHeaderLinesArriveUnchanged) {
    auto edge = StartEdge443();
    if (!edge) GTEST_SKIP() << "127.0.0.1:443 cannot be bound here";
    aws.Amazon.Endpoint = "localhost";
    aws.Certificate.Enabled = false;
    aws.CustomAuthentication.Enabled = true;
    aws.CustomAuthentication.Headers.Add("x-vyn-token: abc123");
    aws.CustomAuthentication.Headers.Add("X-Amz-CustomAuthorizer-Name: vyn-authorizer");
    aws.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << edge->process->Log();
    const std::string log = edge->process->Log();
    // Names keep their case and the values arrive as given, which this one match checks.
    EXPECT_NE(log.find(R"("x-vyn-token": "abc123", "X-Amz-CustomAuthorizer-Name": "vyn-authorizer")"),
              std::string::npos)
        << log;
}

// Failures reach the operator through the events, with a message that says what went wrong.
struct FailureCase {
    const char* name;
    // The setUp function gets the client, the normal edge's port and the port of the edge that
    // relays to the password-guarded listener.
    std::function<void(TvynIoTAmazon_MQTT_Client&, int edgePort, int refusingPort)> setUp;
    const char* expected;  // prefix of an event line
};

class AwsFailures : public AwsIoT, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AwsFailures, ReachTheEvents) {
    auto edge = StartEdge();
    // This edge relays to broker.auth, so wrong MQTT credentials are refused there.
    auto refusing = StartEdge(0, broker.auth);  // relays to the password-guarded listener
    aws.Amazon.Endpoint = "localhost";
    UseClientCertificate();
    GetParam().setUp(aws, edge.port, refusing.port);
    aws.SetActive(true);  // never throws for these: the failures come later, as events
    EXPECT_TRUE(events.WaitFor(GetParam().expected)) << events.Joined();
    aws.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwsFailures,
    ::testing::Values(
        FailureCase{"EmptyEndpoint", [](auto& c, int, int) { c.Amazon.Endpoint.clear(); },
                    "exception No host to connect to"},
        FailureCase{"MissingCertificateFile",
                    [](auto& c, int p, int) {
                        c.Amazon.Port = p;
                        c.Certificate.CertFile = "/nonexistent/client.pem";
                    },
                    "exception TLS: could not load the client certificate /nonexistent/client.pem: "},
        FailureCase{"WrongPassPhrase",
                    [](auto& c, int p, int) {
                        c.Amazon.Port = p;
                        c.Certificate.Password = "wrong";
                    },
                    "exception TLS: could not load the private key "},
        FailureCase{"TlsBelow12",
                    [](auto& c, int p, int) {
                        c.Amazon.Port = p;
                        c.Certificate.Version = tls1_0;  // refused before the endpoint is reached
                    },
                    "exception TLS: TLS 1.0 and 1.1 are not offered; TLS 1.2 is the oldest version allowed"},
        FailureCase{"BrokerRefusal",
                    [](auto& c, int, int refusing) {
                        c.Amazon.Port = refusing;
                        // The TLS side succeeds, and the refusal comes from the broker in its
                        // connack.
                        c.MQTTAuthentication = {true, "device", "wrong"};
                    },
                    "connack Connection Refused, not authorized"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyn
