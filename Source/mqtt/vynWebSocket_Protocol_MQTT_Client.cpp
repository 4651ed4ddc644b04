/*
 * Runs an MQTT client over a WebSocket or broker link by driving a session state machine,
 * FSession, under FSessionMutex. Every operation goes through Run. Run steps the machine, marks
 * completed waiters, re-arms the TClock thread at the session's next deadline and writes the
 * queued packets (FOutbox) through the current connection. Incoming data is framed into packets by
 * a per-connection TvynWSMQTTMessage. Handle lets the machine judge each packet before raising the
 * matching event and only then sends the replies. BeginSession and EndSession bind the session to
 * a link and release it again. EarlyBinary scans acknowledgements ahead of the ordinary decoding,
 * so PublishAndWait can end even when events are queued to the waiting thread.
 */
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"

#include <utility>

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_Thread.h"

namespace vyn {

namespace {

// A steady clock, so keep-alive and resend deadlines do not move when the wall clock is changed.
TvynMQTTTime Now() { return std::chrono::steady_clock::now(); }

void RaiseAck(const TvynWSProtocol_MQTT_Client::TvynWSMQTTAckEvent& event, TvynWSConnection& c,
              TvynWSMQTTReasonPacket& ack) {
    // Does nothing when no handler is assigned.
    if (event) event(c, ack.PacketIdentifier, ack.ReasonCode, ack.ReasonName, ack.Properties());
}

// A view of the text's bytes with no copy; it is valid only while `text` is.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Ticks the machine at the time it asks for; re-armed whenever that time may have moved.
class TvynWSProtocol_MQTT_Client::TClock : public TvynIdThread {
public:
    // onDue runs on the clock thread, not on the thread that set the deadline.
    explicit TClock(std::function<void()> onDue) : FOnDue(std::move(onDue)) { SetDebugName("MQTT Clock"); }
    ~TClock() override { StopThread(); }
    // Ends the thread (after a tick under way), leaving the object for the owner to free.
    void Stop() { StopThread(); }

    // An empty `due` clears the deadline without waking the thread. Example: with 10 s stored,
    // setting 5 s wakes the sleep; setting 15 s does not, and the tick at 10 s then finds it early
    // and returns.
    void SetDue(std::optional<TvynMQTTTime> due) {
        bool earlier;
        {
            std::lock_guard lock(FMutex);
            earlier = due && (!FDue || *due < *FDue);
            FDue = due;
        }
        // A later time needs no wake-up: the sleep ends at the earlier one and waits afresh.
        if (earlier) Wake();
    }

protected:
    // The deadline is read under the lock, but the sleep happens without it, so SetDue is never
    // blocked by a sleeping thread.
    void Run() override {
        std::optional<TvynMQTTTime> due;
        {
            std::lock_guard lock(FMutex);
            due = FDue;
        }
        // A false result means the thread is being stopped, so no tick follows.
        if (!SleepUntilUnlessTerminated(due)) return;
        {
            std::lock_guard lock(FMutex);
            if (!FDue || Now() < *FDue) return;  // moved or woken early: wait afresh
            // Clearing the deadline before the call fires each deadline only once; Tick arms the
            // next one through Run.
            FDue.reset();
        }
        // Called without FMutex, because Tick reaches SetDue through Run and that takes the same
        // mutex.
        FOnDue();
    }

private:
    std::function<void()> FOnDue;
    std::mutex FMutex;
    std::optional<TvynMQTTTime> FDue;
};

TvynWSProtocol_MQTT_Client::TvynWSProtocol_MQTT_Client()
    : TvynWSProtocol_Client_Base("mqtt"), FWSMessageId(NewHexId()) {
    // MQTT packets are binary, so writes and reads use binary messages.
    MsgType = msgBinary;
    // The clock starts with no deadline; the first one is set by a Run that has a client.
    FClock = std::make_unique<TClock>([this] { Tick(); });
    FClock->Start();
}

TvynWSProtocol_MQTT_Client::~TvynWSProtocol_MQTT_Client() {
    StopNotifications();
    Detach();
    // Stop waits for a tick that is under way, which still calls FClock->SetDue through Run; only
    // after that may the object be freed.
    FClock->Stop();  // a tick under way still reaches FClock; only then may it go
    FClock.reset();
}

// ---- the machine ------------------------------------------------------------------------------

template <class Step>
TvynWSMQTTSessionOutput TvynWSProtocol_MQTT_Client::Run(Step&& step, bool queuePackets) {
    // Every session step goes through here and fails before touching the session when there is no
    // client to write through.
    if (!ClientInUse()) throw TvynWSException("MQTT: no client attached; the packet cannot be sent.");
    TvynWSMQTTSessionOutput out;
    bool phaseChanged;
    {
        // The step, the completion marking and the clock re-arming all happen under one lock, so
        // they stay consistent with each other.
        std::unique_lock lock(FSessionMutex);
        const auto phase = FSession.Phase();
        // If the step throws, the lock is released on unwinding and nothing from that step is
        // queued or written.
        step(out);
        phaseChanged = FSession.Phase() != phase;
        Take(out, queuePackets);
        // The clock hears only of a deadline earlier than the one it has. One that moved later
        // (most sends move the keep-alive) is found when the clock ticks at the old one.
        if (auto due = FSession.NextDeadline(); due && (!FClockDue || *due < *FClockDue)) {
            // Example: the clock waits at 30 s and a send moves the keep-alive to 60 s. FClockDue
            // stays at 30 s; that tick clears it, and the machine's next deadline of 60 s is armed
            // then.
            FClockDue = due;
            FClock->SetDue(due);
        }
        // Handle passes false here, so that its event is raised before the replies are written.
        if (queuePackets) WriteOutbox(lock);
    }
    // Notified after the lock is released, so that PublishAndWait waiters can re-check their Done
    // flag.
    if (!out.Completed.empty()) FSessionChanged.notify_all();
    if (phaseChanged) {
        if (auto* client = Client()) client->ProtocolStateChanged();  // Connect waits for the session
    }
    return out;
}

// Only the first completion for an identifier counts; a completion that has no registered waiter
// is ignored.
void TvynWSProtocol_MQTT_Client::Take(TvynWSMQTTSessionOutput& out, bool queuePackets) {
    if (queuePackets) Queue(out.Packets);
    for (const TvynWSMQTTCompletion& c : out.Completed) {
        if (auto it = FWaiters.find(c.PacketIdentifier); it != FWaiters.end() && !it->second.Done) {
            it->second.Done = true;
            it->second.Result = c;
        }
    }
}

void TvynWSProtocol_MQTT_Client::Queue(std::vector<TBytes>& packets) {
    for (TBytes& p : packets) FOutbox.push_back(std::move(p));
    // Leaves the caller's vector empty, so the same packets cannot be queued twice.
    packets.clear();
}

void TvynWSProtocol_MQTT_Client::Flush() {
    std::unique_lock lock(FSessionMutex);
    WriteOutbox(lock);
}

// Must be called with `lock` held. The lock is released around each write, so the session is not
// blocked by slow writes. While FWriting is set, other callers only queue their packets, and the
// active writer loops until the outbox is empty. Without a connection the loop stops and the
// packets stay queued.
void TvynWSProtocol_MQTT_Client::WriteOutbox(std::unique_lock<std::mutex>& lock) {
    if (FWriting) return;  // the writer at work takes these too, in order
    FWriting = true;
    while (!FOutbox.empty() && FWSConnection) {
        // One write for everything queued: MQTT lets packets share a message or a TCP segment.
        TvynMemoryStream stream;
        // A single packet is adopted without a copy; several packets, for example of 2, 4 and 10
        // bytes, are joined into one 16-byte write in queue order.
        if (FOutbox.size() == 1) {
            stream.Adopt(std::move(FOutbox.front()));
        } else {
            TBytes all;
            std::size_t size = 0;
            for (const TBytes& p : FOutbox) size += p.size();
            all.reserve(size);
            for (const TBytes& p : FOutbox) all.insert(all.end(), p.begin(), p.end());
            stream.Adopt(std::move(all));
        }
        FOutbox.clear();
        // The local copy keeps the connection alive during the unlocked write, even if EndSession
        // resets FWSConnection meanwhile.
        const TvynWSConnectionPtr connection = FWSConnection;
        lock.unlock();
        stream.SetPosition(0);
        try {
            // A failed write is reported, and the loop goes on with whatever was queued in the
            // meantime.
            connection->WriteData(std::move(stream));
        } catch (const std::exception& e) {
            // The session keeps what was not acknowledged; the next link sends it again.
            if (auto* client = ClientInUse()) client->ReportError(connection, e.what());
        }
        // Relocked before the outbox is checked again; FWriting stays set during the whole write.
        lock.lock();
    }
    FWriting = false;
}

void TvynWSProtocol_MQTT_Client::Tick() {
    // Read inside the step under the lock, so the failure below targets the link that the tick ran
    // against.
    TvynWSConnectionPtr connection;
    const auto out = Run([&](TvynWSMQTTSessionOutput& o) {
        FClockDue.reset();  // the clock let go of its deadline to call this tick; this sets the next
        o = FSession.Tick(Now());
        connection = FWSConnection;
    });
    // Fail is called outside the session lock.
    if (!out.Error.empty() && connection) Fail(connection, out.Error);
}

void TvynWSProtocol_MQTT_Client::Fail(const TvynWSConnectionPtr& connection, const std::string& error) {
    // The error goes through the client in use; without a client the connection is dropped
    // directly.
    if (auto* client = ClientInUse()) {
        client->ReportException(connection, std::make_exception_ptr(TvynWSException(error)));
    } else {
        connection->ForceDisconnect();
    }
}

void TvynWSProtocol_MQTT_Client::ReportFailures(const TvynWSMQTTSessionOutput& out) {
    for (const TvynWSMQTTCompletion& c : out.Completed) {
        // Only failed completions that carry error text are raised, for example as "MQTT: message
        // 7: <error>".
        if (c.Success || c.Error.empty()) continue;
        DoNotifyException(std::make_exception_ptr(
            TvynWSException("MQTT: message " + std::to_string(c.PacketIdentifier) + ": " + c.Error)));
    }
}

// Each connection keeps its own message object, created on first use; without a connection a
// single object held by the protocol is used. The MQTTVersion is copied on every call, so a change
// of the property takes effect.
std::shared_ptr<TvynWSMQTTMessage> TvynWSProtocol_MQTT_Client::Message() {
    std::lock_guard lock(FSessionMutex);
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

void TvynWSProtocol_MQTT_Client::ApplySettings(bool persistent) {
    TvynWSMQTTSessionSettings& s = FSession.Settings;
    s.Version = MQTTVersion;
    // Example clamps: a MaxInflight of 0 becomes 1 and 100000 becomes 65535; a negative MaxQueued
    // becomes 0.
    s.InflightMaximum = static_cast<std::uint16_t>(std::clamp(QoS.MaxInflight, 1, 65535));
    s.QueueMaximum = static_cast<std::size_t>(std::max(0, QoS.MaxQueued));
    s.PingTimeout = HeartBeat.Timeout;
    // QoS 0 gets no resend; any other level resends after at least 1, so a Timeout of 0 becomes 1.
    s.ResendTimeout = QoS.Level == mtqsAtMostOnce ? 0 : std::max(1, QoS.Timeout);
    // Only a persistent session keeps queueing while the link is down.
    s.QueueWhileDisconnected = persistent;
}

TvynWSMQTTConnectRequest TvynWSProtocol_MQTT_Client::ConnectRequest(TvynWSMQTTMessage& m) {
    TvynWSMQTTConnectRequest r;
    r.CleanSession = m.CleanSession;
    r.ClientId = m.ClientId();
    r.Authentication = Authentication.Enabled;
    r.UserName = Authentication.UserName;
    r.Password = Authentication.Password;
    r.WillFlag = LastWillTestament.Enabled;
    r.WillTopic = LastWillTestament.Topic;
    r.WillText = LastWillTestament.Text;
    r.WillQoS = LastWillTestament.QoS;
    r.WillRetain = LastWillTestament.Retain;
    r.WillProperties.Assign(LastWillTestament.WillProperties);
    r.KeepAliveEnabled = HeartBeat.Enabled;
    // A negative Interval becomes 0.
    r.KeepAlive = static_cast<std::uint32_t>(std::max(0, HeartBeat.Interval));
    r.ConnectProperties.Assign(ConnectProperties);
    return r;
}

// ---- operations -------------------------------------------------------------------------------

void TvynWSProtocol_MQTT_Client::Connect() {
    // Obtained before the step, because Message takes FSessionMutex and Run holds it during the
    // step.
    auto m = Message();
    if (auto* client = WSClient()) {
        // The session keeps the link alive itself, on its own clock: no WebSocket pings.
        TvynWSHeartBeat_Options beat;
        beat.Enabled = false;
        client->RestartHeartBeat(beat);
    }
    // The password is masked in the traffic log before the CONNECT that carries it is built and
    // sent.
    if (auto* client = ClientInUse(); client && Authentication.Enabled) client->MaskInTrafficLog(Authentication.Password);
    const TvynWSMQTTConnectRequest request = ConnectRequest(*m);
    // The session is persistent when CleanSession is off, or under MQTT 5 when a Session Expiry
    // Interval above 0 is set, even with a clean start.
    const bool persistent = !request.CleanSession || (MQTTVersion == mqtt5 && request.ConnectProperties.Enabled &&
                                                     request.ConnectProperties.SessionExpiryInterval() > 0);
    const auto out = Run([&](TvynWSMQTTSessionOutput& o) {
        // Thrown inside the step, so Run lets the exception through and queues nothing.
        if (!FWSConnection) throw TvynWSException("MQTT: not connected; CONNECT was not sent.");
        ApplySettings(persistent);
        FOutbox.clear();  // what was made for an earlier link goes no further; the session keeps it
        o = FSession.Open(request, Now());
    });
    // Failures of operations that the new session dropped are reported after Run has released the
    // lock.
    ReportFailures(out);
}

void TvynWSProtocol_MQTT_Client::Ping() {
    // Whatever the machine queues in `o` is written by Run.
    Run([&](TvynWSMQTTSessionOutput& o) { FSession.Ping(Now(), o); });
}

std::uint16_t TvynWSProtocol_MQTT_Client::PublishBytes(std::string_view topic, std::span<const std::uint8_t> payload,
                                                       TmqttQoS qos, bool retain,
                                                       const TvynWSMQTTPublish_Properties* properties,
                                                       std::map<std::uint16_t, TWaiter>::iterator* waiter) {
    // Filled in by the step; it is left at 0 if the step throws.
    std::uint16_t id = 0;
    Run([&](TvynWSMQTTSessionOutput& o) {
        // A link that takes nothing (the broker stopped reading) must not gather packets without end.
        if (FOutbox.size() >= FSession.Settings.QueueMaximum) {
            throw TvynWSException("MQTT: the link is not taking data (" + std::to_string(FOutbox.size()) +
                                  " packets wait to be written); the message was not sent.");
        }
        id = FSession.Publish(topic, payload, qos, retain, properties, Now(), o);
        // The waiter is registered in the same locked step as the publish, so an acknowledgement
        // cannot complete before the waiter exists. QoS 0 gets no waiter because it is never
        // acknowledged.
        if (waiter && qos != mtqsAtMostOnce) {
            *waiter = FWaiters.try_emplace(id).first;
            (*waiter)->second.QoS = qos;
        }
    });
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::Publish(std::string_view topic, std::string_view text, TmqttQoS qos,
                                                  bool retain, const TvynWSMQTTPublish_Properties* properties) {
    return PublishBytes(topic, BytesOf(text), qos, retain, properties);
}

std::uint16_t TvynWSProtocol_MQTT_Client::Publish(std::string_view topic, TvynMemoryStream& stream, TmqttQoS qos,
                                                  bool retain, const TvynWSMQTTPublish_Properties* properties) {
    const std::uint16_t id = PublishBytes(topic, stream.Bytes(), qos, retain, properties);
    // Leaves the stream at its start for the caller.
    stream.SetPosition(0);
    return id;
}

template <class PublishStep>
bool TvynWSProtocol_MQTT_Client::PublishAndWaitWith(TmqttQoS qos, int timeoutMs, PublishStep&& publish) {
    // Stays at end() if the publish throws, so the guard below has nothing to erase.
    std::map<std::uint16_t, TWaiter>::iterator waiter = FWaiters.end();
    // Counted before publishing, so that EarlyBinary looks for the acknowledgement from the first
    // byte that could carry it.
    ++FWaiting;
    struct Leave {
        TvynWSProtocol_MQTT_Client& self;
        std::map<std::uint16_t, TWaiter>::iterator& waiter;
        // Runs on every exit, including a throw from the publish, removing the waiter and the
        // count under the session lock.
        ~Leave() {
            std::lock_guard lock(self.FSessionMutex);
            if (waiter != self.FWaiters.end()) self.FWaiters.erase(waiter);
            --self.FWaiting;
        }
    } leave{*this, waiter};
    publish(&waiter);
    // QoS 0 counts as done once it has been handed to the session.
    if (qos == mtqsAtMostOnce) return true;
    // A negative timeout counts as 0: the loop checks Done once and then returns false.
    const auto end = Now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    // The acknowledgement may be delivered on this very thread (the main thread, notifications
    // queued to it): run them while waiting.
    const bool notifiedHere = NotifyEvents() != neNoSync && IsMainThread() && !MainThreadDispatcherInstalled();
    std::unique_lock lock(FSessionMutex);
    for (;;) {
        // Done was set either by Take or by EarlyBinary, both under this lock.
        if (waiter->second.Done) return waiter->second.Result.Success;
        if (Now() >= end) return false;
        if (notifiedHere) {
            lock.unlock();
            // Queued notifications run with the lock released, because their handlers may enter
            // the session.
            CheckSynchronize(1);
            lock.lock();
        } else {
            // Woken by a notify from Run or EarlyBinary, or at `end`; the loop re-checks Done
            // after a spurious wake.
            FSessionChanged.wait_until(lock, end);
        }
    }
}

bool TvynWSProtocol_MQTT_Client::PublishAndWait(std::string_view topic, std::string_view text, TmqttQoS qos,
                                                bool retain, const TvynWSMQTTPublish_Properties* properties,
                                                int timeoutMs) {
    return PublishAndWaitWith(qos, timeoutMs, [&](auto* waiter) {
        // Passes the guard's iterator, so the registered waiter is erased when the wait ends.
        PublishBytes(topic, BytesOf(text), qos, retain, properties, waiter);
    });
}

bool TvynWSProtocol_MQTT_Client::PublishAndWait(std::string_view topic, TvynMemoryStream& stream, TmqttQoS qos,
                                                bool retain, const TvynWSMQTTPublish_Properties* properties,
                                                int timeoutMs) {
    return PublishAndWaitWith(qos, timeoutMs, [&](auto* waiter) {
        PublishBytes(topic, stream.Bytes(), qos, retain, properties, waiter);
        // The stream is rewound after its bytes have been taken.
        stream.SetPosition(0);
    });
}

std::uint16_t TvynWSProtocol_MQTT_Client::Subscribe(std::string_view topic, TmqttQoS qos,
                                                    const TvynWSMQTTSubscribe_Properties* properties) {
    TvynWSTopics topics;
    // A single-topic request; the list overload sends no properties.
    topics.Add(std::string(topic), qos);
    std::uint16_t id = 0;
    Run([&](TvynWSMQTTSessionOutput& o) { id = FSession.Subscribe(topics, properties, Now(), o); });
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::Subscribe(const TvynWSTopics& topics) {
    std::uint16_t id = 0;
    Run([&](TvynWSMQTTSessionOutput& o) { id = FSession.Subscribe(topics, nullptr, Now(), o); });
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::UnSubscribe(std::string_view topic,
                                                      const TvynWSMQTTUnsubscribe_Properties* properties) {
    TvynWSTopics topics;
    topics.Add(std::string(topic));
    std::uint16_t id = 0;
    // Returns the identifier that the session assigned to the UNSUBSCRIBE.
    Run([&](TvynWSMQTTSessionOutput& o) { id = FSession.UnSubscribe(topics, properties, Now(), o); });
    return id;
}

std::uint16_t TvynWSProtocol_MQTT_Client::UnSubscribe(const TvynWSTopics& topics) {
    std::uint16_t id = 0;
    Run([&](TvynWSMQTTSessionOutput& o) { id = FSession.UnSubscribe(topics, nullptr, Now(), o); });
    return id;
}

void TvynWSProtocol_MQTT_Client::Disconnect(std::uint8_t reasonCode,
                                            const TvynWSMQTTDisconnect_Properties* properties) {
    // The DISCONNECT goes through the outbox like any other packet; ending the session on this
    // side is left to EndSession.
    Run([&](TvynWSMQTTSessionOutput& o) { FSession.Disconnect(reasonCode, properties, Now(), o); });
}

void TvynWSProtocol_MQTT_Client::Auth(bool reAuthenticate, const TvynWSMQTTAuth_Properties* properties) {
    Run([&](TvynWSMQTTSessionOutput& o) { FSession.Auth(reAuthenticate, properties, Now(), o); });
}

std::vector<std::uint16_t> TvynWSProtocol_MQTT_Client::PendingPublishes() const {
    std::lock_guard lock(FSessionMutex);
    return FSession.PendingPublishes();
}

bool TvynWSProtocol_MQTT_Client::Ready() const {
    std::lock_guard lock(FSessionMutex);
    // True only in the session's up phase, not while CONNECT is still unanswered.
    return FSession.Phase() == TvynWSMQTTSession::phUp;
}

bool TvynWSProtocol_MQTT_Client::DoHeartBeat() {
    // The session's clock sends PINGREQ; claiming the tick keeps the client's own ping away.
    return HeartBeat.Enabled;
}

// ---- transport events -------------------------------------------------------------------------------

void TvynWSProtocol_MQTT_Client::BeginSession(TvynWSConnection& connection) {
    std::lock_guard lock(FSessionMutex);
    // Binds the session to this link and drops any packets that were queued for a previous link.
    FWSConnection = connection.shared_from_this();
    FOutbox.clear();
}

void TvynWSProtocol_MQTT_Client::EndSession(TvynWSConnection& connection) {
    const auto out = Run([&](TvynWSMQTTSessionOutput& o) {
        // A disconnect from a link that the session has already left changes nothing.
        if (FWSConnection.get() != &connection) return;
        if (FWSMessage) FWSMessage->Clear();
        // Close's completions, such as operations it gives up, are reported below once the lock is
        // released.
        o = FSession.Close();
        FOutbox.clear();
        FWSConnection.reset();
    });
    ReportFailures(out);
}

void TvynWSProtocol_MQTT_Client::DoBrokerConnect(TvynWSConnection& connection) {
    BeginSession(connection);
    Run([&](TvynWSMQTTSessionOutput&) {
        // A broker's link is never treated as persistent, so nothing is queued while it is down.
        ApplySettings(false);
        FSession.Adopt();
    });
}

// Ends the session while the broker's link still exists, before the broker's own disconnect
// handling.
void TvynWSProtocol_MQTT_Client::DoBrokerBeforeDisconnect(TvynWSConnection& connection) { EndSession(connection); }

void TvynWSProtocol_MQTT_Client::RaiseConnect(TvynWSConnection& connection) {
    // The base connect runs first; then the session binds to the link and CONNECT is sent.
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
        // If the handler keeps a clean session and leaves the generated identifier as it is, the
        // identifier is cleared so that CONNECT carries a fresh one; any other choice is kept.
        if (clean && id == generated) id.clear();
        m->CleanSession = clean;
        m->SetClientId(id);
    }
    Connect();
}

void TvynWSProtocol_MQTT_Client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    if (OnMQTTDisconnect) {
        auto m = connection.ProtocolObject<TvynWSMQTTMessage>(FWSMessageId);
        // With no message on the connection, the handler gets a default DISCONNECT.
        static const TvynWSMQTTDISCONNECT kNone;
        const TvynWSMQTTDISCONNECT& d = m ? m->DISCONNECT : kNone;
        OnMQTTDisconnect(connection, d.ReasonCode, d.ReasonName, d.DISCONNECTProperties);
    }
    // The session ends before the base disconnect runs.
    EndSession(connection);
    TvynWSProtocol_Client::RaiseDisconnect(connection, code);
}

void TvynWSProtocol_MQTT_Client::EarlyBinary(TvynWSConnection& /*connection*/, const TvynMemoryStream& data) {
    // Always followed, so the packet boundaries stay known; acknowledgements reach a waiter even
    // when the events are delivered to the thread that waits.
    try {
        // The scanner keeps its state across chunks, so an acknowledgement split over two reads is
        // still found.
        FScan.Feed(data.Bytes(), [this](TmqttControlPacket type, std::uint16_t id, std::uint8_t code) {
            // With nobody waiting, the lock is skipped entirely.
            if (FWaiting.load() == 0) return;
            {
                std::lock_guard lock(FSessionMutex);
                auto it = FWaiters.find(id);
                if (it == FWaiters.end() || it->second.Done) return;
                // A PUBACK ends a QoS 1 wait, a PUBCOMP a QoS 2 one; anything else is not the answer.
                if (type != (it->second.QoS == mtqsAtLeastOnce ? mtcpPUBACK : mtcpPUBCOMP)) return;
                it->second.Done = true;
                // A reason code below 0x80 counts as success, as MQTT 5 defines it.
                it->second.Result = {id, code < 0x80, code, {}};
            }
            // Notified outside the lock, as Run does.
            FSessionChanged.notify_all();
        });
    } catch (const EMQTTMalformed&) {
        FScan = TvynWSMQTTAckScanner{};  // the ordinary decoding reports it
    }
}

void TvynWSProtocol_MQTT_Client::RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    std::shared_ptr<TvynWSMQTTMessage> m;
    {
        // Created under the session lock, because Message may create the same object from another
        // thread.
        std::lock_guard lock(FSessionMutex);
        m = connection.ProtocolObject<TvynWSMQTTMessage>(FWSMessageId);
        if (!m) {
            m = std::make_shared<TvynWSMQTTMessage>();
            connection.SetProtocolObject(FWSMessageId, m);
        }
    }
    m->MQTTVersion = MQTTVersion;
    const std::span<const std::uint8_t> in(data.Bytes());
    const TvynMQTTTime now = Now();  // one reading for the packets of one read
    try {
        // Packets are re-framed on every transport: a broker may pack several packets into one
        // WebSocket message or split one across messages (MQTT section 6).
        for (std::size_t pos = 0; pos < in.size() && m->ReadTCP(in, pos);) {
            Handle(connection, *m, now);
            // A handled packet may have closed the link, for example a DISCONNECT, so the rest of
            // the chunk is dropped.
            if (connection.Disconnected()) break;
        }
    } catch (const EMQTTMalformed&) {
        // The rest of this chunk is not decoded; the connection reports it and goes down.
        if (auto* client = ClientInUse()) client->ReportException(connection.shared_from_this(), std::current_exception());
    }
}

// The machine runs with queuePackets false, so its replies are held in `out` until the event below
// has run.
void TvynWSProtocol_MQTT_Client::Handle(TvynWSConnection& c, TvynWSMQTTMessage& m, TvynMQTTTime now) {
    // The machine decides first (state, duplicates, aliases); the event comes before the
    // packets it answered with are queued, so a handler sees the message before it is acknowledged.
    bool current = false;
    auto out = Run(
        [&](TvynWSMQTTSessionOutput& o) {
            current = FWSConnection.get() == &c;
            // A packet arriving from a link the session has left raises no event and sends no
            // reply.
            if (!current) return;  // a packet of a link the session has left
            o = FSession.Receive(m, now);
        },
        false);
    if (!current) return;
    ReportFailures(out);
    // Deliver is set by the machine; for example, a duplicate PUBLISH may be answered without
    // raising its event again.
    if (out.Deliver) {
        switch (m.FixedHeader.ControlPacket) {
        case mtcpCONNACK:
            if (OnMQTTConnect) {
                OnMQTTConnect(c, m.CONNACK.Session, m.CONNACK.ReasonCode, m.CONNACK.ReasonName,
                              m.CONNACK.CONNACKProperties);
            }
            break;
        case mtcpPUBLISH:
            if (OnMQTTPublish) OnMQTTPublish(c, m.PUBLISH.Topic, m.PUBLISH.Text, m.PUBLISH.PUBLISHProperties);
            // Both handlers may be assigned; each is given the same packet.
            if (OnMQTTPublishBytes) OnMQTTPublishBytes(c, m.PUBLISH.Topic, m.PUBLISH.Payload, m.PUBLISH.PUBLISHProperties);
            break;
        case mtcpPUBACK: RaiseAck(OnMQTTPubAck, c, m.PUBACK); break;
        case mtcpPUBREC: RaiseAck(OnMQTTPubRec, c, m.PUBREC); break;
        case mtcpPUBREL: RaiseAck(OnMQTTPubRel, c, m.PUBREL); break;
        case mtcpPUBCOMP: RaiseAck(OnMQTTPubComp, c, m.PUBCOMP); break;
        case mtcpSUBACK:
            if (OnMQTTSubscribe) OnMQTTSubscribe(c, m.SUBACK.PacketIdentifier, m.SUBACK.Codes, m.SUBACK.SUBACKProperties);
            break;
        case mtcpUNSUBACK:
            if (OnMQTTUnSubscribe) OnMQTTUnSubscribe(c, m.UNSUBACK.PacketIdentifier, m.UNSUBACK.Codes, m.UNSUBACK.UNSUBACKProperties);
            break;
        case mtcpPINGRESP:
            if (OnMQTTPing) OnMQTTPing(c);
            break;
        case mtcpDISCONNECT:
            // The link is closed with the WebSocket normal-closure code 1000 before the handler
            // hears of the DISCONNECT.
            c.Close(1000);
            if (OnMQTTDisconnect) OnMQTTDisconnect(c, m.DISCONNECT.ReasonCode, m.DISCONNECT.ReasonName, m.DISCONNECT.DISCONNECTProperties);
            break;
        case mtcpAUTH:
            if (OnMQTTAuth) OnMQTTAuth(c, m.AUTH.ReasonCode, m.AUTH.ReasonName, m.AUTH.AUTHProperties);
            break;
        default: break;
        }
    }
    if (!out.Packets.empty()) {
        {
            std::lock_guard lock(FSessionMutex);
            // The replies are queued only if the session is still on this link; Flush then also
            // writes anything that others have queued.
            if (FWSConnection.get() == &c) Queue(out.Packets);
        }
        Flush();
    }
    // A protocol error from the machine fails the link after the replies have been sent.
    if (!out.Error.empty()) Fail(c.shared_from_this(), out.Error);
}

}  // namespace vyn
