// The IoT client base with its MQTT session: owns the protocol attached to the transport,
// its keep-alive and credentials, re-raises the session's events and offers publish and
// subscribe.
#pragma once

#include "iot/vynIoT_Client.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"

namespace vyn {

// Adds one MQTT protocol to the IoT client. Every public operation reaches it through a protected
// virtual DoIoT* method, and each protocol event arrives at a protected virtual DoMQTT* method
// before the matching public handler.
class TvynIoTMQTT_Client : public TvynIoTComponent_Client {
public:
    TvynIoTMQTT_Client();
    ~TvynIoTMQTT_Client() override;

    // Copied into the protocol's own options only by DoApplySettings; editing these has no effect
    // on the protocol until that runs.
    TvynWSMQTTAuthentication_Options MQTTAuthentication;
    TvynWSMQTTHeartBeat_Options MQTTHeartBeat;

    using TProtocol = TvynWSProtocol_MQTT_Client;
    // The handler types are taken from the protocol's own events with decltype, so both keep the
    // same signatures.
    decltype(TProtocol::OnMQTTBeforeConnect) OnMQTTBeforeConnect;
    decltype(TProtocol::OnMQTTConnect) OnMQTTConnect;
    decltype(TProtocol::OnMQTTPing) OnMQTTPing;  // declared for completeness; never raised
    decltype(TProtocol::OnMQTTPublish) OnMQTTPublish;
    TProtocol::TvynWSMQTTAckEvent OnMQTTPubAck;
    TProtocol::TvynWSMQTTAckEvent OnMQTTPubRec, OnMQTTPubComp;  // never raised
    decltype(TProtocol::OnMQTTSubscribe) OnMQTTSubscribe;
    decltype(TProtocol::OnMQTTUnSubscribe) OnMQTTUnSubscribe;
    decltype(TProtocol::OnMQTTDisconnect) OnMQTTDisconnect;

    // Direct access to the protocol for what this class does not wrap. Its heartbeat and
    // authentication are overwritten by the next DoApplySettings.
    TvynWSProtocol_MQTT_Client& MQTT() { return *FMQTT; }

    // QoS 0.
    std::uint16_t Subscribe(std::string_view topic);
    std::uint16_t UnSubscribe(std::string_view topic);
    std::uint16_t Publish(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain);
    // Waits up to timeoutMs inside the protocol's PublishAndWait.
    bool PublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain, int timeoutMs);

    void SetNotifyEvents(TwsNotifyEvent value) override;

    // A topic from a format: each "%s" or "%d" in turn takes the next argument, unchanged.
    static std::string FormatTopic(std::string_view format, std::initializer_list<std::string_view> arguments);

protected:
    // Overridable hooks behind Subscribe, UnSubscribe, Publish and PublishAndWait; the defaults
    // call the protocol directly and return its result unchanged.
    virtual std::uint16_t DoIoTSubscribe(std::string_view topic, TmqttQoS qos);
    virtual std::uint16_t DoIoTUnSubscribe(std::string_view topic);
    virtual std::uint16_t DoIoTPublish(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain);
    virtual bool DoIoTPublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain,
                                     int timeoutMs);
    // The defaults hand errors and exceptions to DoIoTError and DoIoTException, so they reach the
    // component's OnError and OnException.
    virtual void DoMQTTError(TvynWSConnection& connection, const std::string& error);
    virtual void DoMQTTException(TvynWSConnection* connection, const std::exception& e);
    // The defaults hand the protocol's connect and disconnect to DoIoTConnect and DoIoTDisconnect.
    virtual void DoMQTTClientConnect(TvynWSConnection& connection);
    virtual void DoMQTTClientDisconnect(TvynWSConnection& connection, int code);
    // The default only raises OnMQTTBeforeConnect; the Azure client overrides it.
    virtual void DoMQTTBeforeConnect(TvynWSConnection& connection, bool& cleanSession, std::string& clientId);
    virtual void DoMQTTConnect(TvynWSConnection& connection, bool session, int reasonCode,
                               const std::string& reasonName, const TvynWSMQTTCONNACKProperties& properties);
    virtual void DoMQTTDisconnect(TvynWSConnection& connection, int reasonCode, const std::string& reasonName,
                                  const TvynWSMQTTDISCONNECTProperties& properties);
    virtual void DoMQTTPublish(TvynWSConnection& connection, const std::string& topic, const std::string& text,
                               const TvynWSMQTTPublishProperties& properties);
    virtual void DoMQTTSubscribe(TvynWSConnection& connection, std::uint16_t packetIdentifier,
                                 const TvynWSSUBACKS& codes, const TvynWSMQTTSUBACKProperties& properties);
    virtual void DoMQTTUnSubscribe(TvynWSConnection& connection, std::uint16_t packetIdentifier,
                                   const TvynWSUNSUBACKS& codes, const TvynWSMQTTUNSUBACKProperties& properties);
    virtual void DoMQTTPubAck(TvynWSConnection& connection, std::uint16_t packetIdentifier, int reasonCode,
                              const std::string& reasonName, const TvynWSMQTTReadProperties& properties);
    // Extends the base copy with MQTTHeartBeat and MQTTAuthentication.
    void DoApplySettings() override;

private:
    // Created in the constructor and released in the destructor once the transport has stopped;
    // MQTT() dereferences it without a check.
    std::unique_ptr<TvynWSProtocol_MQTT_Client> FMQTT;
};

}  // namespace vyn
