/*
 * Routes WebSocket connection events (connect, disconnect, text, binary, fragment, error,
 * exception) from the reading thread to a component's handlers or to the attached protocol entries
 * whose name matches the connection. Notify either raises an event at once (neNoSync) or queues a
 * NotifyRecord in a shared block and has the main thread run Drain. Drain pops records in order
 * and raises them with the lock released. The shared block outlives the component, so a late drain
 * finds Owner null after StopNotifications. Calls into protocol entries are counted with MarkCall
 * and CallMarked, so Detach can wait for calls in flight before an entry goes away.
 */
#include "transport/vynWebSocket_Classes.h"

#include <algorithm>
#include <utility>

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_Thread.h"

namespace vyn {

namespace detail {

// One notification waiting for its drain, with its own copies of text, data and exception.
// Raised where it happens, it only looks at the data.
struct NotifyRecord {
    // One of the nk* kinds, picked by Raise.
    int Kind = 0;
    TvynWSConnectionPtr Connection;
    std::string Text;
    // The close code for a disconnect. For a fragment it is 1 when the fragment is a continuation
    // and 0 otherwise.
    int Code = 0;
    TOpcode OpCode = opNone;
    // An owned copy, made whenever the record may outlive the caller's stream.
    std::unique_ptr<TvynMemoryStream> Stream;
    // Points at the caller's stream; set only when the record is raised synchronously and the
    // stream is already at position 0.
    const TvynMemoryStream* View = nullptr;
    std::exception_ptr Error;
    const TvynMemoryStream& Data() const { return Stream ? *Stream : *View; }
};

// What queued drains reach; it outlives the component, which it names only while alive.
struct NotifyShared {
    std::mutex Mutex;
    TvynWSComponent_Base* Owner = nullptr;  // null once the component is going
    // Every kind of event in one queue, so that they run in the order they happened.
    std::deque<NotifyRecord> Queue;
    // Set while a Drain runs, so that a nested Drain started from a handler returns at once.
    bool Draining = false;
    std::condition_variable Room;  // the queue dropped below its limit, or waiting must end
    // Indexed 0, 1, 2; Hold fills them and SetQueueMessages releases only the first two.
    std::array<std::deque<NotifyRecord>, 3> Held;  // messages, binary messages, fragments
};

}  // namespace detail

namespace {

std::vector<std::string> CommaParts(const std::string& name) {
    // A name without a comma is its own single part. Otherwise the name is split with the string
    // list's delimited-text rules.
    if (name.find(',') == std::string::npos) return {name};
    TvynStringList parts;
    parts.SetDelimitedText(name);
    std::vector<std::string> out;
    for (int i = 0; i < parts.Count(); ++i) out.push_back(parts[i]);
    return out;
}

}  // namespace

// ---- component ------------------------------------------------------------------------------

TvynWSComponent_Base::TvynWSComponent_Base()
    : FShared(std::make_shared<detail::NotifyShared>()),
      FNotifyEvents(MainThreadDispatcherInstalled() ? neAsynchronous : neNoSync),
      FFreeConnectionOnDestroy(!MainThreadDispatcherInstalled()) {
    // Drains queued from now on reach this component through Owner until StopNotifications clears
    // it.
    FShared->Owner = this;
}

TvynWSComponent_Base::~TvynWSComponent_Base() {
    // Must come first, so drains already posted see Owner null and do not call into the dying
    // object.
    StopNotifications();
    std::vector<TvynWSProtocol*> attached;
    {
        std::lock_guard lock(FProtocolMutex);
        attached = FProtocols;
    }
    for (TvynWSProtocol* p : attached) {
        // Only entries still pointing here are cut loose, so they do not reach this object later.
        // The list was copied under the lock, so the loop runs without it.
        if (p->FClient == this) p->FClient = nullptr;
    }
}

void TvynWSComponent_Base::StopNotifications() {
    // After this, Notify returns at once.
    BeginDestroying();
    std::lock_guard lock(FShared->Mutex);
    FShared->Owner = nullptr;
    FShared->Queue.clear();
    for (auto& held : FShared->Held) held.clear();
    // Wakes raisers blocked in Notify's wait. They see Owner null and drop their record.
    FShared->Room.notify_all();
}

void TvynWSComponent_Base::WakeNotifiers() {
    // Takes each block's lock before notifying, so a waiter that is checking its condition cannot
    // miss the wake-up. Waiters then recheck their conditions, for example a connection's
    // MustDisconnect.
    const auto wake = [](detail::NotifyShared& shared) {
        std::lock_guard lock(shared.Mutex);
        shared.Room.notify_all();
    };
    wake(*FShared);
    ForEachProtocol([&](TvynWSProtocol& p) { wake(*p.FShared); });
}

void TvynWSComponent_Base::SetQueueMessages(bool value) {
    // A call made while held messages are being released, for example from a handler, is ignored.
    if (FReleasing.load()) return;
    FQueueMessages.store(value);
    if (value) return;
    FReleasing.store(true);
    // Clears FReleasing even when a handler throws, so later calls are not ignored for good.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{FReleasing};
    // All held text messages are raised before any held binary ones. Held fragments (index 2) stay
    // held.
    for (std::size_t kind : {0u, 1u}) {
        for (;;) {
            detail::NotifyRecord record;
            {
                std::lock_guard lock(FShared->Mutex);
                // Takes one record at a time under the lock and raises it without the lock, so
                // handlers may queue or clear meanwhile.
                if (FShared->Held[kind].empty()) break;
                record = std::move(FShared->Held[kind].front());
                FShared->Held[kind].pop_front();
            }
            if (kind == 0 && OnMessage) OnMessage(*record.Connection, record.Text);
            if (kind == 1 && OnBinary) OnBinary(*record.Connection, *record.Stream);
        }
    }
}

void TvynWSComponent_Base::QueueClear() {
    std::lock_guard lock(FShared->Mutex);
    // Held fragments are left in place.
    FShared->Held[0].clear();
    FShared->Held[1].clear();
}

// ---- notification: records, drains, raising --------------------------------------------------

void TvynWSComponent_Base::Notify(int kind, const TvynWSConnectionPtr& connection, std::string text, int code,
                                  const TvynMemoryStream* data, TOpcode opCode, std::exception_ptr error) {
    if (IsDestroying()) return;
    // Internal connections never reach handlers; only their disconnect is honoured, by freeing
    // them.
    if (connection && connection->Internal) {
        if (kind == nkDisconnect) FreeConnection(connection);
        return;
    }
    // Only an exception may come without a connection.
    if (!connection && kind != nkException) return;
    if (kind == nkConnect && !connection->NotifyConnection) return;
    if (kind == nkDisconnect && !connection->NotifyDisconnection) {
        FreeConnection(connection);
        return;
    }
    // Runs on the raising thread before any queuing.
    if (kind == nkBinary && data) EarlyBinary(*connection, *data);
    detail::NotifyRecord record;
    record.Kind = kind;
    record.Connection = connection;
    record.Text = std::move(text);
    record.Code = code;
    record.OpCode = opCode;
    record.Error = std::move(error);
    const TwsNotifyEvent mode = NotifyEvents();
    // A copy is needed whenever the record may be raised later or the stream has been read. For
    // example, in neAsynchronous mode the reader gets the previous binary buffer back to reuse, so
    // the queued record copies the data and rewinds it.
    if (data && mode == neNoSync && data->Position() == 0) {
        record.View = data;  // raised here and now: the handlers can read it in place
    } else if (data) {
        record.Stream = std::make_unique<TvynMemoryStream>(*data);
        record.Stream->SetPosition(0);
    }
    if (mode == neNoSync) {
        Raise(kind, record);
        if (kind == nkDisconnect) FreeConnection(connection);
        return;
    }
    {
        // A main thread that falls behind holds the raising thread back (its reading stops, so
        // the peer is held back in turn) rather than letting the queue grow without end.
        std::unique_lock lock(FShared->Mutex);
        // Also stops waiting when the component goes away or the connection must disconnect, so
        // teardown cannot stall on a full queue.
        FShared->Room.wait(lock, [&] {
            return FShared->Queue.size() < kMaxQueuedNotifications || !FShared->Owner ||
                   (connection && connection->MustDisconnect);
        });
        // The component went away while waiting, so the record is dropped.
        if (!FShared->Owner) return;
        FShared->Queue.push_back(std::move(record));
    }
    // Captures the shared block, not this. The drain may run after the component is destroyed and
    // only reads Owner.
    auto drain = [shared = FShared] {
        TvynWSComponent_Base* owner = nullptr;
        {
            std::lock_guard lock(shared->Mutex);
            owner = shared->Owner;
        }
        if (owner) owner->Drain();
    };
    if (mode == neAsynchronous) {
        QueueOnMainThread(std::move(drain));
    } else {
        // The raiser waits for the main thread, unless the connection is being torn down: the
        // main thread may then be waiting for this very thread. The record stays queued.
        RunOnMainThreadUnless(drain, [this, connection] {
            return IsDestroying() || (connection && connection->MustDisconnect);
        });
    }
}

void TvynWSComponent_Base::Drain() {
    // A handler may destroy this component: from then on only the shared part is touched, and
    // only to see that its owner is gone.
    const std::shared_ptr<detail::NotifyShared> shared = FShared;
    std::unique_lock lock(shared->Mutex);
    // An outer drain is running further up the main thread's stack.
    if (shared->Draining) return;
    shared->Draining = true;
    struct Done {
        detail::NotifyShared& shared;
        std::unique_lock<std::mutex>& lock;
        // Relocks if the drain is left while unlocked, for example when a handler throws, so
        // Draining is always cleared under the lock.
        ~Done() {
            if (!lock.owns_lock()) lock.lock();
            shared.Draining = false;
        }
    } done{*shared, lock};
    // Records are raised one at a time in arrival order until the queue is empty or the owner is
    // gone.
    while (shared->Owner && !shared->Queue.empty()) {
        detail::NotifyRecord record = std::move(shared->Queue.front());
        shared->Queue.pop_front();
        // Wakes waiting raisers only when the queue had been full. With a limit of N, a queue of N
        // drops to N - 1 and size() + 1 == N.
        if (shared->Queue.size() + 1 == kMaxQueuedNotifications) shared->Room.notify_all();
        // The handler runs without the queue's lock, so the reading thread can go on adding.
        lock.unlock();
        Raise(record.Kind, record);
        lock.lock();
        // The handler may have destroyed this component, so nothing of it is touched after this
        // point.
        if (!shared->Owner) return;  // destroyed by the handler
        if (record.Kind == nkDisconnect) {
            lock.unlock();
            try {
                // The connection is freed only after its disconnect handlers have run; standard
                // exceptions from freeing are dropped so the drain goes on.
                FreeConnection(record.Connection);
            } catch (const std::exception&) {}
            lock.lock();
        }
    }
}

void TvynWSComponent_Base::Raise(int kind, detail::NotifyRecord& r) {
    // An exception record may have a null connection, so it is handled before the connection is
    // dereferenced.
    if (kind == nkException) return RaiseRecordedException(r);
    TvynWSConnection& c = *r.Connection;  // every other kind has a connection
    switch (kind) {
    case nkConnect: RaiseConnect(c); break;
    case nkDisconnect: RaiseDisconnect(c, r.Code); break;
    case nkMessage: RaiseMessage(c, r.Text); break;
    case nkBinary: RaiseBinary(c, r.Data()); break;
    case nkFragment: RaiseFragmented(c, r.Data(), r.OpCode, r.Code != 0); break;
    case nkError: RaiseError(c, r.Text); break;
    default: break;
    }
}

void TvynWSComponent_Base::RaiseRecordedException(detail::NotifyRecord& r) {
    // Rethrows to recover the std::exception. A non-standard exception or an empty Error falls
    // back to a runtime_error built from Text.
    if (r.Error) {
        try {
            std::rethrow_exception(r.Error);
        } catch (const std::exception& e) {
            return RaiseException(r.Connection.get(), e);
        } catch (...) {}
    }
    RaiseException(r.Connection.get(), std::runtime_error(r.Text));
}

bool TvynWSComponent_Base::Hold(std::size_t index, TvynWSConnection& c, std::string text,
                                const TvynMemoryStream* data) {
    // Returns false when messages are not being queued, which tells the caller to raise now.
    if (!QueueMessages()) return false;
    detail::NotifyRecord held;
    held.Connection = c.shared_from_this();
    held.Text = std::move(text);
    if (data) {
        held.Stream = std::make_unique<TvynMemoryStream>();
        // Copies the bytes into a new stream the record owns, because the source buffer may be
        // reused.
        held.Stream->Write(data->Bytes());
        held.Stream->SetPosition(0);
    }
    std::lock_guard lock(FShared->Mutex);
    FShared->Held[index].push_back(std::move(held));
    return true;
}

void TvynWSComponent_Base::RaiseConnect(TvynWSConnection& c) {
    if (OnConnect) OnConnect(c);
}

void TvynWSComponent_Base::RaiseDisconnect(TvynWSConnection& c, int code) {
    if (OnDisconnect) OnDisconnect(c, code);
}

void TvynWSComponent_Base::RaiseMessage(TvynWSConnection& c, const std::string& text) {
    // Messages are held only when a handler is assigned; with no handler, the message is neither
    // held nor raised.
    if (OnMessage && !Hold(0, c, text, nullptr)) OnMessage(c, text);
}

void TvynWSComponent_Base::RaiseBinary(TvynWSConnection& c, const TvynMemoryStream& data) {
    if (OnBinary && !Hold(1, c, {}, &data)) OnBinary(c, data);
}

void TvynWSComponent_Base::RaiseFragmented(TvynWSConnection& c, const TvynMemoryStream& data, TOpcode opCode,
                                           bool continuation) {
    // The continuation flag is kept as "1" or "0" in the held record's text.
    if (OnFragmented && !Hold(2, c, continuation ? "1" : "0", &data))
        OnFragmented(c, data, opCode, continuation);
}

void TvynWSComponent_Base::RaiseError(TvynWSConnection& c, const std::string& error) {
    if (OnError) OnError(c, error);
}

void TvynWSComponent_Base::RaiseException(TvynWSConnection* c, const std::exception& e) {
    if (OnException) OnException(c, e);
}

void TvynWSComponent_Base::FreeConnection(const TvynWSConnectionPtr& connection) {
    // The exchange makes each connection free only once, even when disconnects arrive by both
    // paths.
    if (!connection || connection->Freed.exchange(true)) return;
    if (FreeConnectionOnDestroy()) {
        // Kept (alive for handlers on the reading thread) until the next disconnect.
        std::lock_guard lock(FKeptMutex);
        // Replacing FKept releases the connection kept before.
        FKept = connection;
    }
}

// ---- routing --------------------------------------------------------------------------------

void TvynWSComponent_Base::MarkCall(TvynWSComponent_Base& callee) {
    std::lock_guard lock(callee.FCallsMutex);
    ++callee.FCalls;
}

void TvynWSComponent_Base::CallMarked(const std::vector<TvynWSComponent_Base*>& callees,
                                      const std::function<void(TvynWSComponent_Base&)>& call) {
    const auto unmark = [](TvynWSComponent_Base& callee) {
        std::lock_guard lock(callee.FCallsMutex);
        // The last unmark wakes WaitForCalls.
        if (--callee.FCalls == 0) callee.FCallsLeft.notify_all();
    };
    std::size_t i = 0;
    try {
        for (; i < callees.size(); ++i) {
            call(*callees[i]);
            unmark(*callees[i]);
        }
    } catch (...) {
        // Unmarks the callee that threw and every one not yet called, so each mark is undone
        // exactly once.
        for (; i < callees.size(); ++i) unmark(*callees[i]);
        throw;
    }
}

void TvynWSComponent_Base::ForEachProtocol(const std::function<void(TvynWSProtocol&)>& call) {
    std::vector<TvynWSComponent_Base*> marked;
    {
        std::lock_guard lock(FProtocolMutex);
        // Entries are marked under the list lock, so Detach blocks until these calls end. The
        // calls themselves run without the lock.
        for (TvynWSProtocol* p : FProtocols) {
            MarkCall(*p);
            marked.push_back(p);
        }
    }
    CallMarked(marked, [&](TvynWSComponent_Base& p) { call(static_cast<TvynWSProtocol&>(p)); });
}

void TvynWSComponent_Base::EndProtocols(const TvynWSConnectionPtr& connection) {
    if (connection) {
        ForEachProtocol([&](TvynWSProtocol& p) {
            // Only the entries whose name matches the connection's protocol receive its
            // disconnect.
            if (p.Matches(connection->Protocol)) p.Notify(nkDisconnect, connection, {}, connection->CloseCode());
        });
    }
    // Works on a copy, since Detach removes each entry from FProtocols under the same lock.
    for (TvynWSProtocol* p : Protocols()) p->Detach();
}

void TvynWSComponent_Base::WaitForCalls() {
    std::unique_lock lock(FCallsMutex);
    FCallsLeft.wait(lock, [this] { return FCalls == 0; });
}

void TvynWSComponent_Base::Route(int kind, const TvynWSConnectionPtr& connection,
                                 const std::function<void(TvynWSComponent_Base&)>& notify) {
    // No protocol on the connection: RouteToAPI decides whether this component itself is notified.
    if (!connection || connection->Protocol.empty()) {
        if (RouteToAPI(notify)) notify(*this);
        return;
    }
    std::vector<TvynWSComponent_Base*> matching;
    {
        std::lock_guard lock(FProtocolMutex);
        const auto pick = [&](std::string_view name) {
            for (TvynWSProtocol* p : FProtocols) {
                if (!p->Matches(name)) continue;
                MarkCall(*p);
                matching.push_back(p);
                // A disconnect goes to the first matching entry only; other kinds go to every
                // match.
                if (kind == nkDisconnect) return;
            }
        };
        pick(connection->Protocol);
        // A raw TCP connection's protocol is the whole offered list, which no entry matches;
        // its disconnect still reaches the broker when the list names one.
        if (kind == nkDisconnect && matching.empty() &&
            ContainsTextNoCase(connection->Protocol, kBrokerProtocol))
            pick(kBrokerProtocol);
    }
    // An unmatched disconnect still reaches this component. Other unmatched kinds reach no
    // handler.
    if (kind == nkDisconnect && matching.empty()) return notify(*this);
    CallMarked(matching, notify);
}

void TvynWSComponent_Base::DoNotifyConnect(const TvynWSConnectionPtr& c) {
    Route(nkConnect, c, [&](TvynWSComponent_Base& to) { to.Notify(nkConnect, c); });
}

void TvynWSComponent_Base::DoNotifyDisconnect(const TvynWSConnectionPtr& c) {
    Route(nkDisconnect, c, [&](TvynWSComponent_Base& to) { to.Notify(nkDisconnect, c, {}, c->CloseCode()); });
}

void TvynWSComponent_Base::DoNotifyMessage(const TvynWSConnectionPtr& c) {
    Route(nkMessage, c, [&](TvynWSComponent_Base& to) { to.Notify(nkMessage, c, c->MsgReceived()); });
}

void TvynWSComponent_Base::DoNotifyBinary(const TvynWSConnectionPtr& c) {
    Route(nkBinary, c,
          [&](TvynWSComponent_Base& to) { to.Notify(nkBinary, c, {}, 0, &c->MsgBinaryReceived); });
}

void TvynWSComponent_Base::DoNotifyFragmented(const TvynWSConnectionPtr& c, const TvynMemoryStream& data,
                                              TOpcode opCode, bool continuation) {
    Route(nkFragment, c, [&](TvynWSComponent_Base& to) {
        to.Notify(nkFragment, c, {}, continuation ? 1 : 0, &data, opCode);
    });
}

void TvynWSComponent_Base::DoNotifyError(const TvynWSConnectionPtr& c) {
    Route(nkError, c, [&](TvynWSComponent_Base& to) { to.Notify(nkError, c, c->MsgError); });
}

void TvynWSComponent_Base::DoNotifyException(const TvynWSConnectionPtr& c) {
    Route(nkException, c, [&](TvynWSComponent_Base& to) {
        to.Notify(nkException, c, c->MsgException, 0, nullptr, opNone, c->RawException);
    });
}

void TvynWSComponent_Base::DoNotifyException(const std::exception_ptr& error) {
    std::string text;
    try {
        // A null error throws nothing and leaves the text empty.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "Unknown exception";
    }
    Notify(nkException, nullptr, text, 0, nullptr, opNone, error);
}

void TvynWSComponent_Base::ReportError(const TvynWSConnectionPtr& c, const std::string& text) {
    try {
        // Notifying and disconnecting sit in separate try blocks, so the connection is forced
        // closed even if the notification throws.
        c->MsgError = text;
        DoNotifyError(c);
    } catch (...) {}
    try {
        c->ForceDisconnect();
    } catch (...) {}
}

void TvynWSComponent_Base::ReportException(const TvynWSConnectionPtr& c, const std::exception_ptr& error) {
    try {
        // Without a connection the exception is reported at component level and nothing is
        // disconnected.
        if (!c) return DoNotifyException(error);
        c->RawException = error;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            c->MsgException = e.what();
        } catch (...) {
            c->MsgException = "Unknown exception";
        }
        DoNotifyException(c);
    } catch (...) {}
    try {
        if (c) c->ForceDisconnect();
    } catch (...) {}
}

void TvynWSComponent_Base::BindConnection(const TvynWSConnectionPtr& connection) {
    connection->OnMessage = [this](TvynWSConnection& c, const std::string& text) {
        c.SetMsgReceived(text);
        DoNotifyMessage(c.shared_from_this());
    };
    connection->OnBinary = [this](TvynWSConnection& c, TvynMemoryStream& data) {
        // Taken, not copied: the reader gets the previous message's buffer back to reuse.
        std::swap(c.MsgBinaryReceived, data);
        c.MsgBinaryReceived.SetPosition(0);
        DoNotifyBinary(c.shared_from_this());
    };
    connection->OnFragmented = [this](TvynWSConnection& c, TvynMemoryStream& data, TOpcode op, bool more) {
        // The fragment's stream is passed as is; Notify copies it unless it is raised at once.
        DoNotifyFragmented(c.shared_from_this(), data, op, more);
    };
}

// ---- protocols ------------------------------------------------------------------------------

void TvynWSComponent_Base::RegisterProtocol(TvynWSProtocol& protocol) { protocol.SetClient(this); }

void TvynWSComponent_Base::UnRegisterProtocol(TvynWSProtocol& protocol) {
    if (protocol.Client() == this) protocol.SetClient(nullptr);
}

void TvynWSComponent_Base::RegisterProtocol(const std::string& name) {
    {
        std::lock_guard lock(FProtocolMutex);
        // Names are compared exactly, so a second entry with the same name is not created.
        for (TvynWSProtocol* p : FProtocols) {
            if (p->Protocol() == name) return;
        }
    }
    auto entry = std::make_unique<TvynWSProtocol>(name);
    // Handlers are copied as they are now; ones assigned to the component later do not reach this
    // entry.
    entry->OnConnect = OnConnect;
    entry->OnDisconnect = OnDisconnect;
    entry->OnMessage = OnMessage;
    entry->OnBinary = OnBinary;
    entry->OnFragmented = OnFragmented;
    entry->OnError = OnError;
    entry->OnException = OnException;
    entry->OnHandshake = OnHandshake;
    // Called after the list lock is released, since SetClient takes FProtocolMutex itself.
    entry->SetClient(this);
    std::lock_guard lock(FProtocolMutex);
    FOwnedProtocols.push_back(std::move(entry));
}

void TvynWSComponent_Base::UnRegisterProtocol(const std::string& name) {
    std::vector<std::unique_ptr<TvynWSProtocol>> doomed;
    std::vector<TvynWSProtocol*> attached;
    {
        std::lock_guard lock(FProtocolMutex);
        attached = FProtocols;
        for (auto it = FOwnedProtocols.begin(); it != FOwnedProtocols.end();) {
            if ((*it)->Protocol() == name) {
                // Owned entries are moved out and destroyed only when the function returns, after
                // the lock is released. Their destructors detach and take that lock.
                doomed.push_back(std::move(*it));
                it = FOwnedProtocols.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TvynWSProtocol* p : attached) {
        // Detaches every entry with this name, owned or not, before the owned ones are destroyed.
        if (p->Protocol() == name) p->SetClient(nullptr);
    }
}

std::vector<TvynWSProtocol*> TvynWSComponent_Base::Protocols() const {
    std::lock_guard lock(FProtocolMutex);
    return FProtocols;
}

std::string TvynWSComponent_Base::ProtocolList() const {
    const std::vector<TvynWSProtocol*> protocols = Protocols();
    const auto isBroker = [](const TvynWSProtocol* p) { return p->Protocol() == kBrokerProtocol; };
    TvynStringList list;
    // The broker is announced first, then the other entries' announced names in registration
    // order.
    if (std::any_of(protocols.begin(), protocols.end(), isBroker)) list.Add(kBrokerProtocol);
    for (TvynWSProtocol* p : protocols) {
        if (isBroker(p)) continue;
        for (const std::string& name : p->AnnouncedNames()) list.Add(name);
    }
    return list.DelimitedText();
}

TvynWSProtocol::~TvynWSProtocol() {
    // Stops queued drains first, then Detach waits for calls still running in this entry.
    StopNotifications();
    Detach();
}

void TvynWSProtocol::Detach() {
    SetClient(nullptr);
    WaitForCalls();
}

bool TvynWSProtocol::Matches(std::string_view p) const {
    for (const std::string& part : CommaParts(FProtocol)) {
        // Case-insensitive, per comma part, also with the Guid prefix. For example, with Guid "g"
        // and protocol "chat,json", the names "CHAT", "json" and "g.chat" all match.
        if (SameTextNoCase(part, p)) return true;
        if (!Guid.empty() && SameTextNoCase(Guid + "." + part, p)) return true;
    }
    return false;
}

std::vector<std::string> TvynWSProtocol::AnnouncedNames() const {
    std::vector<std::string> names = CommaParts(FProtocol);
    if (!Guid.empty()) {
        // With a Guid set, every announced name carries the prefix.
        for (auto& n : names) n = Guid + "." + n;
    }
    return names;
}

void TvynWSProtocol::SetClient(TvynWSComponent_Base* client) {
    TvynWSComponent_Base* old = FClient.load();
    if (old == client) return;
    if (old) {
        // The old and new lists are locked one after the other, never together.
        std::lock_guard lock(old->FProtocolMutex);
        auto& list = old->FProtocols;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    FClient = client;
    if (client) {
        // The entry takes the client's notification mode and freeing rule, so its events are
        // delivered the same way.
        SetNotifyEvents(client->NotifyEvents());
        SetFreeConnectionOnDestroy(client->FreeConnectionOnDestroy());
        std::lock_guard lock(client->FProtocolMutex);
        client->FProtocols.push_back(this);
    }
}

}  // namespace vyn
