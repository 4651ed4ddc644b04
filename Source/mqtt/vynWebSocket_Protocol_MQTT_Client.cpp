#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"

#include <thread>
#include <utility>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

namespace {

long long WholeSeconds(TvynDateTime a, TvynDateTime b) {
    const auto d = a > b ? a - b : b - a;
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void WriteTo(TvynWSMQTTMessage& m, TvynMemoryStream& s, std::uint16_t id, std::string_view topic,
             TmqttQoS qos, bool retain, bool duplicate, TBytes& out) {
    out = m.DoPublish(id, topic, s, qos, retain, duplicate);
}

void WriteTo(TvynWSMQTTMessage& m, std::string_view text, std::uint16_t id, std::string_view topic,
             TmqttQoS qos, bool retain, bool duplicate, TBytes& out) {
    out = m.DoPublish(id, topic, text, qos, retain, duplicate);
}

}  // namespace

TvynWSProtocol_MQTT_Client::TvynWSProtocol_MQTT_Client()
    : TvynWSProtocol_Client_Base("mqtt"), FWSMessageId(NewHexId()) {
    MsgType = msgBinary;
}

TvynWSProtocol_MQTT_Client::~TvynWSProtocol_MQTT_Client() {
    StopNotifications();
    Detach();
    std::unique_ptr<TvynTimer> timer;
    {
        std::lock_guard lock(FTimerMutex);
        timer = std::move(FQoSTimer);
    }
    if (timer && !timer->IsExecutingOnCurrentThread() && !timer->IsCurrentThread()) timer.reset();
    FreeThreadSafely(timer);
}

// ---- message object, identifiers, writing ---------------------------------------------------

std::shared_ptr<TvynWSMQTTMessage> TvynWSProtocol_MQTT_Client::Message() {
    std::lock_guard lock(FConnectionMutex);
    std::shared_ptr<TvynWSMQTTMessage> m;
    if (FWSConnection) {
        m = FWSConnection->ProtocolObject<TvynWSMQTTMessage>(FWSMessageId);
        if (!m) {
            m = std::make_shared<TvynWSMQTTMessage>();
            FWSConnection->SetProtocolObject(FWSMessageId, m);
        }
    } else {
        if (!FWSMessage) FWSMessage = std::make_shared<TvynWSMQTTMessage>();
        m = FWSMessage;
    }
    m->MQTTVersion = MQTTVersion;
    return m;
}

std::uint16_t TvynWSProtocol_MQTT_Client::NextPacketIdentifier() {
    std::uint16_t current = FPacketIdentifier.load();
    std::uint16_t next;
    do {
        next = current == 65535 ? 1 : static_cast<std::uint16_t>(current + 1);
    } while (!FPacketIdentifier.compare_exchange_weak(current, next));
    return next;
}

void TvynWSProtocol_MQTT_Client::Write(const TBytes& packet) {
    // Packets go as they are, without a broker envelope, also when a broker carries the session.
    TvynWSClient* client = ClientInUse();
    if (!client) throw TvynWSException("MQTT: no client attached; the packet cannot be sent.");
    // One packet at a time through the client, whatever thread writes.
    EnterCS();
    struct Leave {
        TvynWSProtocol_MQTT_Client& p;
        ~Leave() { p.LeaveCS(); }
    } leave{*this};
    TvynMemoryStream stream;
    stream.Write(packet);
    stream.SetPosition(0);
    client->WriteData(stream);
}

// ---- operations -----------------------------------------------------------------------------

void TvynWSProtocol_MQTT_Client::Connect() {
    if (auto* client = WSClient()) {
        TvynWSHeartBeat_Options beat;
        beat.Enabled = HeartBeat.Enabled;
        beat.Interval = HeartBeat.Interval;
        beat.Timeout = 0;  // the session watches its own PINGRESPs
        client->RestartHeartBeat(beat);
    }
    if (auto* client = ClientInUse(); client && Authentication.Enabled)
        client->MaskInTrafficLog(Authentication.Password);
    auto m = Message();
    m->SetConnectProperties(ConnectProperties);
    m->SetWillProperties(LastWillTestament.WillProperties);
    Write(m->DoConnect(Authentication.Enabled, Authentication.UserName, Authentication.Password,
                       LastWillTestament.Enabled, LastWillTestament.Topic, LastWillTestament.Text,
                       LastWillTestament.QoS, LastWillTestament.Retain, HeartBeat.Enabled,
                       static_cast<std::uint32_t>(std::max(0, HeartBeat.Interval))));
}

void TvynWSProtocol_MQTT_Client::Ping() { Write(Message()->DoPing()); }

template <class Payload>
std::uint16_t TvynWSProtocol_MQTT_Client::DoPublish(std::string_view topic, Payload& payload, TmqttQoS qos,
                                                    bool retain,
                                                    const TvynWSMQTTPublish_Properties* properties,
                                                    bool record) {
    const std::uint16_t id = NextPacketIdentifier();
    if (record && (qos == mtqsAtLeastOnce || qos == mtqsExactlyOnce)) {
        TvynWSMQTTQoSItem item;
        item.PacketIdentifier = id;
        item.Topic = topic;
        item.QoS = qos;
        item.Retain = retain;
        item.Date = std::chrono::steady_clock::now();
        if constexpr (std::is_same_v<Payload, TvynMemoryStream>) {
            item.ItemType = mqttStream;
            item.Stream.Write(payload.Bytes());
        } else {
            item.Text = payload;
        }
        if (properties) item.PublishProperties = *properties;
        std::lock_guard lock(FQoSMutex);
        FQoSList.push_back(std::move(item));
    }
    auto m = Message();
    if (properties) {
        m->SetPUBLISHProperties(*properties);
        m->PUBLISHProperties().Enabled = true;
    }
    TBytes packet;
    WriteTo(*m, payload, id, topic, qos, retain, false, packet);
    Write(packet);
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::Publish(std::string_view topic, std::string_view text, TmqttQoS qos,
                                                  bool retain,
                                                  const TvynWSMQTTPublish_Properties* properties) {
    return DoPublish(topic, text, qos, retain, properties, true);
}

std::uint16_t TvynWSProtocol_MQTT_Client::Publish(std::string_view topic, TvynMemoryStream& stream,
                                                  TmqttQoS qos, bool retain,
                                                  const TvynWSMQTTPublish_Properties* properties) {
    return DoPublish(topic, stream, qos, retain, properties, true);
}

template <class Payload>
bool TvynWSProtocol_MQTT_Client::DoPublishAndWait(std::string_view topic, Payload& payload, TmqttQoS qos,
                                                  bool retain, const TvynWSMQTTPublish_Properties* properties,
                                                  int timeoutMs) {
    FLastPUBACK = 0;
    FLastPUBCOMP = 0;
    FWaitResponse = true;
    struct Done {
        std::atomic<bool>& waiting;
        ~Done() { waiting = false; }
    } done{FWaitResponse};
    const std::uint16_t id = DoPublish(topic, payload, qos, retain, properties, false);
    if (qos == mtqsAtMostOnce) return true;
    const std::uint64_t start = TickCountMs();
    for (;;) {
        if ((qos == mtqsAtLeastOnce && FLastPUBACK == id) || (qos == mtqsExactlyOnce && FLastPUBCOMP == id))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (TickElapsedMs(start, TickCountMs()) >= static_cast<std::uint64_t>(std::max(0, timeoutMs)))
            return false;
    }
}

bool TvynWSProtocol_MQTT_Client::PublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos,
                                                bool retain, const TvynWSMQTTPublish_Properties* properties,
                                                int timeoutMs) {
    return DoPublishAndWait(topic, text, qos, retain, properties, timeoutMs);
}

bool TvynWSProtocol_MQTT_Client::PublishAndWait(std::string_view topic, TvynMemoryStream& stream,
                                                TmqttQoS qos, bool retain,
                                                const TvynWSMQTTPublish_Properties* properties,
                                                int timeoutMs) {
    return DoPublishAndWait(topic, stream, qos, retain, properties, timeoutMs);
}

std::uint16_t TvynWSProtocol_MQTT_Client::Subscribe(std::string_view topic, TmqttQoS qos,
                                                    const TvynWSMQTTSubscribe_Properties* properties) {
    TvynWSTopics topics;
    topics.Add(std::string(topic), qos);
    const std::uint16_t id = NextPacketIdentifier();
    auto m = Message();
    if (properties) {
        m->SetSubscribeProperties(*properties);
        m->SubscribeProperties().Enabled = true;
    }
    Write(m->DoSubscribe(id, topics));
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::Subscribe(const TvynWSTopics& topics) {
    const std::uint16_t id = NextPacketIdentifier();
    Write(Message()->DoSubscribe(id, topics));
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::UnSubscribe(std::string_view topic,
                                                      const TvynWSMQTTUnsubscribe_Properties* properties) {
    TvynWSTopics topics;
    topics.Add(std::string(topic));
    const std::uint16_t id = NextPacketIdentifier();
    auto m = Message();
    if (properties) {
        m->SetUnsubscribeProperties(*properties);
        m->UnsubscribeProperties().Enabled = true;
    }
    Write(m->DoUnSubscribe(id, topics));
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::UnSubscribe(const TvynWSTopics& topics) {
    const std::uint16_t id = NextPacketIdentifier();
    Write(Message()->DoUnSubscribe(id, topics));
    return id;
}

void TvynWSProtocol_MQTT_Client::Disconnect(std::uint8_t reasonCode,
                                            const TvynWSMQTTDisconnect_Properties* properties) {
    auto m = Message();
    if (properties) {
        m->SetDISCONNECTProperties(*properties);
        m->DISCONNECTProperties().Enabled = true;
    }
    Write(m->DoDisconnect(reasonCode));
}

void TvynWSProtocol_MQTT_Client::Auth(bool reAuthenticate, const TvynWSMQTTAuth_Properties* properties) {
    auto m = Message();
    if (properties) {
        m->SetAUTHProperties(*properties);
        m->AUTHProperties().Enabled = true;
    }
    Write(m->DoAuth(reAuthenticate));
}

std::vector<std::uint16_t> TvynWSProtocol_MQTT_Client::PendingPublishes() const {
    std::lock_guard lock(FQoSMutex);
    std::vector<std::uint16_t> ids;
    for (const auto& item : FQoSList) ids.push_back(item.PacketIdentifier);
    return ids;
}

// ---- keep-alive -----------------------------------------------------------------------------

bool TvynWSProtocol_MQTT_Client::DoHeartBeat() {
    if (!HeartBeat.Enabled) return false;
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(FPingMutex);
        const long long timeout = HeartBeat.Timeout, interval = HeartBeat.Interval;
        if (timeout > 0) {
            if (FLastPong >= FLastPing || WholeSeconds(FLastPong, FLastPing) < timeout) {
                FFirstPing = {};
            } else if ((interval >= timeout && WholeSeconds(now, FLastPing) >= timeout) ||
                       (timeout >= interval && WholeSeconds(now, FFirstPing) >= timeout)) {
                throw TvynWSException("HeartBeat Timeout exceeded.");
            }
        }
    }
    Ping();
    std::lock_guard lock(FPingMutex);
    if (FFirstPing == TvynDateTime{}) FFirstPing = now;
    FLastPing = now;
    return true;
}

// ---- transport events -----------------------------------------------------------------------

void TvynWSProtocol_MQTT_Client::BeginSession(TvynWSConnection& connection) {
    {
        std::lock_guard lock(FConnectionMutex);
        FWSConnection = connection.shared_from_this();
    }
    {
        std::lock_guard lock(FPingMutex);
        FFirstPing = FLastPing = FLastPong = {};
    }
    StartQoSTimer();
}

void TvynWSProtocol_MQTT_Client::EndSession() {
    {
        std::lock_guard lock(FConnectionMutex);
        if (FWSMessage) FWSMessage->Clear();
    }
    StopQoSTimer();
}

void TvynWSProtocol_MQTT_Client::ReleaseConnection(TvynWSConnection& connection) {
    std::lock_guard lock(FConnectionMutex);
    if (FWSConnection.get() == &connection) FWSConnection.reset();
}

void TvynWSProtocol_MQTT_Client::DoBrokerConnect(TvynWSConnection& connection) { BeginSession(connection); }

void TvynWSProtocol_MQTT_Client::DoBrokerBeforeDisconnect(TvynWSConnection& connection) {
    EndSession();
    ReleaseConnection(connection);
}

void TvynWSProtocol_MQTT_Client::RaiseConnect(TvynWSConnection& connection) {
    TvynWSProtocol_Client::RaiseConnect(connection);
    BeginSession(connection);
    auto m = Message();
    const std::string generated = m->ClientId();
    if (!OnMQTTBeforeConnect) {
        m->SetClientId({});  // CONNECT carries a fresh identifier
    } else {
        bool clean = true;
        std::string id = generated;
        OnMQTTBeforeConnect(connection, clean, id);
        if (clean && id == generated) id.clear();
        m->CleanSession = clean;
        m->SetClientId(id);
    }
    Connect();
}

void TvynWSProtocol_MQTT_Client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    if (OnMQTTDisconnect) {
        auto m = connection.ProtocolObject<TvynWSMQTTMessage>(FWSMessageId);
        static const TvynWSMQTTDISCONNECT kNone;
        const TvynWSMQTTDISCONNECT& d = m ? m->DISCONNECT : kNone;
        OnMQTTDisconnect(connection, d.ReasonCode, d.ReasonName, d.DISCONNECTProperties);
    }
    EndSession();
    TvynWSProtocol_Client::RaiseDisconnect(connection, code);
    ReleaseConnection(connection);
}

void TvynWSProtocol_MQTT_Client::RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    std::shared_ptr<TvynWSMQTTMessage> m;
    {
        std::lock_guard lock(FConnectionMutex);
        m = connection.ProtocolObject<TvynWSMQTTMessage>(FWSMessageId);
        if (!m) {
            m = std::make_shared<TvynWSMQTTMessage>();
            connection.SetProtocolObject(FWSMessageId, m);
        }
    }
    m->MQTTVersion = MQTTVersion;
    TvynMemoryStream in;
    in.Write(data.Bytes());
    in.SetPosition(0);
    try {
        // Packets are re-framed on every transport: a broker may pack several packets into one
        // WebSocket message or split one across messages (MQTT section 6).
        while (in.Position() < in.Size() && m->ReadTCP(in)) Handle(connection, *m);
    } catch (const EMQTTMalformed&) {
        // The rest of this chunk is not decoded; the connection reports it and goes down.
        if (auto* client = ClientInUse()) {
            client->ReportException(connection.shared_from_this(), std::current_exception());
        }
    }
}

void TvynWSProtocol_MQTT_Client::Handle(TvynWSConnection& c, TvynWSMQTTMessage& m) {
    switch (m.FixedHeader.ControlPacket) {
    case mtcpCONNACK:
        if (!m.CONNACK.Session) {
            FPacketIdentifier = 0;
            std::lock_guard lock(FQoSMutex);
            FQoSList.clear();
        } else {
            // The broker kept the session: what it never acknowledged goes again, marked as a
            // duplicate, as MQTT requires on resumption (otherwise it would wait for a timer
            // that is off by default).
            Resend(true);
        }
        if (OnMQTTConnect) {
            OnMQTTConnect(c, m.CONNACK.Session, m.CONNACK.ReasonCode, m.CONNACK.ReasonName,
                          m.CONNACK.CONNACKProperties);
        }
        break;
    case mtcpPUBLISH: {
        const TmqttQoS qos = m.FixedHeader.QoS;
        const std::uint16_t id = m.PUBLISH.PacketIdentifier;
        if (OnMQTTPublish) OnMQTTPublish(c, m.PUBLISH.Topic, m.PUBLISH.Text, m.PUBLISH.PUBLISHProperties);
        if (qos == mtqsAtLeastOnce) Write(m.DoPubAck(id));
        if (qos == mtqsExactlyOnce) Write(m.DoPubRec(id));
        break;
    }
    case mtcpPUBACK:
        RemoveQoSItem(m.PUBACK.PacketIdentifier);
        if (OnMQTTPubAck) {
            OnMQTTPubAck(c, m.PUBACK.PacketIdentifier, m.PUBACK.ReasonCode, m.PUBACK.ReasonName,
                         m.PUBACK.PUBACKProperties);
        }
        break;
    case mtcpPUBREC: {
        const std::uint16_t id = m.PUBREC.PacketIdentifier;
        if (OnMQTTPubRec)
            OnMQTTPubRec(c, id, m.PUBREC.ReasonCode, m.PUBREC.ReasonName, m.PUBREC.PUBRECProperties);
        Write(m.DoPubRel(id));
        break;
    }
    case mtcpPUBREL: {
        const std::uint16_t id = m.PUBREL.PacketIdentifier;
        if (OnMQTTPubRel)
            OnMQTTPubRel(c, id, m.PUBREL.ReasonCode, m.PUBREL.ReasonName, m.PUBREL.PUBRELProperties);
        Write(m.DoPubComp(id));
        break;
    }
    case mtcpPUBCOMP:
        RemoveQoSItem(m.PUBCOMP.PacketIdentifier);
        if (OnMQTTPubComp) {
            OnMQTTPubComp(c, m.PUBCOMP.PacketIdentifier, m.PUBCOMP.ReasonCode, m.PUBCOMP.ReasonName,
                          m.PUBCOMP.PUBCOMPProperties);
        }
        break;
    case mtcpSUBACK:
        if (OnMQTTSubscribe)
            OnMQTTSubscribe(c, m.SUBACK.PacketIdentifier, m.SUBACK.Codes, m.SUBACK.SUBACKProperties);
        break;
    case mtcpUNSUBACK:
        if (OnMQTTUnSubscribe) {
            OnMQTTUnSubscribe(c, m.UNSUBACK.PacketIdentifier, m.UNSUBACK.Codes,
                              m.UNSUBACK.UNSUBACKProperties);
        }
        break;
    case mtcpPINGRESP: {
        {
            std::lock_guard lock(FPingMutex);
            FLastPong = std::chrono::system_clock::now();
        }
        if (OnMQTTPing) OnMQTTPing(c);
        break;
    }
    case mtcpDISCONNECT:
        c.Close(1000);
        if (OnMQTTDisconnect) {
            OnMQTTDisconnect(c, m.DISCONNECT.ReasonCode, m.DISCONNECT.ReasonName,
                             m.DISCONNECT.DISCONNECTProperties);
        }
        break;
    case mtcpAUTH:
        if (OnMQTTAuth) OnMQTTAuth(c, m.AUTH.ReasonCode, m.AUTH.ReasonName, m.AUTH.AUTHProperties);
        break;
    default: break;
    }
}

void TvynWSProtocol_MQTT_Client::EarlyBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    if (!FWaitResponse) return;
    // A decoder of its own, so that the ordinary decoding of the same bytes is not disturbed.
    FScan.MQTTVersion = MQTTVersion;
    TvynMemoryStream in;
    in.Write(data.Bytes());
    in.SetPosition(0);
    (void)connection;
    try {
        while (in.Position() < in.Size() && FScan.ReadTCP(in)) {
            if (FScan.FixedHeader.ControlPacket == mtcpPUBACK) FLastPUBACK = FScan.PUBACK.PacketIdentifier;
            if (FScan.FixedHeader.ControlPacket == mtcpPUBCOMP) FLastPUBCOMP = FScan.PUBCOMP.PacketIdentifier;
        }
    } catch (const EMQTTMalformed&) {
        FScan.ClearStreamReadTCP();
    }
}

// ---- the QoS list ---------------------------------------------------------------------------

void TvynWSProtocol_MQTT_Client::RemoveQoSItem(std::uint16_t id) {
    std::lock_guard lock(FQoSMutex);
    for (auto it = FQoSList.rbegin(); it != FQoSList.rend(); ++it) {
        if (it->PacketIdentifier == id) {
            FQoSList.erase(std::next(it).base());
            return;
        }
    }
}

void TvynWSProtocol_MQTT_Client::StartQoSTimer() {
    if (QoS.Level == mtqsAtMostOnce || QoS.Interval <= 0) return;
    auto timer = std::make_unique<TvynTimer>();
    timer->SetDebugName("QoS Timer");
    timer->SetInterval(QoS.Interval * 1000);
    timer->SetNotifyEvents(WSClient() ? WSClient()->NotifyEvents() : neNoSync);
    timer->OnTimer = [this](TvynTimer&) { ResendScan(); };
    timer->OnException = [this](TvynTimer&, const std::exception& e) {
        TvynWSConnectionPtr conn;
        {
            std::lock_guard lock(FConnectionMutex);
            conn = FWSConnection;
        }
        RaiseException(conn.get(), e);
    };
    timer->SetEnabled(true);
    std::unique_ptr<TvynTimer> old;
    {
        std::lock_guard lock(FTimerMutex);
        old = std::exchange(FQoSTimer, std::move(timer));
    }
    FreeThreadSafely(old);
}

void TvynWSProtocol_MQTT_Client::StopQoSTimer() {
    std::unique_ptr<TvynTimer> timer;
    {
        std::lock_guard lock(FTimerMutex);
        timer = std::move(FQoSTimer);
    }
    FreeThreadSafely(timer);
}

void TvynWSProtocol_MQTT_Client::ResendScan() { Resend(false); }

void TvynWSProtocol_MQTT_Client::Resend(bool all) {
    if (IsDestroying()) return;
    const auto now = std::chrono::steady_clock::now();
    // The list's lock is held while writing: QoS list before write lock, never the reverse.
    std::lock_guard lock(FQoSMutex);
    for (TvynWSMQTTQoSItem& item : FQoSList) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - item.Date).count();
        if (!all && age <= QoS.Timeout) continue;
        auto m = Message();
        if (item.PublishProperties) {
            m->SetPUBLISHProperties(*item.PublishProperties);
            m->PUBLISHProperties().Enabled = true;
        }
        TBytes packet;
        if (item.ItemType == mqttStream) {
            WriteTo(*m, item.Stream, item.PacketIdentifier, item.Topic, item.QoS, item.Retain, true, packet);
        } else {
            WriteTo(*m, std::string_view(item.Text), item.PacketIdentifier, item.Topic, item.QoS, item.Retain,
                    true, packet);
        }
        Write(packet);
    }
}

}  // namespace vyn
