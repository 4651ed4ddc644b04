// The REST exchanges of an Azure device besides MQTT: uploading a file to the storage linked to
// the hub (ask for an upload SAS URI, PUT the blob, notify the hub) and registering the device
// with the Device Provisioning Service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/vynBase_Helpers.h"
#include "iot/vynIoT_Client.h"

namespace vyn {

struct TvynIoT_Azure_HTTP_Client_Options {
    std::string IoTHub;  // the hub's host name
    std::string DeviceId;
    // The provisioning service's global device endpoint (host, or host:port).
    std::string ProvisioningHost = "global.azure-devices-provisioning.net";
    void Assign(const TvynIoT_Azure_HTTP_Client_Options& source) { *this = source; }
};

struct TvynFileUploadSasUriResponse {
    std::string CorrelationId, HostName, ContainerName, BlobName, SasToken;
    // https://HostName/ContainerName/BlobName + SasToken (the blob name percent-encoded).
    std::string GetBlobUri() const;
};

struct TvynIoT_Azure_OperationRegistrationState {
    std::string OperationId, Status, RegistrationId, CreatedDateTimeUtc, AssignedHub, DeviceId, Substatus,
        LastUpdatedDateTimeUtc, Etag, Raw;
    // Reads a provisioning answer: the top-level operation id and status, then, from
    // "registrationState", its members (its status replacing the top-level one).
    void ReadJSON(std::string_view value);
};

class TvynIoT_Azure_HTTP_Client : public TvynIoT_HTTPClient {
public:
    TvynIoT_Azure_HTTP_Client();

    TvynIoT_Azure_HTTP_Client_Options AzureOptions;
    TvynIoTComponent_Client_SAS SAS;

    void GetFileUploadSasUri(const std::string& fileName, std::unique_ptr<TvynFileUploadSasUriResponse>& response);
    // PUTs the blob, then tells the hub the outcome (also on failure, before the error goes on).
    void UploadFile(const TvynFileUploadSasUriResponse& sasUri, std::string_view data, bool overwrite);
    // The same for `size` bytes that `read` gives as they go out, raising `onProgress`. After a
    // Cancel the hub is told of the failure too, within a short time of its own.
    void UploadFile(const TvynFileUploadSasUriResponse& sasUri, std::int64_t size,
                    const TvynHttpBodyReader& read, bool overwrite, const TvynHttpProgress& onProgress = {});
    std::string CompleteFileUpload(const std::string& correlationId, bool success, int statusCode,
                                   const std::string& statusDescription);
    std::string DPS_RegisterDevice(const std::string& scopeId, const std::string& registrationId);
    std::string DPS_OperationStatusLookup(const std::string& scopeId, const std::string& registrationId,
                                          const std::string& operationId);
    std::string DPS_DeviceRegistrationStatusLookup(const std::string& scopeId, const std::string& registrationId);
    // Registers with the provisioning service and polls the operation while it is "assigning",
    // pausing as each answer's Retry-After asks (at most 60 s; without one 500 ms, or 1 s after
    // a 429). `timeoutMs` bounds the whole call, requests and pauses; a poll cut short by it
    // ends the call as a deadline does. True when assigned; `response` (made when empty) holds
    // the last state read. Cancel ends it at once, pauses included.
    bool ProvisioningDeviceClient_Register(
        const std::string& scopeId, const std::string& registrationId,
        std::unique_ptr<TvynIoT_Azure_OperationRegistrationState>& response, int timeoutMs);

    // The "SharedAccessSignature sr=...&sig=...&se=...[&skn=...]" value for `resource`, valid
    // until `now` plus SAS.Expiry minutes.
    std::string SASAuthorization(const std::string& resource, const std::string& keyName, TvynUtcDateTime now) const;
    // What the file-upload requests sign: with a device key (no key name) the hub knows the
    // device only from the token, so "{hub}/devices/{deviceId}"; with a shared-access policy
    // (SAS.KeyName) the hub itself.
    std::string FileUploadResource() const;

protected:
    virtual void DoSASAuthorization(const std::string& resource, const std::string& keyName);
    virtual void DoJSONHeaders();
    virtual void DoPrepareRequest(const std::string& resource, const std::string& keyName);

private:
    using TDeadline = std::chrono::steady_clock::time_point;
    std::string ProvisioningUrl(const std::string& path) const;
    // The service signs every request of a registration as its register request.
    void PrepareProvisioningRequest(const std::string& scopeId, const std::string& registrationId);
    // One status lookup and the pause it asks for; false once polling is over.
    bool PollRegistration(const std::string& scopeId, const std::string& registrationId,
                          const std::string& operationId, TvynIoT_Azure_OperationRegistrationState& state,
                          TDeadline deadline);
    // Runs `request` with ReadTimeout cut to what is left until `deadline`.
    std::string BeforeDeadline(TDeadline deadline, const std::function<std::string()>& request);
    void ReportCancelledUpload(const std::string& correlationId, const std::string& reason);
};

}  // namespace vyn
