/*
 * Connects a device, or a module of it, to Azure IoT Hub over MQTT and builds the hub's topics.
 * ReadConnectionString fills the Azure, SAS and Certificate options; DoApplySettings turns them
 * into the transport's host, port and WebSocket path and the MQTT user name and password;
 * DoMQTTBeforeConnect sets the client id. The send, twin and direct-method calls format topics
 * from DeviceId/ModuleId, with property bags encoded by EncodeProperty and request ids checked
 * before any publish. File upload and provisioning go through one HTTP client, created on first
 * use and given the current settings on every access.
 */
#include "iot/vynIoT_Azure_MQTT_Client.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/vynPlatform_Base64.h"

namespace vyn {

namespace {

constexpr char kApiVersion[] = "api-version=2016-11-14";

// A property name or value as the hub takes it in a topic: URL-encoded, so that "&", "=" and
// "%" inside it cannot change how the bag splits or decodes.
std::string EncodeProperty(std::string_view text) {
    // Example: "a&b" becomes "a%26b" and a blank becomes "%20"; each UTF-8 byte at or above 127 is
    // escaped on its own, so "é" (C3 A9) becomes "%C3%A9".
    static constexpr std::string_view kEscaped = "*<>#%\"{}|\\^[]`+ /:&=?";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 32 && b < 127 && kEscaped.find(c) == std::string_view::npos) {
            out += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += {'%', kHex[b >> 4], kHex[b & 15]};
        }
    }
    return out;
}

// %XX sequences back to bytes ("+" stays: the hub writes a blank as %20).
std::string DecodeProperty(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&](std::size_t at) { return std::isxdigit(static_cast<unsigned char>(text[at])) != 0; };
        // A "%" without two hex digits after it stays as it is: "a%20b" gives "a b", while "%G1"
        // and a trailing "%4" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(i + 1) && hex(i + 2)) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A request id goes into a topic as it is: one that would change the topic is refused.
std::string_view CheckedRequestId(std::string_view requestId) {
    const bool bad = std::any_of(requestId.begin(), requestId.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 || std::string_view("#+/?&=").find(c) != std::string_view::npos;
    });
    // The arguments are checked before the topic is formatted, so a refused id throws before
    // DoIoTPublish is called.
    if (requestId.empty() || bad) {
        std::string shown(requestId);
        // Control characters are shown as "?" so that the message itself stays printable.
        std::replace_if(shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, '?');
        throw std::invalid_argument("Azure IoT: the request id \"" + shown +
                                    "\" cannot stand in a topic (empty, or holding # + / ? & = or a control "
                                    "character); nothing was sent.");
    }
    return requestId;
}

}  // namespace

// SAS is the default way to authenticate; ReadConnectionString can switch to a certificate.
TvynIoT_Azure_MQTT_Client::TvynIoT_Azure_MQTT_Client() { SAS.Enabled = true; }

void TvynIoT_Azure_MQTT_Client::ReadConnectionString(std::string_view value) {
    TvynStringList parts;
    parts.Delimiter = ';';
    // The string is "name=value" pairs separated by ";"; a name that is absent reads as empty.
    parts.SetDelimitedText(value);
    auto valueOf = [&](std::string_view name) {
        const int i = parts.IndexOfName(name);
        return i < 0 ? std::string() : parts.ValueFromIndex(i);
    };
    // These three are always overwritten, so a string without a key clears an earlier one.
    Azure.IoTHub = valueOf("HostName");
    SAS.KeyName = valueOf("SharedAccessKeyName");
    SAS.SecretKey = valueOf("SharedAccessKey");
    // A device's (or module's) string names it; a policy's names no device and keeps the one set.
    if (parts.IndexOfName("DeviceId") >= 0) {
        Azure.DeviceId = valueOf("DeviceId");
        Azure.ModuleId = valueOf("ModuleId");
    }
    // "x509=true", in any letter case, selects the client certificate and turns SAS off; any other
    // value or none turns SAS on.
    const bool x509 = SameTextNoCase(valueOf("x509"), "true");
    Certificate.Enabled = x509;
    SAS.Enabled = !x509;
}

std::string TvynIoT_Azure_MQTT_Client::UserName() const {
    // Example: "{hub}/{device}/{module}/" followed by kApiVersion; without a module the module
    // part is left out.
    std::string user = Azure.IoTHub + "/" + Azure.DeviceId;
    if (!Azure.ModuleId.empty()) user += "/" + Azure.ModuleId;
    return user + "/" + kApiVersion;
}

std::string TvynIoT_Azure_MQTT_Client::SASToken(TvynUtcDateTime now) const {
    if (SAS.SecretKey.empty()) throw std::runtime_error("If SAS is enabled, SecretKey cannot be empty.");
    const std::string se = SAS.ExpiryText(now);
    // A module signs its own resource "{hub}/devices/{device}/modules/{module}". No key name is
    // appended, as the key is the device's or module's own.
    std::string resource = Azure.IoTHub + "/devices/" + Azure.DeviceId;
    if (!Azure.ModuleId.empty()) resource += "/modules/" + Azure.ModuleId;
    const std::string sr = PercentEncodeUnits(resource);
    const TBytes key = Base64Decode(SAS.SecretKey);
    const std::string sig = PercentEncodeUnits(HmacSha256Text(sr + "\n" + se, key, true));
    return "SharedAccessSignature sr=" + sr + "&sig=" + sig + "&se=" + se;
}

std::string TvynIoT_Azure_MQTT_Client::PropertyBag(const TvynStringList& properties) {
    std::string bag;
    // Example: lines "a=1", "b", "c=null" and "=x" give "a=1&b=&c". A line without "=" gets an
    // empty value, the value "null" drops the "=", and a line with an empty name is skipped.
    for (int i = 0; i < properties.Count(); ++i) {
        const std::string& line = properties[i];
        const std::size_t eq = line.find('=');
        const std::string name = EncodeProperty(std::string_view(line).substr(0, eq));
        if (name.empty()) continue;
        const std::string value = eq == std::string::npos ? std::string() : EncodeProperty(line.substr(eq + 1));
        if (!bag.empty()) bag += "&";
        bag += value == "null" ? name : name + "=" + value;
    }
    return bag;
}

TvynStringList TvynIoT_Azure_MQTT_Client::ReadPropertyBag(std::string_view topic) {
    // Only the text after the last "/" is read, so the bag must be the topic's final segment.
    std::string_view bag = topic.substr(topic.find_last_of('/') + 1);  // npos + 1: the whole text
    if (!bag.empty() && bag.front() == '?') bag.remove_prefix(1);
    TvynStringList lines;
    while (!bag.empty()) {
        const std::size_t amp = bag.find('&');
        const std::string_view pair = bag.substr(0, amp);
        bag = amp == std::string_view::npos ? std::string_view() : bag.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        // Empty pairs and pairs with no name before "=" are dropped. A name without "=" is kept
        // alone, and "k=v%20w" gives "k=v w".
        if (pair.empty() || eq == 0) continue;
        lines.Add(eq == std::string_view::npos ? DecodeProperty(pair)
                                               : DecodeProperty(pair.substr(0, eq)) + "=" + DecodeProperty(pair.substr(eq + 1)));
    }
    return lines;
}

std::string TvynIoT_Azure_MQTT_Client::DeviceToCloudTopic(const TvynStringList* properties) const {
    std::string topic = Azure.ModuleId.empty()
                            ? FormatTopic("devices/%s/messages/events/", {Azure.DeviceId})
                            : FormatTopic("devices/%s/modules/%s/messages/events/", {Azure.DeviceId, Azure.ModuleId});
    // The bag follows the trailing "/" of the events topic directly.
    if (properties) topic += PropertyBag(*properties);
    return topic;
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Send_DeviceToCloud(std::string_view text, TazuIoTQoS qos) {
    return DoIoTPublish(DeviceToCloudTopic(nullptr), text, MqttQoS(qos), false);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Send_DeviceToCloud(std::string_view text, const TvynStringList& properties,
                                                             TazuIoTQoS qos) {
    return DoIoTPublish(DeviceToCloudTopic(&properties), text, MqttQoS(qos), false);
}

bool TvynIoT_Azure_MQTT_Client::SendAndWait_DeviceToCloud(std::string_view text, int timeoutMs) {
    // The waiting calls publish at least once, because the wait needs the broker's acknowledgement
    // and a QoS 0 publish never gets one.
    return DoIoTPublishAndWait(DeviceToCloudTopic(nullptr), text, mtqsAtLeastOnce, false, timeoutMs);
}

bool TvynIoT_Azure_MQTT_Client::SendAndWait_DeviceToCloud(std::string_view text, const TvynStringList& properties,
                                                          int timeoutMs) {
    return DoIoTPublishAndWait(DeviceToCloudTopic(&properties), text, mtqsAtLeastOnce, false, timeoutMs);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Subscribe_CloudToDevice() {
    // A module's connection, too, receives on its device's topic.
    return DoIoTSubscribe(FormatTopic("devices/%s/messages/devicebound/#", {Azure.DeviceId}), mtqsAtMostOnce);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::UnSubscribe_CloudToDevice() {
    return DoIoTUnSubscribe(FormatTopic("devices/%s/messages/devicebound/#", {Azure.DeviceId}));
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Subscribe_DeviceTwins() {
    // The hub answers twin GET and PATCH requests under this topic, so subscribing to it comes
    // before Get_ or Set_DeviceTwinsProperties for their answers to arrive.
    return DoIoTSubscribe("$iothub/twin/res/#", mtqsAtMostOnce);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::UnSubscribe_DeviceTwins() { return DoIoTUnSubscribe("$iothub/twin/res/#"); }

void TvynIoT_Azure_MQTT_Client::Get_DeviceTwinsProperties(std::string_view requestId, TazuIoTQoS qos) {
    // The request id comes back in the answer's topic, which pairs the answer with this request;
    // the GET's body is empty.
    DoIoTPublish(FormatTopic("$iothub/twin/GET/?$rid=%s", {CheckedRequestId(requestId)}), "", MqttQoS(qos), false);
}

bool TvynIoT_Azure_MQTT_Client::GetAndWait_DeviceTwinsProperties(std::string_view requestId, int timeoutMs) {
    return DoIoTPublishAndWait(FormatTopic("$iothub/twin/GET/?$rid=%s", {CheckedRequestId(requestId)}), "", mtqsAtLeastOnce, false,
                               timeoutMs);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Set_DeviceTwinsProperties(std::string_view requestId, std::string_view text,
                                                                    TazuIoTQoS qos) {
    return DoIoTPublish(FormatTopic("$iothub/twin/PATCH/properties/reported/?$rid=%s", {CheckedRequestId(requestId)}), text,
                        MqttQoS(qos), false);
}

bool TvynIoT_Azure_MQTT_Client::SetAndWait_DeviceTwinsProperties(std::string_view requestId, std::string_view text,
                                                                 int timeoutMs) {
    return DoIoTPublishAndWait(FormatTopic("$iothub/twin/PATCH/properties/reported/?$rid=%s", {CheckedRequestId(requestId)}), text,
                               mtqsAtLeastOnce, false, timeoutMs);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::Subscribe_DirectMethod() {
    return DoIoTSubscribe("$iothub/methods/POST/#", mtqsAtMostOnce);
}

std::uint16_t TvynIoT_Azure_MQTT_Client::UnSubscribe_DirectMethod() {
    return DoIoTUnSubscribe("$iothub/methods/POST/#");
}

std::uint16_t TvynIoT_Azure_MQTT_Client::RespondPublicMethod(std::string_view requestId, int status,
                                                              std::string_view text, TazuIoTQoS qos) {
    // `status` goes into the topic as text and `requestId` must be the one taken from the method
    // request's topic.
    return DoIoTPublish(FormatTopic("$iothub/methods/res/%d/?$rid=%s", {std::to_string(status), CheckedRequestId(requestId)}), text,
                        MqttQoS(qos), false);
}

bool TvynIoT_Azure_MQTT_Client::RespondAndWaitPublicMethod(std::string_view requestId, int status,
                                                           std::string_view text, int timeoutMs) {
    return DoIoTPublishAndWait(FormatTopic("$iothub/methods/res/%d/?$rid=%s", {std::to_string(status), CheckedRequestId(requestId)}),
                               text, mtqsAtLeastOnce, false, timeoutMs);
}

void TvynIoT_Azure_MQTT_Client::DoApplySettings() {
    // The base settings are applied first, and the hub-specific values below then replace them.
    TvynIoTMQTT_Client::DoApplySettings();
    TvynIoT_WSClient& t = TCPClient();
    t.Host = Azure.IoTHub;
    t.Specifications.RFC6455 = Azure.WebSockets;
    // WebSockets use port 443 with the "$iothub/websocket" path; otherwise plain MQTT over TLS
    // uses 8883 with no path.
    t.Port = Azure.WebSockets ? 443 : 8883;
    t.Options.SetParameters(Azure.WebSockets ? "$iothub/websocket" : "");
    TvynWSMQTTAuthentication_Options& auth = MQTT().Authentication;
    auth.Enabled = true;
    auth.UserName = UserName();
    // The token is made here, so its expiry counts from when settings are applied, not from the
    // connect.
    auth.Password = SAS.Enabled ? SASToken(LocalToUtc())  // now
                                : "HostName=" + Azure.IoTHub + ";DeviceId=" + Azure.DeviceId + ";x509=true";
}

TvynIoT_Azure_HTTP_Client& TvynIoT_Azure_MQTT_Client::HTTPClient() {
    {
        // The lock covers only the creation; CancelHTTP takes the same lock to reach the client.
        std::lock_guard lock(FHTTPClientMutex);
        if (!FHTTPClient) FHTTPClient = std::make_unique<TvynIoT_Azure_HTTP_Client>();
    }
    TvynIoT_Azure_HTTP_Client& h = *FHTTPClient;
    // The settings are copied on every call, so changes made to this client since the last call
    // reach the HTTP requests.
    h.AzureOptions.IoTHub = Azure.IoTHub;
    h.AzureOptions.DeviceId = Azure.DeviceId;
    h.AzureOptions.ProvisioningHost = Azure.ProvisioningHost;
    h.SAS.Assign(SAS);
    h.TLSOptions.CertFile = Certificate.CertFile;
    h.TLSOptions.KeyFile = Certificate.KeyFile;
    h.TLSOptions.Password = Certificate.Password;
    h.TLSOptions.IOHandler = Certificate.IOHandler;
    h.TLSOptions.SetOpenSSL_Options(Certificate.OpenSSL_Options);
    h.TLSOptions.SetSChannel_Options(Certificate.SChannel_Options);
    h.TLSOptions.Version = Certificate.Version;
    // The HTTP log goes to the MQTT log's file name with "http_" in front.
    h.LogOptions.FileName = "http_" + LogFile.FileName;
    h.SetLog(LogFile.Enabled);
    return h;
}

void TvynIoT_Azure_MQTT_Client::CancelHTTP() {
    std::lock_guard lock(FHTTPClientMutex);
    // Does nothing if no HTTP request has created the client yet.
    if (FHTTPClient) FHTTPClient->Cancel();
}

void TvynIoT_Azure_MQTT_Client::UploadFile(const std::string& fileName, bool overwrite) {
    const TvynHttpFileBody body = FileBody(fileName);
    const std::size_t slash = fileName.find_last_of('/');
    // Only the part after the last "/" becomes the blob name: "/data/log.txt" gives "log.txt".
    const std::string blobName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    DoUploadFile(blobName, body.Size, body.Read, overwrite);
}

void TvynIoT_Azure_MQTT_Client::UploadStream(const std::string& fileName, std::string_view data, bool overwrite) {
    // The given name is used as the blob name unchanged.
    DoUploadFile(fileName, static_cast<std::int64_t>(data.size()), MemoryBodyReader(data), overwrite);
}

void TvynIoT_Azure_MQTT_Client::DoUploadFile(const std::string& fileName, std::int64_t size,
                                             const TvynHttpBodyReader& read, bool overwrite) {
    TvynIoT_Azure_HTTP_Client& http = HTTPClient();
    TvynIdHTTP::TCancelScope cancellable(http);  // a cancel between the two steps ends the upload too
    std::unique_ptr<TvynFileUploadSasUriResponse> sasUri;
    http.GetFileUploadSasUri(fileName, sasUri);
    // GetFileUploadSasUri creates `sasUri` when it is empty, so it is not null here.
    http.UploadFile(*sasUri, size, read, overwrite, OnUploadProgress);
}

bool TvynIoT_Azure_MQTT_Client::ProvisioningDeviceClient_Register(
    const std::string& scopeId, const std::string& registrationId,
    std::unique_ptr<TvynIoT_Azure_OperationRegistrationState>& response, int timeoutMs) {
    return HTTPClient().ProvisioningDeviceClient_Register(scopeId, registrationId, response, timeoutMs);
}

void TvynIoT_Azure_MQTT_Client::DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession,
                                                    std::string& clientId) {
    // The hub knows the device by this identifier; a handler sees it and may still change it.
    if (!Azure.DeviceId.empty()) {
        // A module connects as "{device}/{module}"; with no DeviceId the client id and
        // clean-session flag are left as they were.
        clientId = Azure.ModuleId.empty() ? Azure.DeviceId : Azure.DeviceId + "/" + Azure.ModuleId;
        cleanSession = true;
    }
    TvynIoTMQTT_Client::DoMQTTBeforeConnect(connection, cleanSession, clientId);
}

}  // namespace vyn
