// Azure IoT Hub over MQTT: a device (or a module of one) on TLS port 8883 or a WebSocket on 443,
// authenticated by a shared access signature made from the device key or by its X.509
// certificate; the hub's topics for device-to-cloud and cloud-to-device messages, the device
// twin and direct methods.
#pragma once

#include "foundation/vynBase_Helpers.h"
#include "iot/vynIoT_Azure_HTTP_Client.h"
#include "iot/vynIoT_MQTT_Client.h"

namespace vyn {

enum TazuIoTQoS { azuIoTQoS0, azuIoTQoS1 };

struct TvynIoT_Azure_MQTT_Client_Options {
    std::string DeviceId;
    std::string IoTHub;  // the hub's host name
    std::string ModuleId;  // empty for a device connection
    bool WebSockets = false;
    // The provisioning service's global device endpoint (host, or host:port).
    std::string ProvisioningHost = "global.azure-devices-provisioning.net";
    void Assign(const TvynIoT_Azure_MQTT_Client_Options& source) { *this = source; }
};

class TvynIoT_Azure_MQTT_Client : public TvynIoTMQTT_Client {
public:
    TvynIoT_Azure_MQTT_Client();

    TvynIoT_Azure_MQTT_Client_Options Azure;

    // Reads HostName, SharedAccessKeyName and SharedAccessKey from a connection string, and
    // DeviceId and ModuleId where it names a device; "x509=true" chooses the certificate over SAS.
    void ReadConnectionString(std::string_view value);

    // `properties`: "name=value" lines, sent as the topic's property bag.
    std::uint16_t Send_DeviceToCloud(std::string_view text, TazuIoTQoS qos);
    std::uint16_t Send_DeviceToCloud(std::string_view text, const TvynStringList& properties, TazuIoTQoS qos);
    bool SendAndWait_DeviceToCloud(std::string_view text, int timeoutMs);
    bool SendAndWait_DeviceToCloud(std::string_view text, const TvynStringList& properties, int timeoutMs);
    std::uint16_t Subscribe_CloudToDevice();
    std::uint16_t UnSubscribe_CloudToDevice();
    std::uint16_t Subscribe_DeviceTwins();
    std::uint16_t UnSubscribe_DeviceTwins();
    void Get_DeviceTwinsProperties(std::string_view requestId, TazuIoTQoS qos);
    bool GetAndWait_DeviceTwinsProperties(std::string_view requestId, int timeoutMs);
    std::uint16_t Set_DeviceTwinsProperties(std::string_view requestId, std::string_view text, TazuIoTQoS qos);
    bool SetAndWait_DeviceTwinsProperties(std::string_view requestId, std::string_view text, int timeoutMs);
    std::uint16_t Subscribe_DirectMethod();
    std::uint16_t UnSubscribe_DirectMethod();
    std::uint16_t RespondPublicMethod(std::string_view requestId, int status, std::string_view text, TazuIoTQoS qos);
    bool RespondAndWaitPublicMethod(std::string_view requestId, int status, std::string_view text, int timeoutMs);

    // Uploads a whole file to the hub's storage under its name without directory, refusing to
    // replace a blob of that name unless `overwrite`; blocks until the hub has been told. The
    // file is read as it goes out, so memory does not grow with its size.
    void UploadFile(const std::string& fileName, bool overwrite);
    void UploadStream(const std::string& fileName, std::string_view data, bool overwrite);
    // Raised on the uploading thread as the blob's bytes go out; total is the blob's size.
    std::function<void(std::int64_t sent, std::int64_t total)> OnUploadProgress;
    // Registers with the provisioning service within `timeoutMs` (the whole call, pauses between
    // polls included); true when assigned. `response` (made when empty) holds the last state read.
    bool ProvisioningDeviceClient_Register(const std::string& scopeId, const std::string& registrationId,
                                           std::unique_ptr<TvynIoT_Azure_OperationRegistrationState>& response,
                                           int timeoutMs);
    // The HTTP client, made on first use, with this client's settings.
    TvynIoT_Azure_HTTP_Client& HTTPClient();
    // Ends a running UploadFile, UploadStream or ProvisioningDeviceClient_Register at once (its
    // pauses included): it throws EIdHTTPProtocolException, ErrorCode 0, "Request cancelled.".
    // Does nothing while none runs. Safe from any thread.
    void CancelHTTP();

    // The MQTT user name: hub/device[/module]/api-version=2016-11-14.
    std::string UserName() const;
    // A SAS token valid until `now` plus SAS.Expiry minutes.
    // @throws std::runtime_error when SAS.SecretKey is empty; EConvertError when it is not base64
    std::string SASToken(TvynUtcDateTime now) const;
    // The device-to-cloud topic, with the property bag built from `properties` when given.
    std::string DeviceToCloudTopic(const TvynStringList* properties) const;
    // "name=value" lines as a topic property bag: a=1, b=null and c/d=x:y give a=1&b&c%2Fd=x%3Ay.
    static std::string PropertyBag(const TvynStringList& properties);
    // The property bag of a received topic (what follows its last "/", without a leading "?"),
    // decoded: "name=value" lines, a bare name for a property without a value.
    static TvynStringList ReadPropertyBag(std::string_view topic);

protected:
    void DoApplySettings() override;
    void DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession, std::string& clientId) override;
    // Uploads `size` bytes that `read` gives as they go out (see TvynHttpBodyReader).
    virtual void DoUploadFile(const std::string& fileName, std::int64_t size, const TvynHttpBodyReader& read,
                              bool overwrite);

private:
    std::unique_ptr<TvynIoT_Azure_HTTP_Client> FHTTPClient;
    std::mutex FHTTPClientMutex;  // CancelHTTP meets FHTTPClient being made on another thread
    static TmqttQoS MqttQoS(TazuIoTQoS qos) { return qos == azuIoTQoS1 ? mtqsAtLeastOnce : mtqsAtMostOnce; }
};

}  // namespace vyn
