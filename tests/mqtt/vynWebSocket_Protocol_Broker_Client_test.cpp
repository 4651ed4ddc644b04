// The broker: envelopes, routing of received envelopes to the protocols it carries, the
// connect/disconnect fan-out, attachment, and writes through the broker's client (a raw TCP
// connection to a loopback listener inside this test).
#include "mqtt/vynWebSocket_Protocol_Broker_Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../transport/ws_test_util.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"
#include "platform/vynPlatform_MemorySocket.h"

namespace vyn {
namespace {

using test::Frame;

// Copies each char into one byte, so a UTF-8 literal keeps its multi-byte sequences.
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Turns payload bytes back into a string so routed data can go into the text log.
std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- envelopes ------------------------------------------------------------------------------

TEST(BrokerEnvelope, TextAndBinaryFormsRoundTrip) {
    // The text form is a three-digit decimal channel length, then the channel, then the payload:
    // "abc.chat" has 8 characters, giving "008".
    const std::string text = BrokerTextEnvelope("abc.chat", "h\xC3\xA9llo");
    EXPECT_EQ(text, "008abc.chath\xC3\xA9llo");
    const TBytes opened = Bytes(text);  // the payload is a view into it
    TvynWSBrokerEnvelope e;
    ASSERT_EQ(OpenBrokerEnvelope(opened, befText, e), besOpened);
    EXPECT_EQ(e.Channel, "abc.chat");
    EXPECT_EQ(Text(e.Payload), "h\xC3\xA9llo");

    // The binary form counts and carries the channel in the ANSI code page.
    TvynMemoryStream data = test::StreamOf({0x00, 0x01, 0xFF});
    // The header is placed in front of the bytes already in the stream. "café.chat" is 10 bytes in
    // UTF-8 but 9 in the ANSI code page, so the length reads "0000000009", and the total is 10 + 9
    // + 3 = 22 bytes.
    WriteBinaryHeader("caf\xC3\xA9.chat", data);
    EXPECT_EQ(data.Bytes(), Bytes(std::string("0000000009caf\xE9.chat\x00\x01\xFF", 22)));
    ASSERT_EQ(OpenBrokerEnvelope(data.Bytes(), befBinary, e), besOpened);
    // Opening the envelope converts the channel back to UTF-8.
    EXPECT_EQ(e.Channel, "caf\xC3\xA9.chat");
    EXPECT_EQ(Text(e.Payload), std::string("\x00\x01\xFF", 3));

    // An empty channel addresses the broker itself; the payload may be empty too.
    ASSERT_EQ(OpenBrokerEnvelope(Bytes("000"), befText, e), besOpened);
    EXPECT_EQ(e.Channel, "");
    EXPECT_TRUE(e.Payload.empty());
    // A 1000-character channel cannot be counted in three decimal digits, so building the envelope
    // throws.
    EXPECT_THROW(BrokerTextEnvelope(std::string(1000, 'c'), "x"), TvynWSException);
}

// ---- a broker on a component, with protocols carried through it -----------------------------

// A carried protocol that records its events and broker hooks in a shared log.
class Carried : public TvynWSProtocol_Client_Base {
public:
    // Each text or binary message is logged with the protocol's name in front, so the log shows
    // which carried protocol received which envelope.
    Carried(std::string name, std::string protocol, std::vector<std::string>& log)
        : TvynWSProtocol_Client_Base(std::move(protocol)), FName(std::move(name)), FLog(log) {
        OnMessage = [this](TvynWSConnection&, const std::string& t) { FLog.push_back(FName + " text " + t); };
        OnBinary = [this](TvynWSConnection&, const TvynMemoryStream& d) {
            FLog.push_back(FName + " binary " + Text(d.Bytes()));
        };
    }

protected:
    // These overrides log the broker's hooks, which lets the tests check the order of the fan-out
    // against the broker's own events.
    void DoBrokerConnect(TvynWSConnection&) override { FLog.push_back(FName + " connect"); }
    void DoBrokerBeforeDisconnect(TvynWSConnection&) override { FLog.push_back(FName + " before"); }
    void DoBrokerAfterDisconnect(TvynWSConnection&) override { FLog.push_back(FName + " after"); }

private:
    std::string FName;
    // The log is held by reference, so it must outlive the protocol; in the fixture it is declared
    // before the carried members.
    std::vector<std::string>& FLog;
};

class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        // Events are raised inline, so by the time Feed returns the log already holds everything
        // ReadData caused.
        component.SetNotifyEvents(neNoSync);
        component.RegisterProtocol(broker);
        broker.OnConnect = [this](TvynWSConnection&) { log.push_back("broker connect"); };
        broker.OnDisconnect = [this](TvynWSConnection&, int) { log.push_back("broker disconnect"); };
        broker.OnMessage = [this](TvynWSConnection&, const std::string& t) {
            log.push_back("broker text " + t);
        };
        broker.OnBinary = [this](TvynWSConnection&, const TvynMemoryStream& d) {
            log.push_back("broker binary " + Text(d.Bytes()));
        };
        broker.OnError = [this](TvynWSConnection&, const std::string& e) {
            log.push_back("broker error " + e);
        };
        // Only this protocol has a Guid, so a channel naming "g1" reaches it alone.
        guided.Guid = "g1";
        // The order of attachment is guided, plain, news; routing visits them in reverse.
        for (Carried* p : {&guided, &plain, &news}) p->SetBroker(&broker);
        // An in-memory socket stands in for the network, and the connection is marked as an RFC
        // 6455 WebSocket that negotiated the broker protocol.
        conn = std::make_shared<TvynWSConnection>();
        conn->AttachSocket(std::make_shared<TvynMemorySocket>());
        conn->Transport = trpRFC6455;
        conn->Protocol = "VYN.Broker";
        conn->SetEnabled(true);
        component.BindConnection(conn);
    }
    // Pushes one encoded frame into the memory socket, then makes the connection parse it, which
    // drives the broker's routing.
    void Feed(const TBytes& frame) {
        std::static_pointer_cast<TvynMemorySocket>(conn->Socket())->Push(frame);
        conn->ReadData();
    }

    std::vector<std::string> log;
    TvynWSComponent_Base component;
    TvynWSProtocol_Broker_Client broker;
    Carried guided{"guided", "chat", log}, plain{"plain", "chat", log}, news{"news", "news", log};
    std::shared_ptr<TvynWSConnection> conn;
};

TEST_F(Broker, RoutesEnvelopesByChannelLastAttachedFirst) {
    // The channel match ignores case: "G1.CHAT" reaches the protocol whose Guid is "g1".
    Feed(Frame(0x81, "007G1.CHAThello"));  // only the protocol with that Guid
    Feed(Frame(0x81, "004Chatall"));       // the bare name: both chat protocols
    // ".chat" is the empty Guid plus "." plus the protocol name, so only plain (no Guid) matches,
    // not guided.
    Feed(Frame(0x81, "005.chatdot"));      // Guid + "." + Protocol with an empty Guid
    // A binary envelope: the ten-digit length 4 covers "NEWS", which leaves the two payload bytes;
    // the frame is 16 bytes.
    Feed(Frame(0x82, std::string("0000000004NEWS\x01\x02", 16)));
    // The empty channel goes to the broker's own OnMessage and OnBinary handlers.
    Feed(Frame(0x81, "000own"));
    Feed(Frame(0x82, "0000000000own data"));
    // "nobody" matches no carried protocol and is dropped without an error entry, so the log ends
    // with the broker's binary line.
    Feed(Frame(0x81, "006nobodylost"));
    EXPECT_EQ(log, (std::vector<std::string>{"guided text hello", "plain text all", "guided text all",
                                             "plain text dot", "news binary \x01\x02", "broker text own",
                                             "broker binary own data"}));
}

TEST_F(Broker, ConnectAndDisconnectFanOutLastAttachedFirst) {
    // Carried protocols get their connect hook before the broker's OnConnect. On disconnect, every
    // before-hook runs before the broker's OnDisconnect and every after-hook runs after it, each
    // group in reverse order of attachment.
    component.DoNotifyConnect(conn);
    // A raw TCP connection carries the whole offered list, which only names the broker.
    conn->Protocol = "vyn.broker,g1.chat,chat,news";
    component.DoNotifyDisconnect(conn);
    EXPECT_EQ(log,
              (std::vector<std::string>{"news connect", "plain connect", "guided connect", "broker connect",
                                        "news before", "plain before", "guided before", "broker disconnect",
                                        "news after", "plain after", "guided after"}));
}

// One malformed envelope case: the parameter name, the frame opcode, the raw bytes, the status
// OpenBrokerEnvelope must return, and the text that follows the error prefix.
struct BadEnvelope {
    const char* name;
    std::uint8_t opcode;  // 0x81 text, 0x82 binary
    std::string bytes;
    TwsBrokerEnvelopeStatus status;
    const char* error;
};

class BrokerBadEnvelope : public Broker, public ::testing::WithParamInterface<BadEnvelope> {};

// Checks the parser's status directly, then feeds the same bytes through the connection. A single
// broker error entry must result, with nothing routed to any protocol.
TEST_P(BrokerBadEnvelope, IsReportedAndGoesNowhere) {
    const BadEnvelope& c = GetParam();
    TvynWSBrokerEnvelope e;
    EXPECT_EQ(OpenBrokerEnvelope(Bytes(c.bytes), c.opcode == 0x81 ? befText : befBinary, e), c.status);
    Feed(Frame(c.opcode, c.bytes));
    EXPECT_EQ(log,
              std::vector<std::string>{std::string("broker error Error reading Broker Message: ") + c.error});
}

constexpr const char* kShort = "the message is shorter than its channel length.";
constexpr const char* kNotNumber = "the channel length is not a decimal number.";
constexpr const char* kPastEnd = "the channel runs past the end of the message.";

// The text form needs three length digits and the binary form needs ten. A sign, a letter or a
// blank inside the length is rejected, and a length larger than the bytes that follow gives
// besPastEnd; for example, "005chat" has only 4 bytes after its digits.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, BrokerBadEnvelope,
    ::testing::Values(BadEnvelope{"TextEmpty", 0x81, "", besTooShort, kShort},
                      BadEnvelope{"TextTwoDigits", 0x81, "12", besTooShort, kShort},
                      BadEnvelope{"TextLetterInLength", 0x81, "0a4chat", besBadLength, kNotNumber},
                      BadEnvelope{"TextSignedLength", 0x81, "+04chat", besBadLength, kNotNumber},
                      BadEnvelope{"TextPastEnd", 0x81, "005chat", besPastEnd, kPastEnd},
                      BadEnvelope{"BinaryNineDigits", 0x82, "000000004", besTooShort, kShort},
                      BadEnvelope{"BinaryBlankInLength", 0x82, "00000000 4chat", besBadLength, kNotNumber},
                      BadEnvelope{"BinaryPastEnd", 0x82, "9999999999chat", besPastEnd, kPastEnd}),
    [](const auto& i) { return std::string(i.param.name); });

// A plain protocol, the broker and a carried protocol are all registered on one component, to
// check the list it offers and the attachment rules.
TEST(BrokerAttachment, FollowsTheClientRules) {
    std::vector<std::string> log;
    TvynWSComponent_Base component;
    TvynWSProtocol mqtt("mqtt");
    Carried chat("chat", "chat", log);
    chat.Guid = "abc";
    TvynWSProtocol_Broker_Client first;
    component.RegisterProtocol(mqtt);
    component.RegisterProtocol(first);
    component.RegisterProtocol(chat);
    // The broker's name first, once, whatever the order of attachment.
    EXPECT_EQ(component.ProtocolList(), "vyn.broker,mqtt,abc.chat");

    first.SetNotifyEvents(neAsynchronous);
    // A broker ignores the request for asynchronous events and keeps neNoSync.
    EXPECT_EQ(first.NotifyEvents(), neNoSync);  // a broker raises where events happen
    chat.SetNotifyEvents(neAsynchronous);
    chat.SetBroker(&first);
    EXPECT_EQ(chat.NotifyEvents(), neNoSync);  // taken from the broker
    {
        // Attaching to a second broker removes the protocol from the first broker's list. When the
        // second broker is destroyed at the end of this scope, the protocol's Broker() becomes
        // null.
        TvynWSProtocol_Broker_Client second;
        chat.SetBroker(&second);
        EXPECT_TRUE(first.CarriedProtocols().empty());
        EXPECT_EQ(second.CarriedProtocols(), std::vector<TvynWSProtocol_Client_Base*>{&chat});
    }
    EXPECT_EQ(chat.Broker(), nullptr);  // the broker went
    {
        // A carried protocol that is destroyed removes itself from its broker's list.
        Carried news("news", "news", log);
        news.SetBroker(&first);
    }
    EXPECT_TRUE(first.CarriedProtocols().empty());  // the protocol went
}

// ---- writing through the broker's client ----------------------------------------------------

// A loopback listener that accepts one connection and reads what the client sent.
class Listener {
public:
    // The address is zeroed, so it binds to port 0 on loopback, which lets the system choose a
    // free port; getsockname then reports which port was given.
    Listener() {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 1) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("no loopback listener");
        FPort = ntohs(a.sin_port);
    }
    // The peer socket exists only after the first Read has accepted it, hence the check.
    ~Listener() {
        if (FPeer >= 0) ::close(FPeer);
        ::close(FListen);
    }
    int Port() const { return FPort; }
    // The next `count` bytes from the accepted connection (fewer when it stays silent for 10 s).
    std::string Read(std::size_t count) {
        // Accepts lazily on the first Read, which blocks until the client under test has
        // connected.
        if (FPeer < 0) {
            FPeer = ::accept(FListen, nullptr, nullptr);
            const timeval guard{10, 0};
            ::setsockopt(FPeer, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        }
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(FPeer, out.data() + got, count - got, 0);
            // Stops on close, error or the receive timeout, and returns the bytes received so far,
            // so a short result shows up as a mismatch instead of a hang.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

private:
    int FListen = -1, FPeer = -1, FPort = 0;
};

// Chat writes are wrapped in envelopes addressed "g.chat" (Guid "g" + "." + "chat"), while the
// MQTT session's PUBLISH goes out raw on the same connection.
TEST(BrokerWrite, GoesThroughTheBrokersClientInEnvelopesExceptMQTT) {
    Listener listener;
    TvynWSClient client;
    client.SetURL("tcp://127.0.0.1:" + std::to_string(listener.Port()));
    TvynWSProtocol_Broker_Client broker;
    client.RegisterProtocol(broker);
    TvynWSProtocol_Client_Base chat("chat");
    chat.Guid = "g";
    chat.SetBroker(&broker);
    TvynWSProtocol_MQTT_Client mqtt;
    mqtt.SetBroker(&broker);
    ASSERT_TRUE(client.Connect(10000));

    chat.WriteData("hi");
    TvynMemoryStream data = test::StreamOf({0x01, 0x02});
    chat.WriteData(data);
    mqtt.Publish("t", "x");
    // The session took up the broker's connection without a CONNECT: the PUBLISH comes first.
    const std::string publish("\x30\x04\x00\x01tx", 6);
    // "g.chat" has 6 characters, hence "006" in the text form and "0000000006" in the binary form.
    const std::string expected = "006g.chathi" + std::string("0000000006g.chat\x01\x02") + publish;
    // Comparing as spaced hex makes a failure show the differing bytes readably.
    EXPECT_EQ(test::Hex(Bytes(listener.Read(expected.size()))), test::Hex(Bytes(expected)));
    EXPECT_TRUE(client.Disconnect(10000));
}

}  // namespace
}  // namespace vyn
