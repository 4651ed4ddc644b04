// File upload and device provisioning end to end: Azurite (the Azure Storage emulator, npm)
// takes the blob, and azure-rest.py stands in for the hub's file endpoints and the
// provisioning service, checking every SAS authorization it receives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "iot/vynIoT.h"
#include "peers.h"

namespace vyn {
namespace {

const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class AzureRestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", (test::Certs() + "/ca.pem").c_str(), 1);
        peers = std::make_unique<test::AzureRest>(kKey);
    }
    static void TearDownTestSuite() { peers.reset(); }
    AzureRestTest() {
        azure.Azure.IoTHub = "localhost:" + std::to_string(peers->service.port);
        azure.Azure.DeviceId = "dev1";
        azure.Azure.ProvisioningHost = azure.Azure.IoTHub;
        azure.SAS.SecretKey = kKey;
    }
    static bool Logged(const std::string& text) {
        return peers->service.process->WaitForLog(text, std::chrono::seconds(2));
    }
    static std::unique_ptr<test::AzureRest> peers;
    TvynIoTAzure_MQTT_Client azure;
};
std::unique_ptr<test::AzureRest> AzureRestTest::peers;

TEST_F(AzureRestTest, UploadNotifiesTheHubAndNeverReplacesABlobUnlessAsked) {
    const std::string file = test::TempDir("upload") + "/report 1.txt";
    std::ofstream(file) << "telemetry";
    azure.UploadFile(file, false);
    EXPECT_TRUE(Logged(
        R"("method": "POST", "path": "/devices/dev1/files?api-version=2020-03-13", "authorized": true, "body": "{\"blobName\":\"report 1.txt\"}")"))
        << peers->service.process->Log();
    EXPECT_TRUE(Logged(
        R"(\"correlationId\":\"corr-report 1.txt\", \"isSuccess\":true, \"statusCode\":\"200\", \"statusDescription\":\"File uploaded successfully\")"))
        << peers->service.process->Log();
    try {
        azure.UploadFile(file, false);  // "if-none-match: *": Azurite refuses to replace it
        ADD_FAILURE();
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 409) << e.what();
    }
    EXPECT_TRUE(
        Logged(R"(\"isSuccess\":false, \"statusCode\":\"500\", \"statusDescription\":\"HTTP/1.1 409)"))
        << peers->service.process->Log();
    azure.UploadStream("report 1.txt", "replaced", true);
}

// With a device key the hub learns the device from the token alone: the token names the device,
// exactly as npm azure-iot-device writes it, for every character a device id may hold.
TEST_F(AzureRestTest, FileUploadTokensNameTheDeviceAsTheSdkDoes) {
    const std::vector<std::string> ids = {"dev1", "a@b.c", "x-y:z", "star*id", "all@.-:*_!'()"};
    std::vector<std::string> argv = {"node", test::PeersDir() + "/azure-sas-tool.cjs", "hub.example.net", kKey,
                                     "1797206399", "3600"};
    argv.insert(argv.end(), ids.begin(), ids.end());
    test::PeerProcess sdk(argv);
    auto lines = [&](const std::string& log) {
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    ASSERT_TRUE(sdk.WaitForLog([&](const std::string& log) { return lines(log).size() >= 2 * ids.size(); },
                               std::chrono::seconds(30)))
        << sdk.Log();
    const std::vector<std::string> answers = lines(sdk.Log());
    const auto now = TvynUtcDateTime{std::chrono::seconds(1797206399)};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        TvynIoT_Azure_HTTP_Client http;
        http.AzureOptions.IoTHub = "hub.example.net";
        http.AzureOptions.DeviceId = ids[i];
        http.SAS.SecretKey = kKey;
        http.SAS.Expiry = 60;
        const std::string ours = http.SASAuthorization(http.FileUploadResource(), http.SAS.KeyName, now);
        // The SDK writes the escape of "*" in lower case; the hub signs the sr text as carried,
        // so either is valid, and with upper-case escapes the tokens are equal.
        EXPECT_EQ("upper " + ours, answers[2 * i + 1]);
        if (ids[i].find('*') == std::string::npos) {
            EXPECT_EQ("sdk " + ours, answers[2 * i]);
        }
    }
    TvynIoT_Azure_HTTP_Client policy;
    policy.AzureOptions = {"hub.example.net", "dev1"};
    policy.SAS.KeyName = "iothubowner";
    EXPECT_EQ(policy.FileUploadResource(), "hub.example.net");
}

TEST_F(AzureRestTest, UploadOfADeviceWithAnUnusualIdIsAuthorized) {
    azure.Azure.DeviceId = "all@.-:*_!'()";
    azure.UploadStream("unusual.txt", "x", true);
    EXPECT_TRUE(Logged(R"("path": "/devices/all%40.-%3A%2A_%21%27%28%29/files?api-version=2020-03-13", "authorized": true)"))
        << peers->service.process->Log();
}

TEST_F(AzureRestTest, ARefusedSuccessNoticeIsFollowedByTheFailureNotice) {
    try {
        azure.UploadStream("refused-notice.txt", "x", true);
        ADD_FAILURE();
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 500) << e.what();
    }
    EXPECT_TRUE(Logged(
        R"(\"correlationId\":\"corr-refused-notice.txt\", \"isSuccess\":false, \"statusCode\":\"500\", \"statusDescription\":\"HTTP/1.1 500)"))
        << peers->service.process->Log();
}

TEST_F(AzureRestTest, SignedRequestsNeedAKey) {
    azure.SAS.SecretKey.clear();
    try {
        azure.UploadStream("a.txt", "x", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "If SAS is enabled, SecretKey cannot be empty.");
    }
}

TEST_F(AzureRestTest, ProvisioningPollsThroughThrottlingUntilAssigned) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    EXPECT_TRUE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-ok", state, 10000));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigned");
    EXPECT_EQ(state->AssignedHub, "hub.example.net");
    EXPECT_EQ(state->DeviceId, "dev-ok");
    EXPECT_TRUE(Logged(
        R"("method": "PUT", "path": "/0ne00000000/registrations/dev-ok/register?api-version=2021-06-01", "authorized": true, "body": "{\"registrationId\": \"dev-ok\"}")"))
        << peers->service.process->Log();
}

TEST_F(AzureRestTest, ProvisioningWithoutOperationOrPastTheDeadline) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-noop", state, 10000));
    EXPECT_FALSE(state);  // left as given
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-slow", state, 1200));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigning");
}

}  // namespace
}  // namespace vyn
