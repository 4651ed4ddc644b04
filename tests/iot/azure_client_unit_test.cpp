// The Azure IoT Hub client without a network: SAS tokens against an independent computation
// (sas_known_answers.py), user names, client identifiers, topics, the property bag, the
// connection string and the settings each mode writes into the transport.
#include <gtest/gtest.h>

#include "iot/vynIoT.h"

namespace vyn {
namespace {

using namespace std::chrono;

// A fixed instant half a second before midnight, 1797206399.5 s after the epoch; every expected se
// below is its whole seconds plus the token lifetime, so the half second is dropped.
const TvynUtcDateTime kNow = sys_days{year{2026} / 12 / 13} + hours{23} + minutes{59} + seconds{59} + 500ms;

// Replaces the four transport calls with recorders, so topic, payload and QoS building can be
// checked with no broker; the using-declarations make two protected steps of the base callable
// from the tests.
class Probe : public TvynIoTAzure_MQTT_Client {
public:
    // Hub, device and a base64 key are all the SAS tokens and settings need; no module is set
    // here, so each test starts in device mode.
    Probe() {
        Azure.IoTHub = "hub.azure-devices.net";
        Azure.DeviceId = "dev1";
        SAS.SecretKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    }
    using TvynIoT_Azure_MQTT_Client::DoApplySettings;
    using TvynIoT_Azure_MQTT_Client::DoMQTTBeforeConnect;
    // One line per transport call, in call order: sub, unsub, pub or wait, then topic, bracketed
    // payload, QoS, a retain mark and the timeout; AzureTopics compares the whole list.
    std::vector<std::string> Calls;

protected:
    // Every recorder returns packet id 1, and no subscription or publish really happens.
    std::uint16_t DoIoTSubscribe(std::string_view topic, TmqttQoS qos) override {
        Calls.push_back("sub " + std::string(topic) + " " + std::to_string(qos));
        return 1;
    }
    std::uint16_t DoIoTUnSubscribe(std::string_view topic) override {
        Calls.push_back("unsub " + std::string(topic));
        return 1;
    }
    std::uint16_t DoIoTPublish(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain) override {
        Calls.push_back("pub " + std::string(topic) + " [" + std::string(text) + "] " + std::to_string(qos) +
                        (retain ? " retain" : ""));
        return 1;
    }
    // Reports the publish as acknowledged at once, so the AndWait operations return without a
    // broker.
    bool DoIoTPublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain,
                             int timeoutMs) override {
        Calls.push_back("wait " + std::string(topic) + " [" + std::string(text) + "] " + std::to_string(qos) +
                        (retain ? " retain" : "") + " " + std::to_string(timeoutMs));
        return true;
    }
};

// The expected tokens come from a separate computation; the resource is URL-encoded with slashes
// as %2F, and so is the signature's trailing '=' as %3D.
TEST(AzureSas, DeviceAndModuleTokensMatchAnIndependentComputation) {
    Probe p;
    // With the default lifetime se is 1797206399 + 86400, one day after kNow.
    EXPECT_EQ(p.SASToken(kNow),
              "SharedAccessSignature sr=hub.azure-devices.net%2Fdevices%2Fdev1&sig="
              "Rfoi0n67JITSwS1AizXvpslYjFboUeK4ug8Vmxam3WQ%3D&se=1797292799");
    p.Azure.ModuleId = "m1";
    // Expiry 60 gives se = 1797206399 + 3600, so the field counts minutes; the module lengthens
    // the signed resource by /modules/m1, which changes the signature too.
    p.SAS.Expiry = 60;
    EXPECT_EQ(p.SASToken(kNow),
              "SharedAccessSignature sr=hub.azure-devices.net%2Fdevices%2Fdev1%2Fmodules%2Fm1&sig="
              "Vjsh3FISivrqhsAT7rdF%2FxJNzDmmy1yumDsHwgE1rRY%3D&se=1797209999");
}

TEST(AzureSas, BadKeysFailActivationBeforeAnythingConnects) {
    Probe p;
    p.SAS.SecretKey.clear();
    try {
        // SetActive checks the key before any connection is attempted, and an empty key must raise
        // exactly this message.
        p.SetActive(true);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "If SAS is enabled, SecretKey cannot be empty.");
    }
    p.SAS.SecretKey = "not base64!";
    // A key that is not base64 fails while decoding with EConvertError; after both failures the
    // client is still inactive.
    EXPECT_THROW(p.SetActive(true), EConvertError);
    EXPECT_FALSE(p.Active());
}

TEST(AzureSettings, DeviceModuleAndCertificateModes) {
    Probe p;
    // DoApplySettings writes host, port, TLS and credentials into the TCP client and the MQTT
    // options; t is a reference, so the second call's changes show through it.
    p.DoApplySettings();
    auto& t = p.TCPClient();
    EXPECT_TRUE(t.TLS);
    EXPECT_FALSE(t.Specifications.RFC6455);
    EXPECT_EQ(t.Host, "hub.azure-devices.net");
    EXPECT_EQ(t.Port, 8883);
    // SAS mode: authentication is on and the password is a token whose prefix is fixed, while sig
    // and se depend on the clock, so only the prefix is compared.
    EXPECT_TRUE(p.MQTT().Authentication.Enabled);
    EXPECT_EQ(p.MQTT().Authentication.UserName, "hub.azure-devices.net/dev1/api-version=2016-11-14");
    EXPECT_EQ(p.MQTT().Authentication.Password.rfind("SharedAccessSignature sr=hub.azure-devices.net%2Fdevices%2Fdev1&sig=", 0), 0u);

    // A module over WebSockets with SAS off: the port moves to 443, the path goes into the
    // options, the user name gains /m1, and the password becomes a HostName;DeviceId;x509=true
    // text naming the device only.
    p.Azure.ModuleId = "m1";
    p.Azure.WebSockets = true;
    p.SAS.Enabled = false;
    p.DoApplySettings();
    EXPECT_TRUE(t.Specifications.RFC6455);
    EXPECT_EQ(t.Port, 443);
    EXPECT_EQ(t.Options.Parameters(), "/$iothub/websocket");
    EXPECT_EQ(p.MQTT().Authentication.UserName, "hub.azure-devices.net/dev1/m1/api-version=2016-11-14");
    EXPECT_EQ(p.MQTT().Authentication.Password, "HostName=hub.azure-devices.net;DeviceId=dev1;x509=true");
}

TEST(AzureClientId, DeviceOrModuleUnlessAHandlerChangesIt) {
    Probe p;
    TvynWSConnection connection;
    bool clean = false;
    std::string id = "generated";
    // The generated id is replaced by the device id and a clean session is forced; with a module
    // set the id becomes device/module.
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_EQ(id, "dev1");
    EXPECT_TRUE(clean);
    p.Azure.ModuleId = "m1";
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_EQ(id, "dev1/m1");
    std::string seen;
    // The handler runs after the id is derived, so it sees dev1/m1, and one that only reads leaves
    // it unchanged.
    p.OnMQTTBeforeConnect = [&](TvynWSConnection&, bool&, std::string& i) { seen = i; };  // looks only
    id = "generated";
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_EQ(seen, "dev1/m1");
    EXPECT_EQ(id, "dev1/m1");
    // A handler that writes the id wins over the derived one.
    p.OnMQTTBeforeConnect = [](TvynWSConnection&, bool&, std::string& i) { i = "mine"; };
    p.DoMQTTBeforeConnect(connection, clean, id);
    EXPECT_EQ(id, "mine");
}

// Each line shows one rule: '=null' drops value and '=', an empty key is skipped, a line without
// '=' gets an empty value, only the first '=' splits, duplicate keys stay, and '%', separators and
// non-ASCII UTF-8 bytes are percent-encoded in keys and values alike.
TEST(AzurePropertyBag, EncodingOfOddLines) {
    TvynStringList props;
    for (const char* line : {"a=1", "b=null", "c/d=x:y", "=skipped", "flag", "sp ace=50%", "pre=%41ok", "é=€",
                             "q=a+b#c", "k=a&b", "k=x=y", "k?=v"})
        props.Add(line);
    EXPECT_EQ(TvynIoTAzure_MQTT_Client::PropertyBag(props),
              "a=1&b&c%2Fd=x%3Ay&flag=&sp%20ace=50%25&pre=%2541ok&%C3%A9=%E2%82%AC&q=a%2Bb%23c&k=a%26b&k=x%3Dy&k%3F=v");
}

// Whatever text a value holds comes back unchanged from the topic the hub would deliver.
TEST(AzurePropertyBag, AnyValueSurvivesTheRoundTrip) {
    // Values cover each character the bag escapes, an embedded NUL (length 6 given so the literal
    // is not cut at it) and an empty value.
    const std::vector<std::string> values = {"plain", "a&b", "x=y", "%41", "100%", "a/b:c", "?q", "sp ace",
                                             "+#", "é€", std::string("nul\0in", 6), ""};
    TvynStringList props;
    for (std::size_t i = 0; i < values.size(); ++i) props.Add("k" + std::to_string(i) + "=" + values[i]);
    // A bare key is written as 'bare=' and so reads back with the '='; the loop below expects that
    // form only for this last entry.
    props.Add("bare");
    const std::string topic = "devices/dev1/messages/devicebound/" + TvynIoTAzure_MQTT_Client::PropertyBag(props);
    const TvynStringList back = TvynIoTAzure_MQTT_Client::ReadPropertyBag(topic);
    ASSERT_EQ(back.Count(), props.Count());
    for (int i = 0; i < props.Count(); ++i) EXPECT_EQ(back[i], i + 1 < props.Count() ? props[i] : "bare=");
    // The twin's answers carry theirs after "?".
    const TvynStringList twin = TvynIoTAzure_MQTT_Client::ReadPropertyBag("$iothub/twin/res/200/?$rid=Get%201&$version=4");
    ASSERT_EQ(twin.Count(), 2);
    EXPECT_EQ(twin[0], "$rid=Get 1");
    EXPECT_EQ(twin[1], "$version=4");
}

TEST(AzureRequestIds, ThoseThatWouldChangeTheTopicAreRefusedBeforeAnythingIsSent) {
    Probe p;
    // Each id holds an MQTT wildcard, a level or query separator, a bag separator or a newline, or
    // is empty; any of them inside $rid would alter the topic.
    for (const char* id : {"a#b", "a+b", "a/b", "a?b", "a&b", "a=b", "a\nb", ""}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(p.Get_DeviceTwinsProperties(id, azuIoTQoS0), std::invalid_argument);
        EXPECT_THROW(p.Set_DeviceTwinsProperties(id, "{}", azuIoTQoS0), std::invalid_argument);
        EXPECT_THROW(p.RespondPublicMethod(id, 200, "", azuIoTQoS0), std::invalid_argument);
    }
    // The refusal comes before the transport is touched: none of the 24 attempts recorded a call.
    EXPECT_TRUE(p.Calls.empty());
    // A plain id passes and publishes exactly once.
    p.Get_DeviceTwinsProperties("GetDeviceTwinsProperties", azuIoTQoS0);
    EXPECT_EQ(p.Calls.size(), 1u);
}

// The operations run in a fixed order so Calls can be compared whole with the expected list.
TEST(AzureTopics, EveryOperation) {
    Probe p;
    TvynStringList props;
    props.Add("a=1");
    props.Add("b=null");
    props.Add("c/d=x:y");
    p.Send_DeviceToCloud("t0", azuIoTQoS0);
    p.Send_DeviceToCloud("t1", props, azuIoTQoS1);
    // The wait variants take a timeout instead of a QoS and record QoS 1.
    p.SendAndWait_DeviceToCloud("t2", 500);
    p.SendAndWait_DeviceToCloud("t3", props, 500);
    p.Subscribe_CloudToDevice();
    p.UnSubscribe_CloudToDevice();
    p.Subscribe_DeviceTwins();
    p.UnSubscribe_DeviceTwins();
    // A twin GET publishes an empty payload, with the request id carried as $rid after '?'.
    p.Get_DeviceTwinsProperties("r1", azuIoTQoS1);
    p.GetAndWait_DeviceTwinsProperties("r2", 500);
    p.Set_DeviceTwinsProperties("r3", R"({"t":1})", azuIoTQoS0);
    p.SetAndWait_DeviceTwinsProperties("r4", "{}", 500);
    p.Subscribe_DirectMethod();
    p.UnSubscribe_DirectMethod();
    p.RespondPublicMethod("7", 200, "{}", azuIoTQoS0);
    p.RespondAndWaitPublicMethod("8", 404, "no", 500);
    // With a module set, telemetry goes under devices/dev1/modules/m1, while the cloud-to-device
    // subscription keeps the device topic, as the last two expected lines show.
    p.Azure.ModuleId = "m1";
    p.Send_DeviceToCloud("m", azuIoTQoS0);
    p.Subscribe_CloudToDevice();
    // An empty bag leaves the events topic ending in '/', and a bag's text follows that slash
    // directly.
    const std::vector<std::string> expected = {
        "pub devices/dev1/messages/events/ [t0] 0",
        "pub devices/dev1/messages/events/a=1&b&c%2Fd=x%3Ay [t1] 1",
        "wait devices/dev1/messages/events/ [t2] 1 500",
        "wait devices/dev1/messages/events/a=1&b&c%2Fd=x%3Ay [t3] 1 500",
        "sub devices/dev1/messages/devicebound/# 0",
        "unsub devices/dev1/messages/devicebound/#",
        "sub $iothub/twin/res/# 0",
        "unsub $iothub/twin/res/#",
        "pub $iothub/twin/GET/?$rid=r1 [] 1",
        "wait $iothub/twin/GET/?$rid=r2 [] 1 500",
        R"(pub $iothub/twin/PATCH/properties/reported/?$rid=r3 [{"t":1}] 0)",
        "wait $iothub/twin/PATCH/properties/reported/?$rid=r4 [{}] 1 500",
        "sub $iothub/methods/POST/# 0",
        "unsub $iothub/methods/POST/#",
        "pub $iothub/methods/res/200/?$rid=7 [{}] 0",
        "wait $iothub/methods/res/404/?$rid=8 [no] 1 500",
        "pub devices/dev1/modules/m1/messages/events/ [m] 0",
        "sub devices/dev1/messages/devicebound/# 0",
    };
    EXPECT_EQ(p.Calls, expected);
}

TEST(AzureConnectionString, ReadsHubKeysAndTheDeviceItNames) {
    Probe p;
    p.SAS.KeyName = "old";
    // A device's string sets hub, device and key; the key is kept verbatim, '+' and '/' included,
    // and SAS is switched on.
    p.ReadConnectionString("HostName=h.azure-devices.net;DeviceId=other;SharedAccessKey=YWJj+/==");
    EXPECT_EQ(p.Azure.IoTHub, "h.azure-devices.net");
    EXPECT_EQ(p.Azure.DeviceId, "other");  // a device's string names its device
    EXPECT_EQ(p.SAS.SecretKey, "YWJj+/==");
    EXPECT_EQ(p.SAS.KeyName, "");  // missing: cleared
    EXPECT_TRUE(p.SAS.Enabled);
    // A policy's string sets KeyName, and the ModuleId, never set, stays empty.
    p.ReadConnectionString("HostName=h;SharedAccessKeyName=iothubowner;SharedAccessKey=k");
    EXPECT_EQ(p.SAS.KeyName, "iothubowner");
    EXPECT_EQ(p.Azure.DeviceId, "other");  // a policy's string names none: kept
    EXPECT_EQ(p.Azure.ModuleId, "");
    // A module authenticated by its certificate.
    p.ReadConnectionString("HostName=h;DeviceId=d2;ModuleId=m;x509=true");
    EXPECT_EQ(p.Azure.DeviceId, "d2");
    EXPECT_EQ(p.Azure.ModuleId, "m");
    EXPECT_FALSE(p.SAS.Enabled);
    EXPECT_TRUE(p.Certificate.Enabled);
    EXPECT_EQ(p.UserName(), "h/d2/m/api-version=2016-11-14");
}

TEST(AzureHttp, SasTokenSignsTheEncodedResourceItCarries) {
    TvynIoT_Azure_HTTP_Client http;
    http.SAS = {true, 60, "", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="};
    // The resource is signed as given for the given time; Expiry 60 gives se = 1797206399 + 3600,
    // the '+' in the base64 signature becomes %2B, and the key name follows as skn.
    EXPECT_EQ(http.SASAuthorization("0ne00000000/registrations/dev1", "registration", kNow),
              "SharedAccessSignature sr=0ne00000000%2Fregistrations%2Fdev1&sig="
              "854s1mitFPb1f7kSJhrZaPSh8qDYXuWGCORe%2BtFzAVI%3D&se=1797209999&skn=registration");
    // An empty key name writes no skn parameter at all.
    EXPECT_EQ(http.SASAuthorization("h", "", kNow).find("skn"), std::string::npos);
    http.SAS.SecretKey.clear();
    // An empty secret raises runtime_error instead of producing a token.
    EXPECT_THROW(http.SASAuthorization("h", "", kNow), std::runtime_error);
}

TEST(AzureHttp, RegistrationStateAndBlobUri) {
    TvynIoT_Azure_OperationRegistrationState s;
    // The outer status 'assigning' is overridden by the nested registrationState status, and
    // substatus, absent from the JSON, comes out empty.
    s.ReadJSON(R"({"operationId":"op","status":"assigning","registrationState":{"status":"assigned",)"
               R"("assignedHub":"h.azure-devices.net","deviceId":"d","etag":"e"}})");
    EXPECT_EQ(s.OperationId, "op");
    EXPECT_EQ(s.Status, "assigned");  // the registration's own status wins
    EXPECT_EQ(s.AssignedHub, "h.azure-devices.net");
    EXPECT_EQ(s.DeviceId, "d");
    EXPECT_EQ(s.Substatus, "");
    // A second ReadJSON resets each field missing from it, so the earlier OperationId is gone.
    s.ReadJSON(R"({"status":"failed"})");
    EXPECT_EQ(s.OperationId, "");
    EXPECT_EQ(s.Status, "failed");
    TvynFileUploadSasUriResponse r{"c", "acct.blob.core.windows.net", "box", "a b.txt", "?sv=1&sig=x"};
    // The blob name is percent-encoded in the path while the SAS query is appended as given.
    EXPECT_EQ(r.GetBlobUri(), "https://acct.blob.core.windows.net/box/a%20b.txt?sv=1&sig=x");
}

}  // namespace
}  // namespace vyn
