// The MQTT 3.1.1 / 5.0 client session, a protocol ("mqtt") riding on a WebSocket client, over
// WebSocket or a raw TCP/TLS stream. The protocol machine (TvynWSMQTTSession) decides what is
// sent and delivered; this component feeds it the link's events, the received packets, the
// operations and the clock, writes what it answers, and raises an event per packet.
//
// Events fire where the client's NotifyEvents puts them. Operations may come from any thread:
// each takes its options and queues its packet in one step under the session's lock, and the
// packets are written in that order, with no lock held while a write blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mqtt/vynWebSocket_Protocol_Base_Client.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Session.h"

namespace vyn {

struct TvynWSMQTTHeartBeat_Options {
    bool Enabled = true;
    int Interval = 300;  // s; also the CONNECT Keep Alive. A PINGREQ goes when nothing was sent for as long
    // s after an unanswered PINGREQ before the link is given up: 0 half the interval (1.5
    // intervals after the last packet, as the broker itself would), below 0 never
    int Timeout = 0;
    void Assign(const TvynWSMQTTHeartBeat_Options& s) { *this = s; }
};

struct TvynWSMQTTQoS_Options {
    TmqttQoS Level = mtqsAtMostOnce;  // any other value switches re-sending on
    int Interval = 60;                // s between re-send scans
    int Timeout = 300;                // s before an unacknowledged publish is sent again (3.1.1 only)
    int MaxInflight = 65535;          // QoS 1/2 publishes unacknowledged at once (5.0: also the broker's limit)
    int MaxQueued = 10000;            // messages waiting for the window or for the link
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
    // The same message with its payload as received, bytes unchanged (OnMQTTPublish has it as
    // text, repaired where it is not UTF-8). Assign either.
    std::function<void(TvynWSConnection&, const std::string& topic, std::span<const std::uint8_t> payload,
                       const TvynWSMQTTPublishProperties&)>
        OnMQTTPublishBytes;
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
    // Operations on a session that cannot take them (not connected and not persistent, queue
    // full, a limit of the broker) throw TvynWSException and send nothing.
    void Connect();
    void Ping();
    std::uint16_t Publish(std::string_view topic, std::string_view text, TmqttQoS qos = mtqsAtMostOnce,
                          bool retain = false, const TvynWSMQTTPublish_Properties* properties = nullptr);
    std::uint16_t Publish(std::string_view topic, TvynMemoryStream& stream, TmqttQoS qos = mtqsAtMostOnce,
                          bool retain = false, const TvynWSMQTTPublish_Properties* properties = nullptr);
    // Publishes and waits up to `timeoutMs` for the PUBACK (QoS 1) or PUBCOMP (QoS 2) of this
    // message; true at once for QoS 0, false for a reason code of 0x80 or above. The message
    // stays in the session like any other (sent again on resume). Not on the thread that
    // delivers the events in neNoSync mode.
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
    // True once the broker accepted CONNECT on the current link.
    bool Ready() const override;

    // The QoS 1/2 publishes not yet completed (in flight or waiting), oldest first.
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
    class TClock;
    struct TWaiter {
        TmqttQoS QoS = mtqsAtLeastOnce;
        bool Done = false;
        TvynWSMQTTCompletion Result;
    };

    void BeginSession(TvynWSConnection& connection);
    void EndSession(TvynWSConnection& connection);
    std::shared_ptr<TvynWSMQTTMessage> Message();
    TvynWSMQTTConnectRequest ConnectRequest(TvynWSMQTTMessage& m);
    void ApplySettings(bool persistent);
    // Runs `step` on the machine under the session's lock and takes in what it answers: its
    // packets queued for the link and written, completions handed to their waiters. Returns the
    // output (with the packets when `queuePackets` is false, for the caller to queue later).
    template <class Step>
    TvynWSMQTTSessionOutput Run(Step&& step, bool queuePackets = true);
    void Take(TvynWSMQTTSessionOutput& out, bool queuePackets);
    void Queue(std::vector<TBytes>& packets);
    // Writes the queued packets; whoever finds the writer's place free writes for all.
    void Flush();
    // The same with the session's lock held, which it lets go while it writes.
    void WriteOutbox(std::unique_lock<std::mutex>& lock);
    // Ends the link with an error the machine found.
    void Fail(const TvynWSConnectionPtr& connection, const std::string& error);
    void ReportFailures(const TvynWSMQTTSessionOutput& out);
    void Tick();
    void Handle(TvynWSConnection& connection, TvynWSMQTTMessage& m, TvynMQTTTime now);
    template <class PublishStep>
    bool PublishAndWaitWith(TmqttQoS qos, int timeoutMs, PublishStep&& publish);
    std::uint16_t PublishBytes(std::string_view topic, std::span<const std::uint8_t> payload, TmqttQoS qos,
                               bool retain, const TvynWSMQTTPublish_Properties* properties,
                               std::map<std::uint16_t, TWaiter>::iterator* waiter = nullptr);

    const std::string FWSMessageId;
    std::shared_ptr<TvynWSMQTTMessage> FWSMessage;
    TvynWSMQTTAckScanner FScan;  // the reading thread's own view of the acknowledgements
    std::atomic<int> FWaiting{0};

    // The machine and what it made: guarded by FSessionMutex, never held across a write or an event.
    mutable std::mutex FSessionMutex;
    std::condition_variable FSessionChanged;
    TvynWSMQTTSession FSession;
    TvynWSConnectionPtr FWSConnection;  // the link the session runs on
    std::vector<TBytes> FOutbox;        // packets for FWSConnection, in the machine's order
    bool FWriting = false;
    std::map<std::uint16_t, TWaiter> FWaiters;  // PublishAndWait, by packet identifier
    std::unique_ptr<TClock> FClock;             // ticks the machine at its deadlines
    std::optional<TvynMQTTTime> FClockDue;      // the deadline the clock was last given
};

}  // namespace vyn
