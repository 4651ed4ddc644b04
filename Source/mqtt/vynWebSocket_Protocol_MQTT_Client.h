// The MQTT 3.1.1 / 5.0 client session, a protocol ("mqtt") riding on a WebSocket client, over
// WebSocket or a raw TCP/TLS stream: CONNECT on transport connect, keep-alive pings on the
// client's heartbeat, packet identifiers, QoS 1 and 2 flows both ways, re-sending of
// unacknowledged publishes with the Duplicate flag, PublishAndWait, and an event per packet.
//
// Events fire where the client's NotifyEvents puts them; operations may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mqtt/vynWebSocket_Protocol_Base_Client.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

namespace vyn {

struct TvynWSMQTTHeartBeat_Options {
    bool Enabled = true;
    int Interval = 300;  // s; also the CONNECT Keep Alive
    int Timeout = 0;     // s; 0: a missing PINGRESP is never a failure
    void Assign(const TvynWSMQTTHeartBeat_Options& s) { *this = s; }
};

struct TvynWSMQTTQoS_Options {
    TmqttQoS Level = mtqsAtMostOnce;  // any other value switches re-sending on
    int Interval = 60;                // s between re-send scans
    int Timeout = 300;                // s before an unacknowledged publish is sent again
    void Assign(const TvynWSMQTTQoS_Options& s) { *this = s; }
};

struct TvynWSMQTTLWT_Options {
    bool Enabled = false;
    std::string Topic, Text;
    TmqttQoS QoS = mtqsAtMostOnce;
    bool Retain = false;
    TvynWSMQTTWill_Properties WillProperties;
    void Assign(const TvynWSMQTTLWT_Options& s) {
        Enabled = s.Enabled;
        Topic = s.Topic;
        Text = s.Text;
        QoS = s.QoS;
        Retain = s.Retain;
        WillProperties.Assign(s.WillProperties);
    }
};

struct TvynWSMQTTAuthentication_Options {
    bool Enabled = false;
    std::string UserName, Password;
    void Assign(const TvynWSMQTTAuthentication_Options& s) { *this = s; }
};

enum TvynWSMQTTItemType { mqttText, mqttStream };

// One unacknowledged outgoing publish.
struct TvynWSMQTTQoSItem {
    std::uint16_t PacketIdentifier = 0;
    std::string Topic, Text;
    TvynMemoryStream Stream;
    TmqttQoS QoS = mtqsAtMostOnce;
    bool Retain = false;
    std::chrono::steady_clock::time_point Date;
    TvynWSMQTTItemType ItemType = mqttText;
    std::optional<TvynWSMQTTPublish_Properties> PublishProperties;
};

class TvynWSProtocol_MQTT_Client : public TvynWSProtocol_Client_Base {
public:
    TvynWSProtocol_MQTT_Client();
    ~TvynWSProtocol_MQTT_Client() override;

    TwsMQTTVersion MQTTVersion = mqtt311;
    TvynWSMQTTHeartBeat_Options HeartBeat;
    TvynWSMQTTQoS_Options QoS;
    TvynWSMQTTLWT_Options LastWillTestament;
    TvynWSMQTTAuthentication_Options Authentication;
    TvynWSMQTTConnect_Properties ConnectProperties;

    // ---- events ---------------------------------------------------------------------------------
    std::function<void(TvynWSConnection&, bool& cleanSession, std::string& clientIdentifier)>
        OnMQTTBeforeConnect;
    std::function<void(TvynWSConnection&, bool session, int reasonCode, const std::string& reasonName,
                       const TvynWSMQTTCONNACKProperties&)>
        OnMQTTConnect;
    std::function<void(TvynWSConnection&)> OnMQTTPing;
    std::function<void(TvynWSConnection&, const std::string& topic, const std::string& text,
                       const TvynWSMQTTPublishProperties&)>
        OnMQTTPublish;
    using TvynWSMQTTAckEvent =
        std::function<void(TvynWSConnection&, std::uint16_t packetIdentifier, int reasonCode,
                           const std::string& reasonName, const TvynWSMQTTReadProperties&)>;
    TvynWSMQTTAckEvent OnMQTTPubAck, OnMQTTPubRec, OnMQTTPubRel, OnMQTTPubComp;
    std::function<void(TvynWSConnection&, std::uint16_t packetIdentifier, const TvynWSSUBACKS&,
                       const TvynWSMQTTSUBACKProperties&)>
        OnMQTTSubscribe;
    std::function<void(TvynWSConnection&, std::uint16_t packetIdentifier, const TvynWSUNSUBACKS&,
                       const TvynWSMQTTUNSUBACKProperties&)>
        OnMQTTUnSubscribe;
    std::function<void(TvynWSConnection&, int reasonCode, const std::string& reasonName,
                       const TvynWSMQTTDISCONNECTProperties&)>
        OnMQTTDisconnect;
    std::function<void(TvynWSConnection&, int reasonCode, const std::string& reasonName,
                       const TvynWSMQTTAUTHProperties&)>
        OnMQTTAuth;

    // ---- operations -----------------------------------------------------------------------------
    void Connect();
    void Ping();
    std::uint16_t Publish(std::string_view topic, std::string_view text, TmqttQoS qos = mtqsAtMostOnce,
                          bool retain = false, const TvynWSMQTTPublish_Properties* properties = nullptr);
    std::uint16_t Publish(std::string_view topic, TvynMemoryStream& stream, TmqttQoS qos = mtqsAtMostOnce,
                          bool retain = false, const TvynWSMQTTPublish_Properties* properties = nullptr);
    // Sends and waits up to `timeoutMs` for the PUBACK (QoS 1) or PUBCOMP (QoS 2); true at once
    // for QoS 0. Not re-sent. Not on the thread that delivers the events in neNoSync mode.
    bool PublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos, bool retain,
                        const TvynWSMQTTPublish_Properties* properties, int timeoutMs);
    bool PublishAndWait(std::string_view topic, TvynMemoryStream& stream, TmqttQoS qos, bool retain,
                        const TvynWSMQTTPublish_Properties* properties, int timeoutMs);
    std::uint16_t Subscribe(std::string_view topic, TmqttQoS qos = mtqsAtMostOnce,
                            const TvynWSMQTTSubscribe_Properties* properties = nullptr);
    std::uint16_t Subscribe(const TvynWSTopics& topics);
    std::uint16_t UnSubscribe(std::string_view topic,
                              const TvynWSMQTTUnsubscribe_Properties* properties = nullptr);
    std::uint16_t UnSubscribe(const TvynWSTopics& topics);
    void Disconnect(std::uint8_t reasonCode = 0, const TvynWSMQTTDisconnect_Properties* properties = nullptr);
    void Auth(bool reAuthenticate, const TvynWSMQTTAuth_Properties* properties = nullptr);
    void WriteData(std::string_view) override {}  // text is never sent by this protocol
    using TvynWSProtocol_Client_Base::WriteData;

    bool DoHeartBeat() override;

    // The publishes awaiting acknowledgement (a copy).
    std::vector<std::uint16_t> PendingPublishes() const;

protected:
    void RaiseConnect(TvynWSConnection& connection) override;
    void RaiseDisconnect(TvynWSConnection& connection, int code) override;
    void RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) override;
    void EarlyBinary(TvynWSConnection& connection, const TvynMemoryStream& data) override;
    // Carried through a broker, the session takes up the broker's connection as it is: no
    // CONNECT goes out on this path.
    void DoBrokerConnect(TvynWSConnection& connection) override;
    void DoBrokerBeforeDisconnect(TvynWSConnection& connection) override;

private:
    // The session's hold on a connection: taken with fresh ping times and the re-send timer
    // started; ended by clearing the message object and stopping the timer; released.
    void BeginSession(TvynWSConnection& connection);
    void EndSession();
    void ReleaseConnection(TvynWSConnection& connection);
    std::shared_ptr<TvynWSMQTTMessage> Message();
    std::uint16_t NextPacketIdentifier();
    void Write(const TBytes& packet);
    template <class Payload>
    std::uint16_t DoPublish(std::string_view topic, Payload& payload, TmqttQoS qos, bool retain,
                            const TvynWSMQTTPublish_Properties* properties, bool record);
    template <class Payload>
    bool DoPublishAndWait(std::string_view topic, Payload& payload, TmqttQoS qos, bool retain,
                          const TvynWSMQTTPublish_Properties* properties, int timeoutMs);
    void Handle(TvynWSConnection& connection, TvynWSMQTTMessage& m);
    void RemoveQoSItem(std::uint16_t id);
    void StartQoSTimer();
    void StopQoSTimer();
    void ResendScan();
    // Sends the listed publishes again with the Duplicate flag: those older than QoS.Timeout,
    // or all of them.
    void Resend(bool all);

    const std::string FWSMessageId;
    std::shared_ptr<TvynWSMQTTMessage> FWSMessage;
    std::mutex FConnectionMutex;
    TvynWSConnectionPtr FWSConnection;
    std::atomic<std::uint16_t> FPacketIdentifier{0};

    std::mutex FPingMutex;
    TvynDateTime FFirstPing{}, FLastPing{}, FLastPong{};

    std::atomic<bool> FWaitResponse{false};
    std::atomic<std::uint32_t> FLastPUBACK{0}, FLastPUBCOMP{0};
    TvynWSMQTTMessage FScan;  // the early binary scan's own decoder (reading thread)

    mutable std::recursive_mutex FQoSMutex;  // the QoS list; taken before the write lock
    std::vector<TvynWSMQTTQoSItem> FQoSList;
    std::mutex FTimerMutex;
    std::unique_ptr<TvynTimer> FQoSTimer;
};

}  // namespace vyn
