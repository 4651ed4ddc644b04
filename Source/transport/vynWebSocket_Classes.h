// What the transport's components share: their events and the way the events reach the
// application thread (NotifyEvents), routing of events to attached protocols, the hold queue
// for received messages, and freeing connections after their disconnect event.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/vynBase_Classes.h"
#include "transport/vynWebSocket_Classes_Indy.h"

namespace vyn {

class TvynWSProtocol;

// The subprotocol name of the broker that carries several protocols over one connection
// (TvynWSProtocol_Broker_Client). Dotted, so that no plain protocol name takes it by accident.
inline constexpr const char* kBrokerProtocol = "vyn.broker";

using TvynWSConnectionPtr = std::shared_ptr<TvynWSConnection>;

namespace detail {
struct NotifyShared;
struct NotifyRecord;
}  // namespace detail

// The base of the WebSocket client and of the protocols that ride on it. Events are raised on
// the thread NotifyEvents chooses: where they happen (neNoSync), queued to the main thread
// (neAsynchronous) or on the main thread while the raiser waits (neSynchronous). Events of one
// kind arrive one at a time, in order; each carries its own copy of the text or data.
class TvynWSComponent_Base : public TvynComponent_Base {
public:
    TvynWSComponent_Base();
    ~TvynWSComponent_Base() override;
    TvynWSComponent_Base(const TvynWSComponent_Base&) = delete;
    TvynWSComponent_Base& operator=(const TvynWSComponent_Base&) = delete;

    std::function<void(TvynWSConnection& connection)> OnConnect;
    std::function<void(TvynWSConnection& connection, int code)> OnDisconnect;
    std::function<void(TvynWSConnection& connection, const std::string& text)> OnMessage;
    std::function<void(TvynWSConnection& connection, const TvynMemoryStream& data)> OnBinary;
    std::function<void(TvynWSConnection& connection, const TvynMemoryStream& data, TOpcode opCode,
                       bool continuation)>
        OnFragmented;
    std::function<void(TvynWSConnection& connection, const std::string& error)> OnError;
    // `connection` is null for failures outside any connection.
    std::function<void(TvynWSConnection* connection, const std::exception& e)> OnException;
    std::function<void(TvynWSConnection& connection, TvynStringList& headers)> OnHandshake;

    // Wakes a thread held back by a full notification queue, of this component or of its
    // protocols, to look again (its connection may be closing).
    void WakeNotifiers();
    // An attached protocol's own state changed (its handshake ended): waits on the link look again.
    virtual void ProtocolStateChanged() {}

    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
    virtual void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents.store(value); }
    bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
    void SetFreeConnectionOnDestroy(bool value) { FFreeConnectionOnDestroy.store(value); }

    // While set, received messages, binary messages and fragments are held instead of raised;
    // clearing it raises the held messages, then the held binary messages (fragments stay held).
    bool QueueMessages() const { return FQueueMessages.load(); }
    void SetQueueMessages(bool value);
    // Discards the held messages and binary messages without raising them.
    void QueueClear();

    void EnterCS() { FLock.Acquire(); }
    void LeaveCS() { FLock.Release(); }
    void EnterCS(int index) { FIndexedLocks.at(static_cast<std::size_t>(index)).Acquire(); }
    void LeaveCS(int index) { FIndexedLocks.at(static_cast<std::size_t>(index)).Release(); }
    static constexpr bool AssignedCS() { return true; }

    // ---- protocols ------------------------------------------------------------------------------
    void RegisterProtocol(TvynWSProtocol& protocol);
    void UnRegisterProtocol(TvynWSProtocol& protocol);
    // A plain protocol entry of that name, raising this component's handlers; none is added
    // when one of that name exists.
    void RegisterProtocol(const std::string& name);
    // Detaches and frees every entry of that name.
    void UnRegisterProtocol(const std::string& name);
    std::vector<TvynWSProtocol*> Protocols() const;
    // The subprotocol list offered to the server, as comma text: the broker's name once when a
    // broker is attached, then each other entry's name (or its comma-separated parts),
    // qualified as Guid + "." + name when the entry has a Guid.
    std::string ProtocolList() const;

    // ---- notifications (called where the event happens) ---------------------------------------
    // With a connection protocol, these go to the matching protocols instead of this
    // component's own events (a disconnect to the first match only, else to the broker when
    // the protocol names it, else to this component's own event). Without one, they go to the
    // API object when one is attached.
    void DoNotifyConnect(const TvynWSConnectionPtr& connection);
    void DoNotifyDisconnect(const TvynWSConnectionPtr& connection);
    void DoNotifyMessage(const TvynWSConnectionPtr& connection);  // the text is MsgReceived
    void DoNotifyBinary(const TvynWSConnectionPtr& connection);   // the data is MsgBinaryReceived
    void DoNotifyFragmented(const TvynWSConnectionPtr& connection, const TvynMemoryStream& data,
                            TOpcode opCode, bool continuation);
    void DoNotifyError(const TvynWSConnectionPtr& connection);  // the text is MsgError
    // The text is MsgException (or the exception's message) and the exception RawException.
    void DoNotifyException(const TvynWSConnectionPtr& connection);
    void DoNotifyException(const std::exception_ptr& error);

    // Error and exception paths: report, then drop the connection. Never throws.
    void ReportError(const TvynWSConnectionPtr& connection, const std::string& text);
    void ReportException(const TvynWSConnectionPtr& connection, const std::exception_ptr& error);

    // Routes the connection's own message, binary and fragment events into the notifications.
    void BindConnection(const TvynWSConnectionPtr& connection);

    // This component's own notification, by NotifyEvents (protocols are reached through it).
    void Notify(int kind, const TvynWSConnectionPtr& connection, std::string text = {}, int code = 0,
                const TvynMemoryStream* data = nullptr, TOpcode opCode = opNone,
                std::exception_ptr error = nullptr);

    enum NotifyKind {
        nkConnect,
        nkDisconnect,
        nkMessage,
        nkBinary,
        nkFragment,
        nkError,
        nkException,
        nkCount
    };

protected:
    // The handlers, on the thread NotifyEvents chose. A protocol overrides them.
    virtual void RaiseConnect(TvynWSConnection& connection);
    virtual void RaiseDisconnect(TvynWSConnection& connection, int code);
    virtual void RaiseMessage(TvynWSConnection& connection, const std::string& text);
    virtual void RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data);
    virtual void RaiseFragmented(TvynWSConnection& connection, const TvynMemoryStream& data, TOpcode opCode,
                                 bool continuation);
    virtual void RaiseError(TvynWSConnection& connection, const std::string& error);
    virtual void RaiseException(TvynWSConnection* connection, const std::exception& e);
    // Sees received binary data on the thread where it arrived, before it is queued.
    virtual void EarlyBinary(TvynWSConnection& /*connection*/, const TvynMemoryStream& /*data*/) {}
    // After a disconnect event: freed now, or kept until the next disconnect when
    // FreeConnectionOnDestroy is set (so a reading-thread handler can still use it).
    virtual void FreeConnection(const TvynWSConnectionPtr& connection);

    // Stops every queued notification; derived destructors call it first.
    void StopNotifications();
    // Notifications waiting for the main thread (asynchronous mode) beyond which the raising
    // thread waits for room.
    static constexpr std::size_t kMaxQueuedNotifications = 100000;

    // Where the notifications of a connection without a protocol go besides this component's
    // own events: a component holding an API object passes them there. True when this
    // component's own event is raised as well.
    virtual bool RouteToAPI(const std::function<void(TvynWSComponent_Base&)>& /*notify*/) { return true; }

    // Calls into attached components (protocols, an API object): each callee is marked under
    // the lock that guards its attachment and called after that lock is released. A callee
    // detaches under the same lock and then waits in WaitForCalls until the calls have left it.
    static void MarkCall(TvynWSComponent_Base& callee);
    // Calls each marked callee in order and takes its mark off, also when a call throws.
    static void CallMarked(const std::vector<TvynWSComponent_Base*>& callees,
                           const std::function<void(TvynWSComponent_Base&)>& call);
    void WaitForCalls();
    // Calls `call` on each attached protocol, marked while it runs (a detach waits for it).
    void ForEachProtocol(const std::function<void(TvynWSProtocol&)>& call);
    // A client going away: its attached protocols hear that `connection` (if any) ended, as a
    // disconnect on their side, then they are detached.
    void EndProtocols(const TvynWSConnectionPtr& connection);

private:
    friend struct detail::NotifyShared;
    friend class TvynWSProtocol;
    // Holds a received message while QueueMessages is set; true when held.
    bool Hold(std::size_t index, TvynWSConnection& connection, std::string text,
              const TvynMemoryStream* data);
    void Raise(int kind, detail::NotifyRecord& record);
    void RaiseRecordedException(detail::NotifyRecord& record);
    void Drain();
    void Route(int kind, const TvynWSConnectionPtr& connection,
               const std::function<void(TvynWSComponent_Base&)>& notify);

    std::shared_ptr<detail::NotifyShared> FShared;
    std::atomic<TwsNotifyEvent> FNotifyEvents;
    std::atomic<bool> FFreeConnectionOnDestroy;
    std::atomic<bool> FQueueMessages{false};
    std::atomic<bool> FReleasing{false};
    mutable TvynCriticalSection FLock;
    mutable std::array<TvynCriticalSection, 6> FIndexedLocks;
    mutable std::mutex FProtocolMutex;
    std::vector<TvynWSProtocol*> FProtocols;
    std::vector<std::unique_ptr<TvynWSProtocol>> FOwnedProtocols;
    std::mutex FKeptMutex;
    TvynWSConnectionPtr FKept;
    std::mutex FCallsMutex;
    std::condition_variable FCallsLeft;
    int FCalls = 0;  // calls of the component this one is attached to, running inside it
};

// A subprotocol riding on a component: announced by name, matched against the connection's
// protocol, and given that component's notifications.
class TvynWSProtocol : public TvynWSComponent_Base {
public:
    explicit TvynWSProtocol(std::string protocol) : FProtocol(std::move(protocol)) {}
    ~TvynWSProtocol() override;

    const std::string& Protocol() const { return FProtocol; }
    std::string Guid;  // when set, announced and matched as Guid + "." + Protocol

    // True when `connectionProtocol` names this protocol (letter case ignored).
    bool Matches(std::string_view connectionProtocol) const;
    // The names this protocol is announced with.
    std::vector<std::string> AnnouncedNames() const;

    // True when the protocol keeps the link alive itself, so the client sends no ping of its own.
    virtual bool DoHeartBeat() { return false; }
    // True once the protocol's own handshake on the connection is done (a session protocol
    // waits for its broker's answer); Connect waits for it.
    virtual bool Ready() const { return true; }

    TvynWSComponent_Base* Client() const { return FClient.load(); }
    // Attaches to a component (detaching from the previous one) or detaches (nullptr).
    void SetClient(TvynWSComponent_Base* client);

protected:
    // Detaches from the client and waits until no notification of the client runs inside this
    // protocol any more. Derived destructors call it first, before their members go.
    virtual void Detach();

private:
    friend class TvynWSComponent_Base;
    std::string FProtocol;
    std::atomic<TvynWSComponent_Base*> FClient{nullptr};  // read by notifications on other threads
};

}  // namespace vyn
