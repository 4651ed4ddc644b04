/*
 * Talks to Azure IoT Hub and the Device Provisioning Service over HTTPS. Each request first resets
 * the shared Request headers to JSON (DoJSONHeaders) and, when SAS is enabled, adds a
 * SharedAccessSignature header (DoPrepareRequest), then posts to a URL whose outside texts are
 * percent-encoded and whose JSON body is escaped by Quoted. A file upload runs
 * GetFileUploadSasUri, the blob PUT and CompleteFileUpload in that order, always closing with a
 * notice to the hub. Registration sends one register request and then polls the operation, with
 * BeforeDeadline cutting each request's ReadTimeout so that `timeoutMs` bounds the whole call.
 */
#include "iot/vynIoT_Azure_HTTP_Client.h"

#include <cstdio>

#include "foundation/vynJSON.h"
#include "platform/vynPlatform_Base64.h"
#include "platform/vynPlatform_Mime.h"

namespace vyn {

namespace {

constexpr char kHubApi[] = "2020-03-13";
constexpr char kProvisioningApi[] = "2021-06-01";
constexpr std::chrono::milliseconds kAssigningPause{500}, kThrottledPause{1000}, kLongestPause{60000};
// A cancelled upload's failure notice: the user asked to stop, not to wait for the hub.
constexpr std::chrono::milliseconds kCancelNoticeTime{5000};

// A member's raw text, or empty when the member is absent.
std::string Member(const TvynJSON& json, std::string_view name) {
    const auto node = json.GetNode(name);
    return node ? node->Value() : std::string();
}

// Texts from outside go into bodies JSON-escaped (quotes, backslashes and control characters
// only) and into paths percent-encoded, so that they cannot change the request; ordinary texts
// come out unchanged.
std::string Quoted(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 32) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Segment(std::string_view text) { return PercentEncodeUtf8(text); }

}  // namespace

// Only the blob name is encoded here: the host, container and SAS token go in as the hub returned
// them.
std::string TvynFileUploadSasUriResponse::GetBlobUri() const {
    return "https://" + HostName + "/" + ContainerName + "/" + PercentEncodeUtf8(BlobName) + SasToken;
}

void TvynIoT_Azure_OperationRegistrationState::ReadJSON(std::string_view value) {
    Raw.assign(value);
    TvynJSON json;
    json.Read(value);
    OperationId = Member(json, "operationId");
    Status = Member(json, "status");
    const auto state = json.GetNode("registrationState");
    if (!state) return;
    const TvynJSON& r = *state->JSONObject();
    RegistrationId = Member(r, "registrationId");
    CreatedDateTimeUtc = Member(r, "createdDateTimeUtc");
    AssignedHub = Member(r, "assignedHub");
    DeviceId = Member(r, "deviceId");
    // Replaces the top-level Status read above, with the status inside "registrationState".
    Status = Member(r, "status");
    Substatus = Member(r, "substatus");
    LastUpdatedDateTimeUtc = Member(r, "lastUpdatedDateTimeUtc");
    Etag = Member(r, "etag");
}

TvynIoT_Azure_HTTP_Client::TvynIoT_Azure_HTTP_Client() { SAS.Expiry = 0; }

std::string TvynIoT_Azure_HTTP_Client::SASAuthorization(const std::string& resource,
                                                        const std::string& keyName,
                                                        TvynUtcDateTime now) const {
    if (SAS.SecretKey.empty()) throw std::runtime_error("If SAS is enabled, SecretKey cannot be empty.");
    // `se` comes from SAS.ExpiryText; per the header, it lies SAS.Expiry minutes after `now`.
    const std::string se = SAS.ExpiryText(now);
    const std::string sr = PercentEncodeUtf8(resource);
    // The service checks the signature over the sr text the token carries, so that is signed.
    const std::string sig = HmacSha256Text(sr + "\n" + se, Base64Decode(SAS.SecretKey), true);
    // The signature is percent-encoded as well, because its text may hold characters that would
    // break the query. `skn` is added only for a shared-access policy; a device key sends none.
    std::string token = "SharedAccessSignature sr=" + sr + "&sig=" + PercentEncodeUtf8(sig) + "&se=" + se;
    if (!keyName.empty()) token += "&skn=" + PercentEncodeUtf8(keyName);
    return token;
}

std::string TvynIoT_Azure_HTTP_Client::FileUploadResource() const {
    const std::string& hub = AzureOptions.IoTHub;
    return SAS.KeyName.empty() ? hub + "/devices/" + AzureOptions.DeviceId : hub;
}

void TvynIoT_Azure_HTTP_Client::DoSASAuthorization(const std::string& resource, const std::string& keyName) {
    Request.CustomHeaders.Add("Authorization: " + SASAuthorization(resource, keyName, LocalToUtc()));
}

void TvynIoT_Azure_HTTP_Client::DoJSONHeaders() {
    // Clearing the custom headers first keeps an earlier request's Authorization or blob headers
    // off this one.
    Request.CustomHeaders.Clear();
    Request.ContentType = "application/json";
    Request.Accept = "application/json";
    Request.ContentEncoding = "utf-8";
}

void TvynIoT_Azure_HTTP_Client::DoPrepareRequest(const std::string& resource, const std::string& keyName) {
    DoJSONHeaders();
    if (SAS.Enabled) DoSASAuthorization(resource, keyName);
}

// An existing `response` is reused: every field is overwritten, and a member missing from the
// answer leaves that field empty.
void TvynIoT_Azure_HTTP_Client::GetFileUploadSasUri(const std::string& fileName,
                                                    std::unique_ptr<TvynFileUploadSasUriResponse>& response) {
    const std::string& hub = AzureOptions.IoTHub;
    DoPrepareRequest(FileUploadResource(), SAS.KeyName);
    const std::string answer = Post(
        "https://" + hub + "/devices/" + Segment(AzureOptions.DeviceId) + "/files?api-version=" + kHubApi,
        R"({"blobName":")" + Quoted(fileName) + R"("})");
    TvynJSON json;
    json.Read(answer);
    if (!response) response = std::make_unique<TvynFileUploadSasUriResponse>();
    response->BlobName = Member(json, "blobName");
    response->ContainerName = Member(json, "containerName");
    response->CorrelationId = Member(json, "correlationId");
    response->HostName = Member(json, "hostName");
    response->SasToken = Member(json, "sasToken");
}

void TvynIoT_Azure_HTTP_Client::UploadFile(const TvynFileUploadSasUriResponse& sasUri, std::string_view data,
                                           bool overwrite) {
    UploadFile(sasUri, static_cast<std::int64_t>(data.size()), MemoryBodyReader(data), overwrite);
}

void TvynIoT_Azure_HTTP_Client::UploadFile(const TvynFileUploadSasUriResponse& sasUri, std::int64_t size,
                                           const TvynHttpBodyReader& read, bool overwrite,
                                           const TvynHttpProgress& onProgress) {
    TCancelScope cancellable(*this);
    // No Authorization header is added for the PUT: the storage service accepts the blob URI's own
    // SAS token.
    DoJSONHeaders();
    try {
        // Replaces the JSON content type DoJSONHeaders set with the MIME type guessed from the
        // blob name.
        Request.ContentType = MimeTypeForFile(sasUri.BlobName);
        Request.CustomHeaders.Add("x-ms-blob-type: BlockBlob");
        if (!overwrite) Request.CustomHeaders.Add("if-none-match: *");  // never replace a blob
        Put(sasUri.GetBlobUri(), size, read, onProgress);
        // The success notice sits inside the try, so a hub that refuses it still gets the failure
        // notice from the handler.
        CompleteFileUpload(sasUri.CorrelationId, true, 200, "File uploaded successfully");
    } catch (const std::exception& e) {
        // The hub hears of the failure (also of a refused success notice) before the caller does;
        // a failing failure notice takes its place, except after a cancel.
        if (Cancelled()) {
            ReportCancelledUpload(sasUri.CorrelationId, e.what());
        } else {
            CompleteFileUpload(sasUri.CorrelationId, false, 500, e.what());
        }
        // A plain `throw;` passes on the original exception rather than the notice's outcome.
        throw;
    }
}

void TvynIoT_Azure_HTTP_Client::ReportCancelledUpload(const std::string& correlationId,
                                                      const std::string& reason) {
    // Without clearing, the notice request would stop at once under the cancel that ended the
    // upload.
    ClearCancel();  // a new Cancel still ends the notice
    try {
        // The notice gets at most kCancelNoticeTime of its own, so a Cancel is not held up by a
        // slow hub.
        BeforeDeadline(std::chrono::steady_clock::now() + kCancelNoticeTime,
                       [&] { return CompleteFileUpload(correlationId, false, 500, reason); });
    } catch (const std::exception&) {
        // Best effort: the hub forgets an upload that is never completed.
    }
}

std::string TvynIoT_Azure_HTTP_Client::CompleteFileUpload(const std::string& correlationId, bool success,
                                                          int statusCode,
                                                          const std::string& statusDescription) {
    const std::string& hub = AzureOptions.IoTHub;
    DoPrepareRequest(FileUploadResource(), SAS.KeyName);
    // For success with 200 the body is {"correlationId":"<id>", "isSuccess":true,
    // "statusCode":"200", "statusDescription":"File uploaded successfully"}; the status code goes
    // in as a JSON string.
    const std::string body = R"({"correlationId":")" + Quoted(correlationId) + R"(", "isSuccess":)" +
                             (success ? "true" : "false") + R"(, "statusCode":")" +
                             std::to_string(statusCode) + R"(", "statusDescription":")" +
                             Quoted(statusDescription) + R"("})";
    return Post("https://" + hub + "/devices/" + Segment(AzureOptions.DeviceId) +
                    "/files/notifications?api-version=" + kHubApi,
                body);
}

std::string TvynIoT_Azure_HTTP_Client::ProvisioningUrl(const std::string& path) const {
    return "https://" + AzureOptions.ProvisioningHost + path;
}

void TvynIoT_Azure_HTTP_Client::PrepareProvisioningRequest(const std::string& scopeId,
                                                           const std::string& registrationId) {
    // The signed resource is "{scopeId}/registrations/{registrationId}" with the key name
    // "registration"; SASAuthorization percent-encodes it, and the URL path encodes each segment
    // separately.
    DoPrepareRequest(scopeId + "/registrations/" + registrationId, "registration");
}

std::string TvynIoT_Azure_HTTP_Client::DPS_RegisterDevice(const std::string& scopeId,
                                                          const std::string& registrationId) {
    PrepareProvisioningRequest(scopeId, registrationId);
    return Put(ProvisioningUrl("/" + Segment(scopeId) + "/registrations/" + Segment(registrationId) +
                               "/register?api-version=" + kProvisioningApi),
               R"({"registrationId": ")" + Quoted(registrationId) + R"("})");
}

std::string TvynIoT_Azure_HTTP_Client::DPS_OperationStatusLookup(const std::string& scopeId,
                                                                 const std::string& registrationId,
                                                                 const std::string& operationId) {
    PrepareProvisioningRequest(scopeId, registrationId);
    return Get(ProvisioningUrl("/" + Segment(scopeId) + "/registrations/" + Segment(registrationId) +
                               "/operations/" + Segment(operationId) + "?api-version=" + kProvisioningApi));
}

std::string TvynIoT_Azure_HTTP_Client::DPS_DeviceRegistrationStatusLookup(const std::string& scopeId,
                                                                          const std::string& registrationId) {
    PrepareProvisioningRequest(scopeId, registrationId);
    // Posts the registration id to the registration's own path, without the "/register" or
    // "/operations" suffix.
    return Post(ProvisioningUrl("/" + Segment(scopeId) + "/registrations/" + Segment(registrationId) +
                                "?api-version=" + kProvisioningApi),
                R"({"registrationId": ")" + Quoted(registrationId) + R"("})");
}

std::string TvynIoT_Azure_HTTP_Client::BeforeDeadline(TDeadline deadline,
                                                      const std::function<std::string()>& request) {
    using namespace std::chrono;
    const int own = ReadTimeout;
    // Rounded up and at least 1 ms: with 0.4 ms left the timeout is 1, and a deadline already past
    // still gives a short timeout instead of 0.
    const auto left = static_cast<int>(
        std::max<milliseconds::rep>(1, ceil<milliseconds>(deadline - steady_clock::now()).count()));
    // Example: with a ReadTimeout of 30000 and 2300 ms left the request gets 2300; with a
    // ReadTimeout of 0 it gets all 2300.
    ReadTimeout = own > 0 ? std::min(own, left) : left;
    // The destructor puts the caller's ReadTimeout back even when `request` throws.
    struct Restore {
        int& field;
        int value;
        ~Restore() { field = value; }
    } restore{ReadTimeout, own};
    return request();
}

bool TvynIoT_Azure_HTTP_Client::ProvisioningDeviceClient_Register(
    const std::string& scopeId, const std::string& registrationId,
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState>& response, int timeoutMs) {
    TCancelScope cancellable(*this);
    const TDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TvynIoT_Azure_OperationRegistrationState first;
    first.ReadJSON(BeforeDeadline(deadline, [&] { return DPS_RegisterDevice(scopeId, registrationId); }));
    // With no operation id there is nothing to poll; `response` is then neither created nor
    // changed.
    if (first.OperationId.empty()) return false;
    if (!response) response = std::make_unique<TvynIoT_Azure_OperationRegistrationState>();
    // Each pass updates `*response` in place, so after the loop it holds the last state read.
    while (PollRegistration(scopeId, registrationId, first.OperationId, *response, deadline)) {}
    return response->Status == "assigned";
}

bool TvynIoT_Azure_HTTP_Client::PollRegistration(const std::string& scopeId,
                                                 const std::string& registrationId,
                                                 const std::string& operationId,
                                                 TvynIoT_Azure_OperationRegistrationState& state,
                                                 TDeadline deadline) {
    using namespace std::chrono;
    milliseconds pause = kAssigningPause;
    try {
        state.ReadJSON(BeforeDeadline(
            deadline, [&] { return DPS_OperationStatusLookup(scopeId, registrationId, operationId); }));
        // Any status other than "assigning" ends polling; the caller then checks it for
        // "assigned".
        if (state.Status != "assigning") return false;
    } catch (const EIdHTTPProtocolException& e) {
        // An error code of 0 after the deadline, and not after a Cancel, is a read cut short by
        // BeforeDeadline, so it ends polling like the deadline itself. A cancelled read and other
        // errors go on to the next checks.
        const bool timeUp = e.ErrorCode() == 0 && !Cancelled() && steady_clock::now() >= deadline;
        if (timeUp) return false;
        if (e.ErrorCode() != 429) throw;
        pause = kThrottledPause;  // says nothing of the registration: ask again after a pause
    }
    // The pause never runs past the deadline. Example: Retry-After asks for 3 s with 1200 ms left,
    // so the pause is 1200 ms and the check below then returns false.
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) return false;
    // After a 429, ResponseHeader reads the throttled answer's Retry-After.
    Pause(std::min(RetryAfterDelay(ResponseHeader("Retry-After"), pause, kLongestPause), left));
    return steady_clock::now() < deadline;
}

}  // namespace vyn
