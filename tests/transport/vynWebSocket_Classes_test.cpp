/*
 * Tests how a WebSocket component delivers connection events under each notify mode: raised at
 * once on the calling thread, queued for the main thread, or with the caller held until the main
 * thread has run them. A fixture binds one connection over an in-memory socket to the component
 * and records every handler call as a string under a mutex. The mutex is needed because in the
 * queued modes handlers run on the thread that calls CheckSynchronize, while frames are fed from
 * other threads. Feed pushes raw frame bytes into the socket and calls ReadData, so each test
 * drives the real frame parser. Further tests cover the hold queue, subprotocol routing,
 * connection lifetime, error reporting and the suppression flags.
 */
#include "transport/vynWebSocket_Classes.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/vynPlatform_MemorySocket.h"
#include "ws_test_util.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using MemorySocket = TvynMemorySocket;

// Runs queued main-thread work in 5 ms slices through CheckSynchronize until the predicate holds,
// and returns false once the deadline (10 s by default) has passed. The predicate is checked
// before each slice, so a condition that already holds returns true without pumping. Tests in the
// queued modes depend on this, because their handlers only run inside CheckSynchronize.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        CheckSynchronize(5);
    }
    return true;
}

// A component with one framed connection on a memory socket, recording its events.
class Component : public ::testing::Test {
protected:
    void SetUp() override {
        conn = NewConnection();
        // Each handler only appends a tag to events, so every test checks delivery by comparing
        // the whole recorded list in order.
        component.OnConnect = [this](TvynWSConnection&) { Record("connect"); };
        component.OnDisconnect = [this](TvynWSConnection&, int code) {
            Record("disconnect " + std::to_string(code));
        };
        component.OnMessage = [this](TvynWSConnection&, const std::string& t) { Record("message " + t); };
        component.OnBinary = [this](TvynWSConnection&, const TvynMemoryStream& d) {
            Record("binary " + std::string(d.Bytes().begin(), d.Bytes().end()));
        };
        component.OnError = [this](TvynWSConnection&, const std::string& e) { Record("error " + e); };
        // The connection pointer may be null; the "(none) " prefix makes a report without a
        // connection visible in the recorded text, which ErrorAndExceptionPathsReportThenDrop
        // checks.
        component.OnException = [this](TvynWSConnection* c, const std::exception& e) {
            Record(std::string("exception ") + (c ? "" : "(none) ") + e.what());
        };
    }
    // Each connection gets its own memory socket, uses the RFC 6455 transport and is enabled
    // before it is bound, so that ReadData on it parses frames and routes them to this component.
    std::shared_ptr<TvynWSConnection> NewConnection() {
        auto c = std::make_shared<TvynWSConnection>();
        c->AttachSocket(std::make_shared<MemorySocket>());
        c->Transport = trpRFC6455;
        c->SetEnabled(true);
        component.BindConnection(c);
        return c;
    }
    // Pushing the bytes and then calling ReadData parses them on the calling thread. In the
    // asynchronous tests that is the reader thread, not the thread that runs the handlers.
    void Feed(const std::shared_ptr<TvynWSConnection>& c, const TBytes& bytes) {
        std::static_pointer_cast<MemorySocket>(c->Socket())->Push(bytes);
        c->ReadData();
    }
    // Record and Events both lock the mutex because handlers may run on a thread other than the
    // test body. Events returns a copy, so comparisons never race with later appends.
    void Record(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    TvynWSComponent_Base component;
    std::shared_ptr<TvynWSConnection> conn;
    std::mutex mutex;
    std::vector<std::string> events;
};

// With neNoSync the handlers run inside DoNotifyConnect and ReadData themselves, so both events
// are recorded as soon as Feed returns.
TEST_F(Component, NoSyncRaisesAtOnce) {
    component.SetNotifyEvents(neNoSync);
    component.DoNotifyConnect(conn);
    Feed(conn, Frame(0x81, "hi"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connect", "message hi"}));
}

// All four events are raised on a reader thread that is joined before any pumping. The list must
// still be empty at that point, which shows the handlers were queued rather than run.
TEST_F(Component, AsynchronousDeliversInOrderWithPrivateCopies) {
    component.SetNotifyEvents(neAsynchronous);
    std::thread reader([&] {
        component.DoNotifyConnect(conn);
        Feed(conn, Frame(0x81, "one"));
        Feed(conn, Frame(0x81, "two"));
        Feed(conn, Frame(0x82, "bin"));
    });
    reader.join();
    EXPECT_TRUE(Events().empty());  // nothing until the main thread runs the queue
    // The connection's last-message field has already moved on to "two" while "message one" is
    // still queued. Delivering "one" therefore shows that each queued record holds its own copy of
    // the text.
    EXPECT_EQ(conn->MsgReceived(), "two");
    ASSERT_TRUE(PumpUntil([&] { return Events().size() == 4; }));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connect", "message one", "message two", "binary bin"}));
}

// Events of consecutive connections keep their order, whatever their kinds: the second link's
// connect never runs before the first link's last message and disconnect.
TEST_F(Component, AsynchronousKeepsTheOrderAcrossKindsAndConnections) {
    // The expected list has five entries, and the directly raised disconnect reports code 0. The
    // second connect must follow the first link's disconnect, even though both links have separate
    // records.
    component.SetNotifyEvents(neAsynchronous);
    auto second = NewConnection();
    std::thread reader([&] {
        component.DoNotifyConnect(conn);
        Feed(conn, Frame(0x81, "first"));
        component.DoNotifyDisconnect(conn);
        component.DoNotifyConnect(second);
        Feed(second, Frame(0x81, "second"));
    });
    reader.join();
    ASSERT_TRUE(PumpUntil([&] { return Events().size() == 5; }));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connect", "message first", "disconnect 0", "connect",
                                                  "message second"}));
}

// A handler on the main thread may destroy its component: the events still queued are
// dropped, and nothing of the component is touched after (AddressSanitizer watches).
TEST_F(Component, AHandlerMayDestroyItsComponent) {
    // The component is owned through a unique_ptr so that its own OnMessage handler can reset it
    // in the middle of a drain. The messages counter proves that neither the second queued message
    // nor the disconnect ever reached the destroyed component.
    auto doomed = std::make_unique<TvynWSComponent_Base>();
    doomed->SetNotifyEvents(neAsynchronous);
    int messages = 0;
    doomed->OnMessage = [&](TvynWSConnection&, const std::string&) {
        ++messages;
        doomed.reset();
    };
    auto c = std::make_shared<TvynWSConnection>();
    auto socket = std::make_shared<MemorySocket>();
    c->AttachSocket(socket);
    c->Transport = trpRFC6455;
    c->SetEnabled(true);
    doomed->BindConnection(c);
    std::thread reader([&] {
        socket->Push(Frame(0x81, "one"));
        socket->Push(Frame(0x81, "two"));
        c->ReadData();
        doomed->DoNotifyDisconnect(c);
    });
    reader.join();
    // Waiting for doomed to become null means the first message has run. The further 50 ms pump
    // gives any leftover queued event a chance to run, and messages staying at 1 shows those
    // events were dropped.
    ASSERT_TRUE(PumpUntil([&] { return doomed == nullptr; }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));  // whatever is left is dropped
    EXPECT_EQ(messages, 1);
}

// The reader blocks inside Feed until the main thread pumps. After 50 ms returned is still false,
// and it only flips once PumpUntil runs the queued handler.
TEST_F(Component, SynchronousWaitsForTheMainThread) {
    component.SetNotifyEvents(neSynchronous);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        Feed(conn, Frame(0x81, "sync"));
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);  // the reading thread waits for the main thread
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    reader.join();
    EXPECT_EQ(Events(), (std::vector<std::string>{"message sync"}));
}

// While the hold queue is on, messages and binaries accumulate without raising events. Switching
// it off releases them in arrival order, mixing kinds, and QueueClear empties it so nothing is
// released afterwards.
TEST_F(Component, HoldQueueReleasesInOrderOrIsCleared) {
    component.SetNotifyEvents(neNoSync);
    component.SetQueueMessages(true);
    for (const char* t : {"a", "b", "c"}) Feed(conn, Frame(0x81, t));
    Feed(conn, Frame(0x82, "z"));
    EXPECT_TRUE(Events().empty());
    component.SetQueueMessages(false);
    EXPECT_EQ(Events(), (std::vector<std::string>{"message a", "message b", "message c", "binary z"}));
    // No lock is taken here, because in neNoSync mode every handler runs on this thread.
    events.clear();
    component.SetQueueMessages(true);
    Feed(conn, Frame(0x81, "dropped"));
    component.QueueClear();
    component.SetQueueMessages(false);
    EXPECT_TRUE(Events().empty());
}

// A registered protocol whose name matches the connection's Protocol receives the events in place
// of the component. The match ignores case ("MQTT" against "mqtt"), and RegisterProtocol makes the
// component the protocol's Client.
TEST_F(Component, RoutesToMatchingProtocols) {
    component.SetNotifyEvents(neNoSync);
    TvynWSProtocol mqtt("mqtt");
    std::vector<std::string> got;
    mqtt.OnConnect = [&](TvynWSConnection&) { got.push_back("protocol connect"); };
    mqtt.OnMessage = [&](TvynWSConnection&, const std::string& t) { got.push_back("protocol message " + t); };
    component.RegisterProtocol(mqtt);
    EXPECT_EQ(mqtt.Client(), &component);
    conn->Protocol = "MQTT";
    component.DoNotifyConnect(conn);
    Feed(conn, Frame(0x81, "x"));
    EXPECT_EQ(got, (std::vector<std::string>{"protocol connect", "protocol message x"}));
    EXPECT_TRUE(Events().empty());
    // A disconnect nobody matches falls back to the component's own event.
    conn->Protocol = "other";
    // The connection is reconnected under a Protocol that no registered entry matches, so the
    // disconnect that follows has no protocol to go to.
    component.DoNotifyConnect(conn);
    component.DoNotifyDisconnect(conn);
    EXPECT_EQ(Events(), (std::vector<std::string>{"disconnect 0"}));
}

// ProtocolList joins every name of every protocol in registration order, splitting
// "chat,superchat" into two entries. Once mqtt's Guid is "abc", its entry becomes "abc.mqtt".
// Matches ignores case and accepts a name with or without that prefix, but not the Guid alone.
TEST_F(Component, ProtocolListAndMatching) {
    TvynWSProtocol mqtt("mqtt"), chat("chat,superchat");
    component.RegisterProtocol(mqtt);
    component.RegisterProtocol(chat);
    EXPECT_EQ(component.ProtocolList(), "mqtt,chat,superchat");
    mqtt.Guid = "abc";
    EXPECT_EQ(component.ProtocolList(), "abc.mqtt,chat,superchat");
    EXPECT_TRUE(mqtt.Matches("mqtt"));
    EXPECT_TRUE(mqtt.Matches("ABC.MQTT"));
    EXPECT_FALSE(mqtt.Matches("abc"));
    EXPECT_TRUE(chat.Matches("SuperChat"));

    TvynWSComponent_Base second;
    second.RegisterProtocol(mqtt);  // re-attaching leaves the first client
    // Registering mqtt on a second component moves it there: the first component keeps only chat,
    // and the second holds only mqtt.
    EXPECT_EQ(component.Protocols().size(), 1u);
    EXPECT_EQ(second.Protocols().size(), 1u);
}

// Registering by name creates an entry that uses the component's own handlers. Registering the
// same name twice keeps a single entry, and UnRegisterProtocol removes it again.
TEST_F(Component, NamedProtocolEntriesUseTheComponentsHandlers) {
    component.SetNotifyEvents(neNoSync);
    component.RegisterProtocol("chat");
    component.RegisterProtocol("chat");
    EXPECT_EQ(component.Protocols().size(), 1u);
    conn->Protocol = "chat";
    Feed(conn, Frame(0x81, "via entry"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"message via entry"}));
    component.UnRegisterProtocol("chat");
    EXPECT_TRUE(component.Protocols().empty());
}

TEST_F(Component, ConnectionsAreFreedAfterTheirDisconnectEvent) {
    // Queued events (the default in a program): freed once the disconnect event ran.
    component.SetNotifyEvents(neAsynchronous);
    component.SetFreeConnectionOnDestroy(false);
    std::weak_ptr<TvynWSConnection> weak = conn;
    component.DoNotifyDisconnect(conn);
    conn.reset();
    EXPECT_FALSE(weak.expired());  // the record keeps it for the event
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    // Once the queued disconnect handler has run, its record drops the last reference and the
    // connection is freed.
    EXPECT_TRUE(weak.expired());

    // Events on the raising thread: kept until the next connection's disconnect.
    component.SetNotifyEvents(neNoSync);
    component.SetFreeConnectionOnDestroy(true);
    auto first = NewConnection();
    std::weak_ptr<TvynWSConnection> weakFirst = first;
    // In neNoSync mode the first connection outlives its own disconnect event. It is released only
    // when the next DoNotifyDisconnect, for second, runs.
    component.DoNotifyDisconnect(first);
    first.reset();
    EXPECT_FALSE(weakFirst.expired());
    auto second = NewConnection();
    component.DoNotifyDisconnect(second);
    EXPECT_TRUE(weakFirst.expired());
}

// ReportError raises OnError and then drops the connection, which disconnects its memory socket
// exactly once. ReportException unwraps the exception_ptr for OnException and passes a null
// connection when none is given.
TEST_F(Component, ErrorAndExceptionPathsReportThenDrop) {
    component.SetNotifyEvents(neNoSync);
    component.ReportError(conn, "went wrong");
    EXPECT_TRUE(conn->Disconnected());
    EXPECT_EQ(std::static_pointer_cast<MemorySocket>(conn->Socket())->Disconnects(), 1);
    auto other = NewConnection();
    component.ReportException(other, std::make_exception_ptr(TvynWSException("broken")));
    component.ReportException(nullptr, std::make_exception_ptr(std::runtime_error("no connection")));
    EXPECT_EQ(Events(), (std::vector<std::string>{"error went wrong", "exception broken",
                                                  "exception (none) no connection"}));
}

// A handler that throws during an asynchronous drain lets the exception out of CheckSynchronize,
// but the queue survives: the next pump still delivers "after" as the second recorded event.
TEST_F(Component, HandlerExceptionLeavesTheDrainUsable) {
    component.SetNotifyEvents(neAsynchronous);
    component.OnMessage = [this](TvynWSConnection&, const std::string& t) {
        Record("message " + t);
        if (t == "boom") throw std::runtime_error("handler failed");
    };
    Feed(conn, Frame(0x81, "boom"));
    Feed(conn, Frame(0x81, "after"));
    EXPECT_THROW(CheckSynchronize(0), std::runtime_error);
    ASSERT_TRUE(PumpUntil([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1], "message after");
}

// A connection marked Internal raises no connect event. Setting NotifyConnection and
// NotifyDisconnection to false suppresses both events for that connection, so nothing is recorded
// at all.
TEST_F(Component, NotificationsAreSkippedForInternalOrSilentConnections) {
    component.SetNotifyEvents(neNoSync);
    conn->Internal = true;
    component.DoNotifyConnect(conn);
    auto silent = NewConnection();
    silent->NotifyConnection = false;
    silent->NotifyDisconnection = false;
    component.DoNotifyConnect(silent);
    component.DoNotifyDisconnect(silent);
    EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vyn
