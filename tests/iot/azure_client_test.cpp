// The Azure IoT Hub client end to end, against a local mosquitto standing in for the hub on the
// hub's own ports (TLS 8883, secure WebSocket 443, so the tests need root as in CI) and an
// independent client playing the service side (hub-peer.py, Eclipse Paho). The test CA
// becomes OpenSSL's default trust (SSL_CERT_FILE).
#include <gtest/gtest.h>

#include "iot_recorder.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;


using test::Hub;
using test::Recorder;

// Each test owns one Azure client whose events go to a Recorder, set up for hub localhost, device
// dev1 and a SAS key. The Hub is built inside each test so that a port that cannot be bound skips
// the test instead of failing it.
class AzureHub : public ::testing::Test {
protected:
    AzureHub() {
        ::setenv("SSL_CERT_FILE", (test::Certs() + "/ca.pem").c_str(), 1);
        // Attached before any activation so that the recorder sees the connack.
        events.Attach(azure);
        azure.Azure.IoTHub = "localhost";
        azure.Azure.DeviceId = "dev1";
        azure.SAS.SecretKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    }
    // Events run on the client's threads here (neNoSync): stop them before the client goes.
    void TearDown() override { azure.SetActive(false); }
    Recorder events;
    TvynIoTAzure_MQTT_Client azure;
};

TEST_F(AzureHub, DeviceWithSasOverTlsExchangesEveryKindOfMessage) {
    std::unique_ptr<Hub> hub;
    try {
        hub = std::make_unique<Hub>(false, "dev1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the hub's ports cannot be bound here: " << e.what();
    }
    azure.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << hub->broker->Log();
    // The broker log must show client id dev1 and the user name built as hub/device/api-version.
    EXPECT_TRUE(hub->broker->WaitForLog("as dev1 (p2, c1, k300, u'localhost/dev1/api-version=2016-11-14')"))
        << hub->broker->Log();

    azure.Subscribe_CloudToDevice();
    azure.Subscribe_DeviceTwins();
    azure.Subscribe_DirectMethod();
    // Three subscribe calls must produce three suback events.
    ASSERT_TRUE(events.WaitFor("suback", 3)) << events.Joined();

    TvynStringList props;
    props.Add("a=1");
    props.Add("b=null");
    props.Add("c/d=x:y");
    azure.Send_DeviceToCloud("plain", azuIoTQoS0);
    azure.Send_DeviceToCloud("with properties", props, azuIoTQoS1);
    EXPECT_TRUE(hub->Saw("devices/dev1/messages/events/", "plain", 0)) << hub->service->Log();
    // Properties go into the topic as name=value pairs joined by '&'. A null value leaves the bare
    // name, and '/' and ':' become %2F and %3A.
    EXPECT_TRUE(hub->Saw("devices/dev1/messages/events/a=1&b&c%2Fd=x%3Ay", "with properties", 1))
        << hub->service->Log();

    // After this message, the service side sends a cloud-to-device message back, carrying its own
    // properties in the topic.
    EXPECT_TRUE(azure.SendAndWait_DeviceToCloud("ask-c2d", 5000));
    EXPECT_TRUE(events.WaitFor("publish devices/dev1/messages/devicebound/%24.to=%2Fdevices%2Fdev1%2Fmessages%2F"
                               "deviceBound&k=v hello device"))
        << events.Joined();

    EXPECT_TRUE(azure.GetAndWait_DeviceTwinsProperties("r1", 5000));
    EXPECT_TRUE(events.WaitFor(R"(publish $iothub/twin/res/200/?$rid=r1 {"desired":{"$version":1}})"))
        << events.Joined();
    // The reported patch is published as given, escaped quotes included, and the hub answers 204
    // with version 2.
    EXPECT_TRUE(azure.SetAndWait_DeviceTwinsProperties("r2", R"({\"temp\":21})", 5000));
    EXPECT_TRUE(hub->Saw("$iothub/twin/PATCH/properties/reported/?$rid=r2", R"({\\\"temp\\\":21})", 1))
        << hub->service->Log();
    EXPECT_TRUE(events.WaitFor("publish $iothub/twin/res/204/?$rid=r2&$version=2")) << events.Joined();

    // This message leads to a call of method reboot with request id 42, which the device answers
    // with status 200 at QoS 1.
    azure.Send_DeviceToCloud("ask-method", azuIoTQoS0);
    ASSERT_TRUE(events.WaitFor(R"(publish $iothub/methods/POST/reboot/?$rid=42 {"delay":1})")) << events.Joined();
    azure.RespondPublicMethod("42", 200, "done", azuIoTQoS1);
    EXPECT_TRUE(hub->Saw("$iothub/methods/res/200/?$rid=42", "done", 1)) << hub->service->Log();
    azure.SetActive(false);
}

// With a module id, the client id and user name gain "/m1" and the events topic gains
// "modules/m1". The connection uses a secure WebSocket and a client certificate in place of SAS.
TEST_F(AzureHub, ModuleWithCertificateOverSecureWebSocket) {
    std::unique_ptr<Hub> hub;
    try {
        hub = std::make_unique<Hub>(true, "dev1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the hub's ports cannot be bound here: " << e.what();
    }
    azure.Azure.ModuleId = "m1";
    azure.Azure.WebSockets = true;
    azure.SAS.Enabled = false;
    azure.Certificate.Enabled = true;
    azure.Certificate.CertFile = test::Certs() + "/client.pem";
    azure.Certificate.KeyFile = test::Certs() + "/client.key";
    azure.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack Connection Accepted")) << events.Joined() << hub->broker->Log();
    EXPECT_TRUE(hub->broker->WaitForLog("as dev1/m1 (p2, c1, k300, u'localhost/dev1/m1/api-version=2016-11-14')"))
        << hub->broker->Log();
    EXPECT_TRUE(azure.SendAndWait_DeviceToCloud("from the module", 5000));
    EXPECT_TRUE(hub->Saw("devices/dev1/modules/m1/messages/events/", "from the module", 1)) << hub->service->Log();
    azure.SetActive(false);
}

}  // namespace
}  // namespace vyn
