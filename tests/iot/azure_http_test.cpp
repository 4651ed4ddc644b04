// File upload and device provisioning end to end: Azurite (the Azure Storage emulator, npm)
// takes the blob, and azure-rest.py stands in for the hub's file endpoints and the
// provisioning service, checking every SAS authorization it receives.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "iot/vynIoT.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same key the local service is started with, so tokens the client signs verify there.
const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A field of /proc/self/status given in kB (VmRSS, VmHWM), in bytes.
std::int64_t ProcessMemory(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// Incremental SHA-256 over OpenSSL's EVP interface, so a 64 MiB file and its download can be
// hashed chunk by chunk without holding either whole.
class Sha256 {
public:
    Sha256() { EVP_DigestInit_ex(FContext.get(), EVP_sha256(), nullptr); }
    void Update(std::string_view data) { EVP_DigestUpdate(FContext.get(), data.data(), data.size()); }
    // Hex finalizes the context, so it is called once per object; each digest byte becomes two
    // lowercase hex digits, high nibble first.
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(FContext.get(), digest, &size);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned i = 0; i < size; ++i) hex += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
        return hex;
    }

private:
    // Owns the context and frees it with EVP_MD_CTX_free when the object is destroyed.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> FContext{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// Passes only if call throws EIdHTTPProtocolException with code 0 and the cancellation message; a
// normal return is a failure, and any other exception propagates to the test.
void ExpectCancelled(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "not cancelled";
    } catch (const EIdHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        EXPECT_STREQ(e.what(), "Request cancelled.");
    }
}

class AzureRestTest : public ::testing::Test {
protected:
    // One service process serves the whole suite; SSL_CERT_FILE names the test CA so the client's
    // TLS connections to that service can be verified.
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", (test::Certs() + "/ca.pem").c_str(), 1);
        peers = std::make_unique<test::AzureRest>(kKey);
    }
    static void TearDownTestSuite() { peers.reset(); }
    // Each test gets a fresh client configured against the shared service.
    AzureRestTest() { Configure(azure); }
    static void Configure(TvynIoTAzure_MQTT_Client& device) {
        // Hub and provisioning host share one local address and port, so file upload and
        // provisioning both reach the same service.
        device.Azure.IoTHub = "localhost:" + std::to_string(peers->service.port);
        device.Azure.DeviceId = "dev1";
        device.Azure.ProvisioningHost = device.Azure.IoTHub;
        device.SAS.SecretKey = kKey;
    }
    static bool Logged(const std::string& text) {
        // Waits up to 2 s for the text to show up in the service's log.
        return peers->service.process->WaitForLog(text, std::chrono::seconds(2));
    }
    // Runs `call`, which must end cancelled, calling CancelHTTP from another thread once the
    // stand-in has logged `text`; returns how long the call went on after the cancel.
    Clock::duration CancelOnceLogged(const std::string& text, const std::function<void()>& call) {
        // The cancel time is kept as a raw tick count in an atomic, written by the canceller
        // thread and read only after join.
        std::atomic<Clock::rep> cancelledAt{0};
        std::thread canceller([&] {
            // The cancel happens even if the text never appears within 30 s, so the call cannot
            // hang the test forever.
            peers->service.process->WaitForLog(text, 30s);
            std::this_thread::sleep_for(200ms);  // lets a logged answer arrive, so the cancel meets the pause
            cancelledAt = Clock::now().time_since_epoch().count();
            azure.CancelHTTP();
        });
        ExpectCancelled(call);
        canceller.join();
        // Measured after join, so the result spans everything from the cancel to the call's
        // return.
        return Clock::now() - Clock::time_point(Clock::duration(cancelledAt.load()));
    }
    static std::unique_ptr<test::AzureRest> peers;
    TvynIoTAzure_MQTT_Client azure;
};
std::unique_ptr<test::AzureRest> AzureRestTest::peers;

TEST_F(AzureRestTest, UploadNotifiesTheHubAndNeverReplacesABlobUnlessAsked) {
    const std::string file = test::TempDir("upload") + "/report 1.txt";
    std::ofstream(file) << "telemetry";
    // The first upload of the name succeeds: a POST asks for a SAS URI with the blob name, and a
    // success notice with correlation id corr-<name> follows the blob.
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
        // The storage's 409 reaches the caller as the exception's code.
        EXPECT_EQ(e.ErrorCode(), 409) << e.what();
    }
    // The hub is still notified, as a failure with status 500 whose description carries the
    // HTTP/1.1 409 line.
    EXPECT_TRUE(
        Logged(R"(\"isSuccess\":false, \"statusCode\":\"500\", \"statusDescription\":\"HTTP/1.1 409)"))
        << peers->service.process->Log();
    // With overwrite true the same blob is replaced and nothing is thrown.
    azure.UploadStream("report 1.txt", "replaced", true);
}

// With a device key the hub learns the device from the token alone: the token names the device,
// exactly as npm azure-iot-device writes it, for every character a device id may hold.
TEST_F(AzureRestTest, FileUploadTokensNameTheDeviceAsTheSdkDoes) {
    // Ids using '@', ':', '*' and the other characters a device id may hold; the tool signs each
    // for the same hub, key and time with a 3600 s lifetime.
    const std::vector<std::string> ids = {"dev1", "a@b.c", "x-y:z", "star*id", "all@.-:*_!'()"};
    std::vector<std::string> argv = {"node", test::PeersDir() + "/azure-sas-tool.cjs", "hub.example.net", kKey,
                                     "1797206399", "3600"};
    argv.insert(argv.end(), ids.begin(), ids.end());
    // The tool prints two lines per id, the SDK's own token then the upper-case escape variant, so
    // the wait ends once 2 × ids.size() lines exist.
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
    // The same second as the tool's argument; Expiry 60 minutes matches its 3600 s.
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
        // Only ids without '*' are compared with the SDK's own text, because of its lower-case
        // escape.
        if (ids[i].find('*') == std::string::npos) {
            EXPECT_EQ("sdk " + ours, answers[2 * i]);
        }
    }
    TvynIoT_Azure_HTTP_Client policy;
    policy.AzureOptions = {"hub.example.net", "dev1"};
    policy.SAS.KeyName = "iothubowner";
    // With a policy key name the resource is the hub alone, with no device path.
    EXPECT_EQ(policy.FileUploadResource(), "hub.example.net");
}

TEST_F(AzureRestTest, UploadOfADeviceWithAnUnusualIdIsAuthorized) {
    azure.Azure.DeviceId = "all@.-:*_!'()";
    azure.UploadStream("unusual.txt", "x", true);
    // The path percent-encodes '@', ':', '*', '!', the quote and parentheses while '.', '-' and
    // '_' stay, and the service accepts the signature for it.
    EXPECT_TRUE(Logged(R"("path": "/devices/all%40.-%3A%2A_%21%27%28%29/files?api-version=2020-03-13", "authorized": true)"))
        << peers->service.process->Log();
}

TEST_F(AzureRestTest, ARefusedSuccessNoticeIsFollowedByTheFailureNotice) {
    try {
        // The service refuses the success notice for this name; the client raises a 500 and then
        // sends a failure notice with the same correlation id.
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
        // Without a key the upload fails with the same message as MQTT activation.
        azure.UploadStream("a.txt", "x", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "If SAS is enabled, SecretKey cannot be empty.");
    }
}

TEST_F(AzureRestTest, ProvisioningPollsThroughThrottlingUntilAssigned) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    const auto start = Clock::now();
    // Ten seconds are allowed; the call returns true and fills state from the final answer.
    EXPECT_TRUE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-ok", state, 10000));
    EXPECT_GE(Clock::now() - start, 3s);  // the pauses the answers' Retry-After asked for: 2 s, then 1 s
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigned");
    EXPECT_EQ(state->AssignedHub, "hub.example.net");
    EXPECT_EQ(state->DeviceId, "dev-ok");
    // A PUT registers the device, then GETs poll the operation id the PUT returned.
    EXPECT_TRUE(Logged(
        R"("method": "PUT", "path": "/0ne00000000/registrations/dev-ok/register?api-version=2021-06-01", "authorized": true, "body": "{\"registrationId\": \"dev-ok\"}")"))
        << peers->service.process->Log();
    EXPECT_TRUE(Logged(
        R"("method": "GET", "path": "/0ne00000000/registrations/dev-ok/operations/op-dev-ok?api-version=2021-06-01", "authorized": true)"))
        << peers->service.process->Log();
    // The stand-in refuses a status request without the registration's authorization.
    EXPECT_NE(azure.HTTPClient().DPS_DeviceRegistrationStatusLookup("0ne00000000", "dev-ok").find("assigned"),
              std::string::npos);
}

TEST_F(AzureRestTest, ProvisioningWithoutOperationOrPastTheDeadline) {
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    // dev-noop gets no operation back, so the call returns false and the null state is not
    // replaced.
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-noop", state, 10000));
    EXPECT_FALSE(state);  // left as given
    // dev-slow is still assigning at its 1.2 s deadline; false comes back with the last answer
    // kept in state.
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-slow", state, 1200));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, "assigning");
    const auto start = Clock::now();
    EXPECT_FALSE(azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-wait", state, 1500));
    EXPECT_LT(Clock::now() - start, 3s);  // an hour's Retry-After waits no longer than the deadline
    EXPECT_EQ(state->Status, "assigning");
}

TEST_F(AzureRestTest, EveryStepOfUploadAndProvisioningEndsWithinItsLimit) {
    // Accepts connections but never answers, so the first case's handshake stalls.
    const test::Peer mute = test::StartPythonPeer("silent-server.py", {});  // no TLS handshake completes
    // 256 KiB of one repeated byte.
    const std::string blob(256 << 10, 'u');
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    const struct {
        const char* step;
        std::function<void(TvynIoTAzure_MQTT_Client&)> run;
    } cases[] = {
        {"the hub's TLS handshake",
         [&](TvynIoTAzure_MQTT_Client& d) {
             // Points the upload at the silent server, so ConnectTimeout, set to 1 s, ends the TLS
             // handshake.
             d.Azure.IoTHub = "127.0.0.1:" + std::to_string(mute.port);
             d.HTTPClient().ConnectTimeout = 1000;
             d.UploadStream("never.txt", "x", true);
         }},
        {"the answer to the blob",
         [&](TvynIoTAzure_MQTT_Client& d) {
             // A 1 s StallTimeout ends the wait for an answer the service never sends.
             d.HTTPClient().StallTimeout = 1000;
             d.UploadStream("silent-limit.bin", blob, true);
         }},
        {"the answer to the registration",
         [&](TvynIoTAzure_MQTT_Client& d) {
             d.HTTPClient().StallTimeout = 1000;
             d.ProvisioningDeviceClient_Register("0ne00000000", "dev-silent", state, 60000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // A fresh client per case, so a limit set by one case never carries into the next.
        TvynIoTAzure_MQTT_Client device;
        Configure(device);
        const auto start = Clock::now();
        try {
            c.run(device);
            ADD_FAILURE();
        } catch (const EIdHTTPProtocolException& e) {
            EXPECT_EQ(e.ErrorCode(), 0);
            // A limit ends the call as a protocol exception with code 0 whose message names the
            // failed step.
            EXPECT_NE(std::string(e.what()).find(" failed: "), std::string::npos) << e.what();
        }
        // At least 0.9 s shows the 1 s limit was waited out, not skipped.
        EXPECT_GE(Clock::now() - start, 900ms);
        EXPECT_LT(Clock::now() - start, 5s);  // the default limits are 30 s and 60 s
    }
    // An upload ended by its limit still sends the hub a failure notice.
    EXPECT_TRUE(Logged(R"(\"correlationId\":\"corr-silent-limit.bin\", \"isSuccess\":false)"))
        << peers->service.process->Log();
}

TEST_F(AzureRestTest, CancelHTTPEndsUploadsAndProvisioningAtOnce) {
    const std::string blob(256 << 10, 'c');
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> state;
    const struct {
        const char* moment;
        std::string logged;
        std::function<void()> run;
    } cases[] = {
        {"the blob awaits its answer", "/silent/devuploads/silent-cancel.bin",
         [&] { azure.UploadStream("silent-cancel.bin", blob, true); }},
        {"the registration awaits its answer", "/dev-silent-cancel/register",
         [&] { azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-silent-cancel", state, 600000); }},
        {"a pause between polls", "/operations/op-dev-wait-cancel",
         [&] { azure.ProvisioningDeviceClient_Register("0ne00000000", "dev-wait-cancel", state, 600000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        // Each call must return within 1 s of the cancel, whether it waits on a socket or sleeps
        // between polls.
        EXPECT_LT(CancelOnceLogged(c.logged, c.run), 1s);
    }
    // Half-way through the blob, from the uploading thread itself.
    azure.OnUploadProgress = [&](std::int64_t sent, std::int64_t) {
        // The callback runs on the uploading thread; cancelling from it once 1 MiB of the 32 MiB
        // blob is sent stops the upload mid-body.
        if (sent >= (1 << 20)) azure.CancelHTTP();
    };
    ExpectCancelled([&] { azure.UploadStream("mid-blob.bin", std::string(32 << 20, 'm'), true); });
    azure.OnUploadProgress = nullptr;
    // Both cancelled uploads still notify the hub, with status 500 and the cancellation message.
    for (const char* blobName : {"silent-cancel.bin", "mid-blob.bin"}) {
        EXPECT_TRUE(Logged(
            std::string(R"(\"correlationId\":\"corr-)") + blobName +
            R"(\", \"isSuccess\":false, \"statusCode\":\"500\", \"statusDescription\":\"Request cancelled.\")"))
            << peers->service.process->Log();
    }
    azure.CancelHTTP();  // nothing runs: the next upload must not see it
    // The earlier cancel, made while idle, must not carry over into this upload.
    EXPECT_NO_THROW(azure.UploadStream("after-cancel.txt", "x", true));
}

TEST_F(AzureRestTest, AFileIsUploadedFromDiskWithoutBeingHeldInMemory) {
    constexpr std::int64_t kSize = 64 << 20;
    const std::string file = test::TempDir("large") + "/large.bin";
    Sha256 written;
    {
        std::ofstream out(file, std::ios::binary);
        // Seed 7 makes the content reproducible; each 1 MiB chunk is filled 8 bytes at a time from
        // one 64-bit draw and hashed as it is written.
        std::mt19937_64 random(7);
        std::string chunk(1 << 20, '\0');
        for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(chunk.size())) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t bits = random();
                std::memcpy(&chunk[i], &bits, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            written.Update(chunk);
        }
    }
    azure.UploadStream("warm-up.txt", "x", true);  // connections and TLS contexts exist before measuring
    std::int64_t last = -1;
    bool inOrder = true;
    azure.OnUploadProgress = [&](std::int64_t sent, std::int64_t total) {
        // Progress must never go back, and total must always be the file's 64 MiB.
        inOrder = inOrder && sent >= last && total == kSize;
        last = sent;
    };
    std::ofstream peak("/proc/self/clear_refs");
    peak << "5" << std::flush;  // the peak resident size starts again from the present one
    ASSERT_TRUE(peak.good());
    // Resident size before the upload; the peak afterwards minus this is the most the upload
    // added.
    const std::int64_t before = ProcessMemory("VmRSS");
    azure.UploadFile(file, true);
    const std::int64_t grown = ProcessMemory("VmHWM") - before;
    // Holding the file even once would grow it by kSize; a sanitizer's allocator adds some of its own.
    EXPECT_LT(grown, kSize / 2) << "a " << kSize << " bytes file held in memory";
    EXPECT_TRUE(inOrder);
    // The last report has every byte sent.
    EXPECT_EQ(last, kSize);
    EXPECT_TRUE(Logged(R"(\"correlationId\":\"corr-large.bin\", \"isSuccess\":true)"))
        << peers->service.process->Log();
    // The blob as stored, read back through a SAS URI of its own.
    std::unique_ptr<TvynFileUploadSasUriResponse> sasUri;
    // A fresh SAS URI for the same name points at the stored blob, so it can be read back.
    azure.HTTPClient().GetFileUploadSasUri("large.bin", sasUri);
    Sha256 stored;
    TvynHttpRequest get;
    get.Url = sasUri->GetBlobUri();
    // Each received chunk is hashed as it arrives, so the 64 MiB download is not collected either;
    // the callback returns true for every chunk.
    get.OnChunk = [&](std::string_view data) {
        stored.Update(data);
        return true;
    };
    HttpRequest(get, {});
    // Equal digests show the stored blob matches what was written, byte for byte.
    EXPECT_EQ(stored.Hex(), written.Hex());
}

}  // namespace
}  // namespace vyn
