/*
 * Implements the MQTT layer of the IoT client. The constructor creates the MQTT protocol, forwards
 * each of its events to a virtual Do* method and registers it on the transport. The Do* methods
 * either pass connect, disconnect, error and exception on to the base's DoIoT* events or raise the
 * matching OnMQTT* handler, so a subclass can intercept any event by overriding. Publish,
 * subscribe and unsubscribe go through virtual DoIoT* methods to the protocol. DoApplySettings
 * adds the MQTT keep-alive and credentials to the base's copy, so they too are refreshed before
 * each activation and watchdog tick.
 */
#include "iot/vynIoT_MQTT_Client.h"

namespace vyn {

// FMQTT is made in the initializer, so the protocol exists before any handler is wired or the
// protocol is registered.
TvynIoTMQTT_Client::TvynIoTMQTT_Client() : FMQTT(std::make_unique<TvynWSProtocol_MQTT_Client>()) {
    TvynWSProtocol_MQTT_Client& m = *FMQTT;
    m.OnError = [this](TvynWSConnection& c, const std::string& e) { DoMQTTError(c, e); };
    m.OnException = [this](TvynWSConnection* c, const std::exception& e) { DoMQTTException(c, e); };
    m.OnConnect = [this](TvynWSConnection& c) { DoMQTTClientConnect(c); };
    m.OnDisconnect = [this](TvynWSConnection& c, int code) { DoMQTTClientDisconnect(c, code); };
    // The clean-session flag and client id travel by reference, so an override of
    // DoMQTTBeforeConnect or the OnMQTTBeforeConnect handler may change them.
    m.OnMQTTBeforeConnect = [this](TvynWSConnection& c, bool& clean, std::string& id) {
        DoMQTTBeforeConnect(c, clean, id);
    };
    m.OnMQTTConnect = [this](TvynWSConnection& c, bool session, int code, const std::string& name,
                             const TvynWSMQTTCONNACKProperties& p) { DoMQTTConnect(c, session, code, name, p); };
    m.OnMQTTPublish = [this](TvynWSConnection& c, const std::string& topic, const std::string& text,
                             const TvynWSMQTTPublishProperties& p) { DoMQTTPublish(c, topic, text, p); };
    m.OnMQTTSubscribe = [this](TvynWSConnection& c, std::uint16_t id, const TvynWSSUBACKS& codes,
                               const TvynWSMQTTSUBACKProperties& p) { DoMQTTSubscribe(c, id, codes, p); };
    m.OnMQTTPubAck = [this](TvynWSConnection& c, std::uint16_t id, int code, const std::string& name,
                            const TvynWSMQTTReadProperties& p) { DoMQTTPubAck(c, id, code, name, p); };
    m.OnMQTTUnSubscribe = [this](TvynWSConnection& c, std::uint16_t id, const TvynWSUNSUBACKS& codes,
                                 const TvynWSMQTTUNSUBACKProperties& p) { DoMQTTUnSubscribe(c, id, codes, p); };
    m.OnMQTTDisconnect = [this](TvynWSConnection& c, int code, const std::string& name,
                                const TvynWSMQTTDISCONNECTProperties& p) { DoMQTTDisconnect(c, code, name, p); };
    // Calling TCPClient() here creates the transport, so the protocol is attached to it from
    // construction on.
    TCPClient().RegisterProtocol(m);
}

TvynIoTMQTT_Client::~TvynIoTMQTT_Client() {
    BeginDestroying();
    StopTransport();  // no reading thread may reach the protocol once it is gone
    // Released explicitly after the transport has stopped. Members are destroyed before the base
    // destructor runs its own StopTransport, which would come too late for the protocol.
    FMQTT.reset();
}

// Each '%' found from the current position is replaced by the next argument, whatever character
// follows it. The search resumes after the inserted text, so a '%' inside an argument is never
// expanded. Example: "devices/%s/modules/%s" with {"d1", "m2"} gives "devices/d1/modules/m2".
// Arguments beyond the last '%' are ignored, and a '%' left without an argument stays as it is.
std::string TvynIoTMQTT_Client::FormatTopic(std::string_view format,
                                            std::initializer_list<std::string_view> arguments) {
    std::string out(format);
    std::size_t at = 0;
    for (std::string_view argument : arguments) {
        at = out.find('%', at);
        if (at == std::string::npos) break;
        // Replaces the '%' together with the character after it. A '%' at the very end is replaced
        // alone, because replace clamps the count to the string's end.
        out.replace(at, 2, argument);
        at += argument.size();
    }
    return out;
}

// The transport and the protocol are switched together, so the events of both are raised in the
// same place.
void TvynIoTMQTT_Client::SetNotifyEvents(TwsNotifyEvent value) {
    TvynIoTComponent_Client::SetNotifyEvents(value);
    FMQTT->SetNotifyEvents(value);
}

std::uint16_t TvynIoTMQTT_Client::Subscribe(std::string_view topic) { return DoIoTSubscribe(topic, mtqsAtMostOnce); }

std::uint16_t TvynIoTMQTT_Client::UnSubscribe(std::string_view topic) { return DoIoTUnSubscribe(topic); }

std::uint16_t TvynIoTMQTT_Client::Publish(std::string_view topic, std::string_view text, TmqttQoS qos,
                                          bool retain) {
    return DoIoTPublish(topic, text, qos, retain);
}

bool TvynIoTMQTT_Client::PublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain,
                                        int timeoutMs) {
    return DoIoTPublishAndWait(topic, text, qos, retain, timeoutMs);
}

std::uint16_t TvynIoTMQTT_Client::DoIoTSubscribe(std::string_view topic, TmqttQoS qos) {
    return FMQTT->Subscribe(topic, qos);
}

std::uint16_t TvynIoTMQTT_Client::DoIoTUnSubscribe(std::string_view topic) { return FMQTT->UnSubscribe(topic); }

std::uint16_t TvynIoTMQTT_Client::DoIoTPublish(std::string_view topic, std::string_view text, TmqttQoS qos,
                                               bool retain) {
    return FMQTT->Publish(topic, text, qos, retain);
}

bool TvynIoTMQTT_Client::DoIoTPublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos,
                                             bool retain, int timeoutMs) {
    return FMQTT->PublishAndWait(topic, text, qos, retain, nullptr, timeoutMs);
}

// Protocol errors and exceptions join the transport's in the component's OnError and OnException
// events.
void TvynIoTMQTT_Client::DoMQTTError(TvynWSConnection& connection, const std::string& error) {
    DoIoTError(connection, error);
}

void TvynIoTMQTT_Client::DoMQTTException(TvynWSConnection* connection, const std::exception& e) {
    DoIoTException(connection, e);
}

// The protocol's connect and disconnect surface as the component's OnConnect and OnDisconnect.
void TvynIoTMQTT_Client::DoMQTTClientConnect(TvynWSConnection& connection) { DoIoTConnect(connection); }

void TvynIoTMQTT_Client::DoMQTTClientDisconnect(TvynWSConnection& connection, int code) {
    DoIoTDisconnect(connection, code);
}

void TvynIoTMQTT_Client::DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession,
                                             std::string& clientId) {
    if (OnMQTTBeforeConnect) OnMQTTBeforeConnect(connection, cleanSession, clientId);
}

void TvynIoTMQTT_Client::DoMQTTConnect(TvynWSConnection& connection, bool session, int reasonCode,
                                       const std::string& reasonName, const TvynWSMQTTCONNACKProperties& properties) {
    if (OnMQTTConnect) OnMQTTConnect(connection, session, reasonCode, reasonName, properties);
}

void TvynIoTMQTT_Client::DoMQTTDisconnect(TvynWSConnection& connection, int reasonCode,
                                          const std::string& reasonName,
                                          const TvynWSMQTTDISCONNECTProperties& properties) {
    if (OnMQTTDisconnect) OnMQTTDisconnect(connection, reasonCode, reasonName, properties);
}

void TvynIoTMQTT_Client::DoMQTTPublish(TvynWSConnection& connection, const std::string& topic,
                                       const std::string& text, const TvynWSMQTTPublishProperties& properties) {
    if (OnMQTTPublish) OnMQTTPublish(connection, topic, text, properties);
}

void TvynIoTMQTT_Client::DoMQTTSubscribe(TvynWSConnection& connection, std::uint16_t packetIdentifier,
                                         const TvynWSSUBACKS& codes, const TvynWSMQTTSUBACKProperties& properties) {
    if (OnMQTTSubscribe) OnMQTTSubscribe(connection, packetIdentifier, codes, properties);
}

void TvynIoTMQTT_Client::DoMQTTUnSubscribe(TvynWSConnection& connection, std::uint16_t packetIdentifier,
                                           const TvynWSUNSUBACKS& codes,
                                           const TvynWSMQTTUNSUBACKProperties& properties) {
    if (OnMQTTUnSubscribe) OnMQTTUnSubscribe(connection, packetIdentifier, codes, properties);
}

void TvynIoTMQTT_Client::DoMQTTPubAck(TvynWSConnection& connection, std::uint16_t packetIdentifier, int reasonCode,
                                      const std::string& reasonName, const TvynWSMQTTReadProperties& properties) {
    if (OnMQTTPubAck) OnMQTTPubAck(connection, packetIdentifier, reasonCode, reasonName, properties);
}

// Runs the base copy first, then assigns the MQTT keep-alive and credentials to the protocol. This
// happens on each activation and before each watchdog tick.
void TvynIoTMQTT_Client::DoApplySettings() {
    TvynIoTComponent_Client::DoApplySettings();
    FMQTT->HeartBeat.Assign(MQTTHeartBeat);
    FMQTT->Authentication.Assign(MQTTAuthentication);
}

}  // namespace vyn
