// File upload and device provisioning end to end: Azurite (the Azure Storage emulator, npm)
// takes the blob, and azure-rest.py stands in for the hub's file endpoints and the
// provisioning service, checking every SAS authorization it receives.
#include <gtest/gtest.h>

#include <fstream>

#include "iot/vynIoT.h"
#include "peers.h"

namespace vyn {
namespace {

const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class AzureRest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string c = test::Certs();
        ::setenv("SSL_CERT_FILE", (c + "/ca.pem").c_str(), 1);
        azurite.port = test::FreePort();
        azurite.process = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            test::PeersDir() + "/node_modules/.bin/azurite-blob", "--blobHost", "127.0.0.1", "--blobPort",
            std::to_string(azurite.port), "--cert", c + "/server.pem", "--key", c + "/server.key",
            "--inMemoryPersistence", "--disableTelemetry", "--skipApiVersionCheck", "--silent"});
        ASSERT_TRUE(test::WaitForPort(azurite.port)) << azurite.process->Log();
        service = test::StartPythonPeer(
            "azure-rest.py", {"--cert", c + "/server.pem", "--key-file", c + "/server.key", "--cafile", c + "/ca.pem",
                              "--key", kKey, "--azurite", "https://127.0.0.1:" + std::to_string(azurite.port)});
    }
    static void TearDownTestSuite() {
        service.process.reset();
        azurite.process.reset();
    }
    AzureRest() {
        azure.Azure.IoTHub = "localhost:" + std::to_string(service.port);
        azure.Azure.DeviceId = "dev1";
        azure.Azure.ProvisioningHost = azure.Azure.IoTHub;
        azure.SAS.SecretKey = kKey;
    }
    static bool Logged(const std::string& text) { return service.process->WaitForLog(text, std::chrono::seconds(2)); }
    static test::Peer azurite, service;
    TvynIoTAzure_MQTT_Client azure;
};
test::Peer AzureRest::azurite, AzureRest::service;

TEST_F(AzureRest, UploadNotifiesTheHubAndNeverReplacesABlobUnlessAsked) {
    const std::string file = test::TempDir("upload") + "/report 1.txt";
    std::ofstream(file) << "telemetry";
    azure.UploadFile(file, false);
    EXPECT_TRUE(Logged(R"("method": "POST", "path": "/devices/dev1/files?api-version=2020-03-13", "authorized": true, "body": "{\"blobName\":\"report 1.txt\"}")"))
        << service.process->Log();
    EXPECT_TRUE(Logged(R"(\"correlationId\":\"corr-report 1.txt\", \"isSuccess\":true, \"statusCode\":\"200\", \"statusDescription\":\"File uploaded successfully\")"))
        << service.process->Log();
    try {
        azure.UploadFile(file, false);  // "if-none-match: *": Azurite refuses to replace it
        ADD_FAILURE();
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 409) << e.what();
    }
    EXPECT_TRUE(Logged(R"(\"isSuccess\":false, \"statusCode\":\"500\", \"statusDescription\":\"HTTP/1.1 409)"))
        << service.process->Log();
    azure.UploadStream("report 1.txt", "replaced", true);
}

TEST_F(AzureRest, SignedRequestsNeedAKey) {
    azure.SAS.SecretKey.clear();
    try {
        azure.UploadStream("a.txt", "x", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "If SAS is enabled, SecretKey cannot be empty.");
    }
}

TEST_F(AzureRest, ProvisioningPollsThroughThrottlingUntilAssigned) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    EXPECT_TRUE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-ok", state, 10000));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigned");
    EXPECT_EQ(state->AssignedHub, "hub.example.net");
    EXPECT_EQ(state->DeviceId, "dev-ok");
    EXPECT_TRUE(Logged(R"("method": "PUT", "path": "/0ne00000000/registrations/dev-ok/register?api-version=2021-06-01", "authorized": true, "body": "{\"registrationId\": \"dev-ok\"}")"))
        << service.process->Log();
}

TEST_F(AzureRest, ProvisioningWithoutOperationOrPastTheDeadline) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-noop", state, 10000));
    EXPECT_FALSE(state);  // left as given
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-slow", state, 1200));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigning");
}

}  // namespace
}  // namespace vyn
