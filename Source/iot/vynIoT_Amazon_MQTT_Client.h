// AWS IoT Core over MQTT: the device data endpoint, three ways to authenticate (client
// certificate, a Signature Version 4 presigned WebSocket URL, a custom authorizer), the client
// identifier of a persistent session, and the broker's reserved topics.
#pragma once

#include "foundation/vynBase_Helpers.h"
#include "iot/vynIoT_MQTT_Client.h"

namespace vyn {

enum TawsIoTQoS { awsIoTQoS0, awsIoTQoS1 };

struct TvynIoT_Amazon_MQTT_Client_Options {
    std::string ClientId;  // empty: left to the MQTT layer
    std::string Endpoint;  // host name, without scheme or port
    int Port = 8883;       // certificate mode; the other modes use 443
    void Assign(const TvynIoT_Amazon_MQTT_Client_Options& source) { *this = source; }
};

struct TvynIoT_Amazon_MQTT_Signature_V4_Options {
    std::string AccessKey;
    bool Enabled = false;
    TvynOpenSSLClient_Options OpenSSL_Options;
    std::string Region, SecretKey, SessionToken;
    void Assign(const TvynIoT_Amazon_MQTT_Signature_V4_Options& source) { *this = source; }
};

struct TvynIoT_Amazon_MQTT_Custom_Authentication_Options {
    bool Enabled = false;
    TvynStringList Headers;  // "name: value" lines added to the WebSocket handshake
    std::string Parameters = "/mqtt";
    bool WebSockets = true;  // false: MQTT over TLS with ALPN "mqtt"
    void Assign(const TvynIoT_Amazon_MQTT_Custom_Authentication_Options& source) { *this = source; }
};

class TvynIoT_Amazon_MQTT_Client : public TvynIoTMQTT_Client {
public:
    TvynIoT_Amazon_MQTT_Client();

    TvynIoT_Amazon_MQTT_Client_Options Amazon;
    TvynIoT_Amazon_MQTT_Signature_V4_Options SignatureV4;
    TvynIoT_Amazon_MQTT_Custom_Authentication_Options CustomAuthentication;

    using TvynIoTMQTT_Client::Publish;
    using TvynIoTMQTT_Client::Subscribe;
    std::uint16_t Publish(std::string_view topic, std::string_view text, TawsIoTQoS qos);
    std::uint16_t Subscribe(std::string_view topic, TawsIoTQoS qos);

    // Lifecycle events of a client, at QoS 0.
    void Subscribe_ClientConnected(std::string_view clientId);
    void Subscribe_ClientDisconnected(std::string_view clientId);
    void Subscribe_ClientSubscribed(std::string_view clientId);
    void Subscribe_ClientUnSubscribed(std::string_view clientId);
    // Device shadow topics, at QoS 0.
    void Subscribe_ShadowGet(std::string_view thingName);
    void Subscribe_ShadowGetAccepted(std::string_view thingName);
    void Subscribe_ShadowGetRejected(std::string_view thingName);
    void Subscribe_ShadowUpdateAccepted(std::string_view thingName);
    void Subscribe_ShadowUpdateRejected(std::string_view thingName);
    void Subscribe_ShadowUpdateDelta(std::string_view thingName);
    void Subscribe_ShadowUpdateDocuments(std::string_view thingName);
    void Subscribe_DeleteShadow(std::string_view thingName);
    void Subscribe_ShadowDeleted(std::string_view thingName);
    void Subscribe_ShadowRejected(std::string_view thingName);  // of the delete operation
    void Publish_ShadowGet(std::string_view thingName, std::string_view text);
    void Publish_ShadowUpdate(std::string_view thingName, std::string_view text);
    void Publish_DeleteShadow(std::string_view thingName, std::string_view text);
    void Publish_Rule(std::string_view ruleName, std::string_view text);

    // The request target of a presigned connect at instant `t`: "mqtt?" + the query, the
    // signature and, for temporary credentials, the session token.
    std::string PresignedParameters(TvynUtcDateTime t);

protected:
    void DoApplySettings() override;
    void DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession, std::string& clientId) override;
    virtual void DoHandshake(TvynWSConnection& connection, TvynStringList& headers);
    virtual void DoSubscribeEvent(std::string_view format, std::string_view clientId);
    virtual void DoSubscribeShadow(std::string_view format, std::string_view thingName);
    virtual void DoPublishShadow(std::string_view format, std::string_view thingName, std::string_view text);
};

}  // namespace vyn
