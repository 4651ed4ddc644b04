/*
 * Gives MQTT access to AWS IoT on top of the generic IoT MQTT client. Publish and Subscribe map
 * the two AWS QoS levels onto MQTT QoS, and the helpers format reserved "$aws" topics for presence
 * events, device shadows and rules, always at QoS 0. DoApplySettings rebuilds the transport for
 * one authentication mode before connecting: a presigned WebSocket URL for Signature V4, ALPN on
 * port 443 for certificates, or custom-authorizer parameters and handshake headers. DoHandshake
 * adds those headers and masks their values in the traffic log. DoMQTTBeforeConnect supplies the
 * configured client identifier.
 */
#include "iot/vynIoT_Amazon_MQTT_Client.h"

#include "iot/vynHTTP_Amazon_AWS_Signature.h"

namespace vyn {

namespace {

// This service name appears both in the credential query and in the signer's options, so the scope
// and the key chain agree.
constexpr char kService[] = "iotdevicegateway";

// Replaces the whole ALPN list with a single protocol, so no name left from an earlier mode
// remains.
void UseOnly(TvynStringList& alpn, const char* name) {
    alpn.Clear();
    alpn.Add(name);
}

}  // namespace

// Certificate authentication is enabled from construction, but DoApplySettings still lets
// Signature V4 win when it is enabled.
TvynIoT_Amazon_MQTT_Client::TvynIoT_Amazon_MQTT_Client() { Certificate.Enabled = true; }

std::uint16_t TvynIoT_Amazon_MQTT_Client::Publish(std::string_view topic, std::string_view text, TawsIoTQoS qos) {
    // Any QoS other than awsIoTQoS1 is sent at most once, and messages are never retained.
    return DoIoTPublish(topic, text, qos == awsIoTQoS1 ? mtqsAtLeastOnce : mtqsAtMostOnce, false);
}

std::uint16_t TvynIoT_Amazon_MQTT_Client::Subscribe(std::string_view topic, TawsIoTQoS qos) {
    return DoIoTSubscribe(topic, qos == awsIoTQoS1 ? mtqsAtLeastOnce : mtqsAtMostOnce);
}

void TvynIoT_Amazon_MQTT_Client::Subscribe_ClientConnected(std::string_view id) {
    // DoSubscribeEvent substitutes the client identifier for %s and subscribes at QoS 0.
    DoSubscribeEvent("$aws/events/presence/connected/%s", id);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ClientDisconnected(std::string_view id) {
    DoSubscribeEvent("$aws/events/presence/disconnected/%s", id);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ClientSubscribed(std::string_view id) {
    DoSubscribeEvent("$aws/events/subscriptions/subscribed/%s", id);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ClientUnSubscribed(std::string_view id) {
    DoSubscribeEvent("$aws/events/subscriptions/unsubscribed/%s", id);
}
// Each shadow subscription substitutes the thing name into its topic and subscribes at QoS 0.
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowGet(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/get", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowGetAccepted(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/get/accepted", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowGetRejected(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/get/rejected", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowUpdateAccepted(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/update/accepted", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowUpdateRejected(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/update/rejected", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowUpdateDelta(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/update/delta", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowUpdateDocuments(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/update/documents", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_DeleteShadow(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/delete", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowDeleted(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/delete/accepted", thing);
}
void TvynIoT_Amazon_MQTT_Client::Subscribe_ShadowRejected(std::string_view thing) {
    DoSubscribeShadow("$aws/things/%s/shadow/delete/rejected", thing);
}
// Shadow requests are published at QoS 0 without retain. The reply arrives only on the matching
// accepted or rejected topics the caller has subscribed to.
void TvynIoT_Amazon_MQTT_Client::Publish_ShadowGet(std::string_view thing, std::string_view text) {
    DoPublishShadow("$aws/things/%s/shadow/get", thing, text);
}
void TvynIoT_Amazon_MQTT_Client::Publish_ShadowUpdate(std::string_view thing, std::string_view text) {
    DoPublishShadow("$aws/things/%s/shadow/update", thing, text);
}
void TvynIoT_Amazon_MQTT_Client::Publish_DeleteShadow(std::string_view thing, std::string_view text) {
    DoPublishShadow("$aws/things/%s/shadow/delete", thing, text);
}
void TvynIoT_Amazon_MQTT_Client::Publish_Rule(std::string_view rule, std::string_view text) {
    // Rule topics are published at QoS 0 without retain, like the shadow requests.
    DoIoTPublish(FormatTopic("$aws/rules/%s", {rule}), text, mtqsAtMostOnce, false);
}

void TvynIoT_Amazon_MQTT_Client::DoSubscribeEvent(std::string_view format, std::string_view clientId) {
    DoIoTSubscribe(FormatTopic(format, {clientId}), mtqsAtMostOnce);
}

void TvynIoT_Amazon_MQTT_Client::DoSubscribeShadow(std::string_view format, std::string_view thingName) {
    DoIoTSubscribe(FormatTopic(format, {thingName}), mtqsAtMostOnce);
}

void TvynIoT_Amazon_MQTT_Client::DoPublishShadow(std::string_view format, std::string_view thingName,
                                                 std::string_view text) {
    DoIoTPublish(FormatTopic(format, {thingName}), text, mtqsAtMostOnce, false);
}

std::string TvynIoT_Amazon_MQTT_Client::PresignedParameters(TvynUtcDateTime t) {
    const std::string stamp = UtcBasicTimestamp(t);
    const std::string& region = SignatureV4.Region;
    // The parameters are already in the name order the signer requires, since it signs the query
    // verbatim. The credential is percent-encoded, so its '/' characters travel encoded.
    const std::string query =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
        PercentEncodeUnits(SignatureV4.AccessKey + "/" + stamp.substr(0, 8) + "/" + region + "/" + kService +
                           "/aws4_request") +
        "&X-Amz-Date=" + stamp + "&X-Amz-SignedHeaders=host";
    // MQTT mode signs only host with an empty payload hash, matching "X-Amz-SignedHeaders=host" in
    // the query.
    TvynHTTP_Amazon_AWS_Signature_V4 signer;
    signer.Protocol = sv4pMQTT;
    signer.SignatureV4Options = {SignatureV4.AccessKey, region, SignatureV4.SecretKey, kService};
    // Fixing RequestTime makes the signer's timestamp equal the X-Amz-Date already written into
    // the query.
    signer.RequestTime = t;  // the signature's date is the query's, to the second
    signer.SignGET("https://" + Amazon.Endpoint + "/mqtt?" + query, nullptr, "");
    // The signature is appended after the signed query, because it cannot sign itself.
    std::string parameters = "mqtt?" + query + "&X-Amz-Signature=" + signer.Signature();
    // AWS IoT takes the session token outside the signed query.
    if (!SignatureV4.SessionToken.empty())
        parameters += "&X-Amz-Security-Token=" + PercentEncodeUnits(SignatureV4.SessionToken);
    return parameters;
}

void TvynIoT_Amazon_MQTT_Client::DoApplySettings() {
    // The base settings are applied first, so the host, port and mode choices below override them.
    TvynIoTMQTT_Client::DoApplySettings();
    TvynIoT_WSClient& t = TCPClient();
    t.Host = Amazon.Endpoint;
    t.Port = Amazon.Port;
    // Each apply sets the whole transport for its mode: AWS routes port 443 by ALPN, so a list,
    // parameters or handshake headers left from the mode of an earlier connect would misroute it.
    TvynStringList& alpn = t.TLSOptions().ALPNProtocols();
    // Clearing the ALPN list, WebSocket flag, parameters and handshake hook first means a mode not
    // chosen leaves nothing behind.
    alpn.Clear();
    t.Specifications.RFC6455 = false;
    t.Options.SetParameters("");
    t.OnHandshake = nullptr;
    // The modes are checked in a fixed order: Signature V4, then certificate, then custom
    // authentication. Only the first enabled one takes effect.
    if (SignatureV4.Enabled) {
        t.Specifications.RFC6455 = true;
        t.Port = 443;
        SignatureV4.OpenSSL_Options.ApplyLibraryPath();
        // The presigned URL carries the time of this apply, so each new apply signs afresh with
        // the current time.
        t.Options.SetParameters(PresignedParameters(LocalToUtc()));  // now
    } else if (Certificate.Enabled) {
        // ALPN is requested only on port 443; a certificate connection on any other port uses no
        // ALPN.
        if (t.Port == 443) UseOnly(alpn, "x-amzn-mqtt-ca");
    } else if (CustomAuthentication.Enabled) {
        t.Port = 443;
        t.Specifications.RFC6455 = CustomAuthentication.WebSockets;
        // Without WebSockets, the raw MQTT connection on 443 is routed by the "mqtt" ALPN name.
        if (!CustomAuthentication.WebSockets) UseOnly(alpn, "mqtt");
        t.Options.SetParameters(CustomAuthentication.Parameters);
        // The handshake hook is installed only when there are headers to add, and it calls back
        // into this client.
        if (CustomAuthentication.Headers.Count() > 0)
            t.OnHandshake = [this](TvynWSConnection& c, TvynStringList& headers) { DoHandshake(c, headers); };
    }
}

void TvynIoT_Amazon_MQTT_Client::DoHandshake(TvynWSConnection&, TvynStringList& headers) {
    // The guard keeps a hook from an earlier mode from adding headers once custom authentication
    // is off.
    if (!CustomAuthentication.Enabled) return;
    for (int i = 0; i < CustomAuthentication.Headers.Count(); ++i) {
        const std::string& line = CustomAuthentication.Headers[i];
        headers.Add(line);
        // The token and its signature, under whatever names the authorizer uses, stay out of
        // the traffic log; the authorizer's name may show.
        const std::size_t colon = line.find(':');
        // Lines without a colon, and the authorizer-name header, are added but not masked.
        if (colon == std::string::npos || SameTextNoCase(line.substr(0, colon), "x-amz-customauthorizer-name")) continue;
        // The masked value starts after the blanks following the colon, so "X-Token: abc" masks
        // "abc". A line whose value is empty masks nothing.
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        if (value != std::string::npos) TCPClient().MaskInTrafficLog(line.substr(value));
    }
}

void TvynIoT_Amazon_MQTT_Client::DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession,
                                                     std::string& clientId) {
    // The settings' identifier; a handler sees it and may still change it.
    if (!Amazon.ClientId.empty()) {
        clientId = Amazon.ClientId;
        // A configured client identifier turns off the clean session, so the broker keeps the
        // session between connects.
        cleanSession = false;  // a persistent session
    }
    // The base handler runs afterwards, so it sees this identifier and session choice and may
    // still change them.
    TvynIoTMQTT_Client::DoMQTTBeforeConnect(connection, cleanSession, clientId);
}

}  // namespace vyn
