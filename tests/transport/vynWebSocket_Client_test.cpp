// The WebSocket client against real local peers (python3-websockets echo, plain and TLS; the
// Python ssl echo server for raw TCP over TLS) and a scripted server for failures real
// servers will not produce.
#include "transport/vynWebSocket_Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "foundation/vynBase_Helpers.h"

#include "event_lines.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::Certs;
using test::PeerProcess;

using test::Peer;

// Starts a peer script with the given arguments. The returned Peer carries the port the tests
// connect to and the process whose log they read.
Peer StartPeer(const std::string& script, const std::vector<std::string>& args) {
    return test::StartPythonPeer(script, args);
}

// Records the client's events (raised on the reading thread: no dispatcher is installed).
// Declared before the client, so that it outlives the client's threads.
class Recorder : public test::EventLines {
public:
    // Every handler records one line. Binary events record only the payload size, so a 64 KiB
    // payload is checked as "binary 65536".
    void Attach(TvynWSClient& c) {
        c.OnConnect = [this](TvynWSConnection&) { Add("connect"); };
        c.OnDisconnect = [this](TvynWSConnection&, int code) { Add("disconnect " + std::to_string(code)); };
        c.OnMessage = [this](TvynWSConnection&, const std::string& t) { Add("message " + t); };
        c.OnBinary = [this](TvynWSConnection&, const TvynMemoryStream& d) {
            Add("binary " + std::to_string(d.Size()));
        };
        c.OnError = [this](TvynWSConnection&, const std::string& e) { Add("error " + e); };
        c.OnException = [this](TvynWSConnection* conn, const std::exception& e) {
            Add(std::string("exception ") + (conn ? "" : "(none) ") + e.what());
        };
    }
};

class WSClient : public ::testing::Test {
protected:
    // The three peers are started once and shared by the suite. They are a plain echo server
    // offering the mqtt subprotocol, a TLS echo using the test server certificate, and a raw TLS
    // echo that requires a client certificate from the test CA and a given ALPN protocol.
    static void SetUpTestSuite() {
        const std::string c = Certs();
        echo = StartPeer("ws-echo-server.py", {"--subprotocols", "mqtt"});
        secureEcho =
            StartPeer("ws-echo-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key"});
        tlsRaw =
            StartPeer("tls-echo.py", {"--cert", c + "/server.pem", "--key", c + "/server.key", "--cafile",
                                      c + "/ca.pem", "--require-cert", "--alpn", "x-amzn-mqtt-ca"});
    }
    // Releases each shared peer's process once the suite is done.
    static void TearDownTestSuite() {
        echo.process.reset();
        secureEcho.process.reset();
        tlsRaw.process.reset();
    }
    static Peer echo, secureEcho, tlsRaw;
};
Peer WSClient::echo, WSClient::secureEcho, WSClient::tlsRaw;

// The scheme decides the default port, TLS and framing. wss gives 443 with TLS and RFC 6455. tcps
// keeps the explicit port and uses TLS without RFC 6455. ws gives 80 without TLS. A missing path
// becomes "/", and the query stays in Parameters.
TEST(WSClientURL, SchemesPortsAndParameters) {
    TvynWSClient c;
    c.SetURL("wss://h/p?x=1");
    EXPECT_EQ(std::make_tuple(c.Host, c.Port, c.TLS, c.Specifications.RFC6455, c.Options.Parameters()),
              std::make_tuple(std::string("h"), 443, true, true, std::string("/p?x=1")));
    c.SetURL("tcps://broker:8883");
    EXPECT_EQ(std::make_tuple(c.Port, c.TLS, c.Specifications.RFC6455), std::make_tuple(8883, true, false));
    c.SetURL("ws://plain");
    EXPECT_EQ(std::make_tuple(c.Port, c.TLS, c.Options.Parameters()),
              std::make_tuple(80, false, std::string("/")));
}

// One connection exercises a multibyte UTF-8 text, a 65536-byte binary, a fragmented text, both
// kinds of ping, a request and reply round trip, and a graceful close.
TEST_F(WSClient, FramedEchoPingAndDisconnect) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/echo?a=1");
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    ASSERT_TRUE(r.WaitFor("connect"));
    c.WriteData("hello \xE2\x82\xAC");
    TvynMemoryStream big;
    big.Write(std::string(65536, 'b').data(), 65536);
    c.WriteData(big);
    c.WriteData(std::string(25, 'f'), 10);  // fragmented: one message back
    EXPECT_TRUE(r.WaitFor("message hello \xE2\x82\xAC")) << r.Joined();
    EXPECT_TRUE(r.WaitFor("binary 65536")) << r.Joined();
    EXPECT_TRUE(r.WaitFor("message fffffffffffffffffffffffff")) << r.Joined();
    // Ping with a timeout reports whether the peer answered in time. WriteAndWaitData blocks until
    // the echo arrives and returns it as a string.
    EXPECT_TRUE(c.Ping(5000));  // a time-stamp ping answered by the server
    EXPECT_EQ(c.WriteAndWaitData("round trip", 5000), "round trip");
    // The echo peer logs each request's path as JSON, so finding "/echo?a=1" shows the URL's query
    // was sent unchanged.
    EXPECT_TRUE(echo.process->WaitForLog("\"path\": \"/echo?a=1\"")) << echo.process->Log();
    EXPECT_TRUE(c.Disconnect(5000));
    EXPECT_TRUE(r.WaitFor("disconnect"));
    EXPECT_FALSE(c.Active());
}

// A wss connection succeeds once RootCertFile points at the test CA. Without that file, the same
// server fails the TLS handshake before any connection exists, so the exception reports a null
// connection ("(none)").
TEST_F(WSClient, SecureWebSocketVerifiedAgainstTheTestCa) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("wss://localhost:" + std::to_string(secureEcho.port) + "/");
    c.TLSOptions().RootCertFile = Certs() + "/ca.pem";
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    c.WriteData("secure");
    EXPECT_TRUE(r.WaitFor("message secure")) << r.Joined();
    c.SetActive(false);
    EXPECT_TRUE(r.WaitFor("disconnect"));

    Recorder u;
    TvynWSClient untrusted;
    u.Attach(untrusted);
    untrusted.SetURL("wss://localhost:" + std::to_string(secureEcho.port) + "/");
    EXPECT_FALSE(untrusted.Connect(3000));
    EXPECT_TRUE(u.WaitFor("exception (none) TLS handshake with localhost")) << u.Joined();
}

// Registering "mqtt" by name keeps the OnConnect assigned before it. The handler assigned
// afterwards never runs for this link, because the server picks the mqtt subprotocol and the
// connect is routed to the entry.
TEST_F(WSClient, SubprotocolIsNegotiatedAndRouted) {
    std::atomic<int> protocolConnects{0};
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.OnConnect = [&](TvynWSConnection&) { ++protocolConnects; };
    c.RegisterProtocol("mqtt");  // the entry takes the component's handlers
    c.OnConnect = [&](TvynWSConnection&) { r.Add("component connect"); };
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/mqtt");
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    EXPECT_EQ(c.Connection()->Protocol, "mqtt");
    // Connect returns once the connection is open; its event may still be on its way.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (protocolConnects == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(protocolConnects, 1);
    for (const auto& e : r.Lines()) EXPECT_NE(e, "component connect");
    EXPECT_TRUE(echo.process->WaitForLog("\"subprotocol\": \"mqtt\""));
}

// Raw TCP over TLS uses a client certificate whose key file is opened with Password, plus an ALPN
// protocol. SetActive(true) returns already connected: Active is true and "connect" is recorded,
// since no WebSocket handshake follows. OnBeforeConnect runs before that.
TEST_F(WSClient, RawTcpOverTlsWithClientCertificateAndAlpn) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("tcps://localhost:" + std::to_string(tlsRaw.port));
    auto& tls = c.TLSOptions();
    tls.RootCertFile = Certs() + "/ca.pem";
    tls.CertFile = Certs() + "/client.pem";
    tls.KeyFile = Certs() + "/client-enc.key";
    tls.Password = "testpass";
    tls.ALPNProtocols().Add("x-amzn-mqtt-ca");
    std::vector<std::string> order;
    c.OnBeforeConnect = [&](TvynWSClient&) { order.push_back("before connect"); };
    c.SetActive(true);
    EXPECT_TRUE(c.Active()) << r.Joined();
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"connect"}));  // inside the TCP connect, no handshake
    EXPECT_EQ(order, (std::vector<std::string>{"before connect"}));
    EXPECT_EQ(c.NegotiatedALPN(), "x-amzn-mqtt-ca");
    c.WriteData("raw bytes");
    EXPECT_TRUE(r.WaitFor("binary")) << r.Joined();
    // The raw TLS peer logs the common name of the certificate it received, which proves the
    // client certificate was presented.
    EXPECT_TRUE(tlsRaw.process->WaitForLog("\"client_cn\": \"test-client\""));
    c.SetActive(false);
    EXPECT_TRUE(r.WaitFor("disconnect"));
}

TEST_F(WSClient, ServerClosingWithACloseFrame) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    ASSERT_TRUE(c.Connect(5000));
    // After this text the peer closes the link, and its close code 4001 reaches OnDisconnect. The
    // client ends inactive.
    c.WriteData("__close__ 4001 going");
    EXPECT_TRUE(r.WaitFor("disconnect 4001")) << r.Joined();
    EXPECT_FALSE(c.Active());
}

// name becomes the test-name suffix, mode selects the scripted server's behaviour, protocol (when
// not empty) is registered before connecting, and event is the prefix of the expected exception
// line.
struct FailureCase {
    const char* name;
    const char* mode;
    std::string protocol;
    std::string event;
};

class ScriptedFailures : public ::testing::TestWithParam<FailureCase> {};

// Each scripted failure must make Connect return false, report its exception, and then disconnect.
// The exception line must come before the first disconnect line. rfind(prefix, 0) == 0 is a
// starts-with test.
TEST_P(ScriptedFailures, ReportedThenDisconnected) {
    const auto& fc = GetParam();
    Peer peer = StartPeer("ws-scripted-server.py", {"--mode", fc.mode});
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    if (!fc.protocol.empty()) c.RegisterProtocol(fc.protocol);
    c.SetURL("ws://127.0.0.1:" + std::to_string(peer.port) + "/");
    EXPECT_FALSE(c.Connect(3000));
    EXPECT_TRUE(r.WaitFor(fc.event)) << r.Joined();
    EXPECT_TRUE(r.WaitFor("disconnect")) << r.Joined();
    const auto events = r.Lines();
    EXPECT_LT(
        std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.rfind(fc.event, 0) == 0; }),
        std::find_if(events.begin(), events.end(),
                     [](const auto& e) { return e.rfind("disconnect", 0) == 0; }));
}

// The cases are a 200 status where Switching Protocols was expected, a wrong accept key, and a
// reply lacking the mqtt subprotocol the client registered.
INSTANTIATE_TEST_SUITE_P(
    Handshake, ScriptedFailures,
    ::testing::Values(FailureCase{"Status200", "status200", "",
                                  "exception Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
                      FailureCase{"BadAccept", "badaccept", "",
                                  "exception Handshake Error: Invalid Accept Key"},
                      FailureCase{"NoProtocol", "noprotocol", "mqtt", "exception Protocol not supported ."}),
    [](const auto& info) { return std::string(info.param.name); });

// The client follows the redirect to the echo server. The echo logs the /moved path, and the
// client's Port now holds the new target's port.
TEST_F(WSClient, RedirectReconnectsToTheLocation) {
    Peer redirect = StartPeer("ws-scripted-server.py",
                              {"--mode", "redirect:ws://127.0.0.1:" + std::to_string(echo.port) + "/moved"});
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(redirect.port) + "/");
    c.SetActive(true);
    EXPECT_TRUE(r.WaitFor("connect")) << r.Joined();
    EXPECT_TRUE(echo.process->WaitForLog("\"path\": \"/moved\""));
    EXPECT_EQ(c.Port, echo.port);
}

TEST_F(WSClient, RedirectLoopEndsAfterFive) {
    // The port is picked before the peer starts, so the redirect target is the peer's own address
    // and every redirect leads back to it.
    const int port = test::FreePort();
    Peer loop = test::StartPythonPeer(
        "ws-scripted-server.py", {"--mode", "redirect:ws://127.0.0.1:" + std::to_string(port) + "/again"}, port);
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
    c.SetActive(true);
    ASSERT_TRUE(r.WaitFor("exception Too many redirects (5); the last was to ws://127.0.0.1:")) << r.Joined();
    // The first request and five redirects; then nothing more.
    EXPECT_TRUE(loop.process->WaitForLog(
        [](const std::string& log) { return std::count(log.begin(), log.end(), '\n') == 6; }, 5s))
        << loop.process->Log();
    // No attempt in the loop completed, so OnConnect never ran.
    EXPECT_EQ(r.Count("connect"), 0);
}

// A redirect from wss to ws is refused before it is followed. The secure peer logs the request,
// but the plain peer's log stays empty, so the Basic credentials were never sent there.
TEST_F(WSClient, SecureToPlainRedirectIsRefused) {
    Peer plain = StartPeer("ws-scripted-server.py", {"--mode", "noprotocol"});
    const std::string c = Certs();
    Peer liar = StartPeer("ws-scripted-server.py",
                          {"--mode", "redirect:ws://127.0.0.1:" + std::to_string(plain.port) + "/", "--cert",
                           c + "/server.pem", "--key", c + "/server.key"});
    Recorder r;
    TvynWSClient client;
    r.Attach(client);
    client.TLSOptions().RootCertFile = c + "/ca.pem";
    client.Authentication.Enabled = true;
    client.Authentication.Basic.Enabled = true;
    client.Authentication.User = "device";
    client.Authentication.Password = "secret";
    client.SetURL("wss://localhost:" + std::to_string(liar.port) + "/");
    client.SetActive(true);
    EXPECT_TRUE(r.WaitFor("exception Redirect from a secure connection to a plain one refused: ws://127.0.0.1:"))
        << r.Joined();
    EXPECT_TRUE(liar.process->WaitForLog("\"path\": ")) << liar.process->Log();
    EXPECT_EQ(plain.process->Log(), "");  // the credentials never reached the plain listener
}

// The peer sends fragments without end. With MaxMessageSize at 4u << 20, which is 4194304 bytes,
// the client raises the limit exception and disconnects without ever delivering a partial binary.
TEST_F(WSClient, EndlessFragmentsEndTheLinkAtTheMessageLimit) {
    Peer flood = StartPeer("ws-scripted-server.py", {"--mode", "fragments"});
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.Options.MaxMessageSize = 4u << 20;
    c.SetURL("ws://127.0.0.1:" + std::to_string(flood.port) + "/");
    c.SetActive(true);
    EXPECT_TRUE(r.WaitFor("exception Message larger than the limit of 4194304 bytes", 10s)) << r.Joined();
    EXPECT_TRUE(r.WaitFor("disconnect", 10s)) << r.Joined();
    EXPECT_EQ(r.Count("binary"), 0);
}

// A peer that stops reading: the socket buffers fill and the reading thread, which hands the
// queued messages to the socket, blocks in its write while the heartbeat pings. However the
// client is then ended, it ends within a bound and says the link went down once.
enum class Ending { Disconnect, Deactivate, Destroy };

// Gives each parameter its test-name suffix for the instantiation below.
std::string EndingName(Ending e) {
    switch (e) {
    case Ending::Disconnect: return "Disconnect";
    case Ending::Deactivate: return "Deactivate";
    case Ending::Destroy: break;
    }
    return "Destroy";
}

class StalledPeer : public ::testing::TestWithParam<Ending> {};

TEST_P(StalledPeer, EndingIsBoundedWhileAWriteIsBlocked) {
    Peer stalled = StartPeer("ws-scripted-server.py", {"--mode", "stopreading"});
    Recorder r;
    auto c = std::make_unique<TvynWSClient>();
    r.Attach(*c);
    // With this queue level, each WriteData only hands the block to the reading thread, so the
    // loop below returns while the socket write is blocked.
    c->QueueOptions.Binary.Level = qmLevel1;
    c->HeartBeat.Enabled = true;
    c->HeartBeat.Interval = 1;
    c->SetURL("ws://127.0.0.1:" + std::to_string(stalled.port) + "/");
    c->SetActive(true);
    ASSERT_TRUE(r.WaitFor("connect")) << r.Joined();
    TvynMemoryStream block;
    block.Write(TBytes(64 * 1024, 0x5A));
    // More than the loopback's socket buffers hold.
    for (int i = 0; i < 200; ++i) c->WriteData(block);  // 12.5 MiB: within the queue's limit
    std::this_thread::sleep_for(1500ms);
    // The reading thread is in its write; the heartbeat's ping waits behind it.
    ASSERT_GT(c->Connection()->QueuedWrites(), 0u);
    const auto start = std::chrono::steady_clock::now();
    switch (GetParam()) {
    case Ending::Disconnect: EXPECT_TRUE(c->Disconnect(10000)); break;
    case Ending::Deactivate: c->SetActive(false); break;
    case Ending::Destroy: c.reset(); break;
    }
    // Each way of ending must return within 5 s, even though the blocked write never completes on
    // its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // For Destroy this reset does nothing more. In the other two cases it destroys the
    // already-ended client before the events are counted.
    c.reset();
    // A client being destroyed tells no more events.
    EXPECT_EQ(r.Count("disconnect"), GetParam() == Ending::Destroy ? 0 : 1) << r.Joined();
}

// The same with the application's own thread blocked in its write: Disconnect releases it.
TEST(StalledPeerDirect, DisconnectReleasesABlockedWriter) {
    Peer stalled = StartPeer("ws-scripted-server.py", {"--mode", "stopreading"});
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(stalled.port) + "/");
    c.SetActive(true);
    ASSERT_TRUE(r.WaitFor("connect")) << r.Joined();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        TvynMemoryStream block;
        block.Write(TBytes(64 * 1024, 0x5A));
        try {
            while (c.Connected()) c.WriteData(block);
        } catch (const std::exception&) {}
        writing = false;
    });
    std::this_thread::sleep_for(1500ms);  // the socket buffers fill and the writer blocks
    ASSERT_TRUE(writing);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Disconnect(10000));
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.Count("disconnect"), 1) << r.Joined();
}

INSTANTIATE_TEST_SUITE_P(Endings, StalledPeer,
                         ::testing::Values(Ending::Disconnect, Ending::Deactivate, Ending::Destroy),
                         [](const auto& info) { return EndingName(info.param); });

// Nothing listens on a fresh free port, so Connect fails. The exception carries no connection, and
// the client is left inactive.
TEST_F(WSClient, FailedActivationIsReported) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(test::FreePort()) + "/");
    EXPECT_FALSE(c.Connect(2000));
    EXPECT_TRUE(r.WaitFor("exception (none) Could not connect to 127.0.0.1:")) << r.Joined();
    EXPECT_FALSE(c.Active());
}

// The peer takes the TCP connection but never answers TLS, so Start is stuck in the handshake.
// SetActive(false) must abort it within 3 s and report the handshake failure.
TEST_F(WSClient, DeactivationAbortsAConnectUnderWay) {
    Peer silent =
        test::StartPythonPeer("tls-echo.py", {"--silent"});  // takes the TCP connection, never answers TLS
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("wss://127.0.0.1:" + std::to_string(silent.port) + "/");
    c.Start();
    ASSERT_TRUE(silent.process->WaitForLog("\"ev\": \"open\""));  // the TCP connect is done, TLS waits
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    c.SetActive(false);
    EXPECT_TRUE(r.WaitFor("exception (none) TLS handshake", 5s)) << r.Joined();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(c.Active());
}

// Connect, Connect, Disconnect as an impatient operator clicks them: the second start must not
// wait behind the first and reconnect once the disconnect is done.
TEST_F(WSClient, DeactivationCancelsEveryPendingStart) {
    Peer silent = test::StartPythonPeer("tls-echo.py", {"--silent"});
    // Connections the peer took, the start-up probe's included.
    const auto opens = [&](std::size_t n) {
        return silent.process->WaitForLogCount("\"ev\": \"open\"", n, n == 3 ? 1500ms : 5000ms);
    };
    ASSERT_TRUE(opens(1));
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("wss://127.0.0.1:" + std::to_string(silent.port) + "/");
    c.Start();
    c.Start();
    // Two Starts produce one attempt: the count reaches 2 including the probe. After
    // SetActive(false) no third connection appears, so the second Start was cancelled rather than
    // left waiting.
    EXPECT_TRUE(c.Connecting());
    ASSERT_TRUE(opens(2));
    c.SetActive(false);
    EXPECT_FALSE(opens(3)) << silent.process->Log();
    EXPECT_FALSE(c.Active());
    EXPECT_FALSE(c.Connecting());
    // A start after the disconnect is the operator's new wish and goes ahead.
    c.Start();
    EXPECT_TRUE(opens(3));
    c.SetActive(false);
}

// A ReadTimeout of 300 ms bounds the wait for the handshake reply from a peer that never answers.
// The timeout exception arrives well inside the 5 s wait and is followed by a disconnect.
TEST_F(WSClient, ReadTimeoutBoundsTheWaitForTheHandshakeResponse) {
    Peer silent = test::StartPythonPeer("tls-echo.py", {"--silent"});  // takes the request, never answers
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.ReadTimeout = 300;
    c.SetURL("ws://127.0.0.1:" + std::to_string(silent.port) + "/");
    c.SetActive(true);
    EXPECT_TRUE(r.WaitFor("exception Read timed out.", 5s)) << r.Joined();
    EXPECT_TRUE(r.WaitFor("disconnect")) << r.Joined();
}

// With a ping every second and a 1-second timeout, a peer that leaves pings unanswered ends the
// link with the heartbeat exception, followed by a disconnect.
TEST_F(WSClient, HeartBeatTimeoutWhenPingsGoUnanswered) {
    Peer silent = StartPeer("ws-scripted-server.py", {"--mode", "nopong"});
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.HeartBeat.Enabled = true;
    c.HeartBeat.Interval = 1;
    c.HeartBeat.Timeout = 1;
    c.SetURL("ws://127.0.0.1:" + std::to_string(silent.port) + "/");
    ASSERT_TRUE(c.Connect(3000)) << r.Joined();
    EXPECT_TRUE(r.WaitFor("exception HeartBeat Timeout exceeded.", 15s)) << r.Joined();
    EXPECT_TRUE(r.WaitFor("disconnect")) << r.Joined();
}

TEST_F(WSClient, HeartBeatKeepsAnAnsweringLink) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.HeartBeat.Enabled = true;
    c.HeartBeat.Interval = 2;  // pings at 2 s, 4 s; time-out ticks every second in between
    c.HeartBeat.Timeout = 1;
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    ASSERT_TRUE(c.Connect(3000));
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(c.Active()) << r.Joined();
    // A LastPong different from a default TvynDateTime shows that at least one ping was answered
    // during the 4.5 s.
    EXPECT_NE(c.Connection()->LastPong(), TvynDateTime{});
}

// Every activation against an unused port fails, and the watchdog retries once a second up to
// Attempts = 3. After the third attempt, 2.5 s pass without a fourth, so OnBeforeConnect has run
// exactly four times.
TEST_F(WSClient, WatchDogMakesExactlyTheAttemptsAllowed) {
    std::atomic<int> activations{0};
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.OnBeforeConnect = [&](TvynWSClient&) { ++activations; };
    c.WatchDog.Enabled = true;
    c.WatchDog.Interval = 1;
    c.WatchDog.Attempts = 3;
    c.SetURL("ws://127.0.0.1:" + std::to_string(test::FreePort()) + "/");
    c.SetActive(true);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (c.WatchDogAttemptsMade() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2500ms);      // no fourth attempt
    EXPECT_EQ(activations, 4) << r.Joined();  // the first activation and three reconnects
}

// A deliberate SetActive(false) does not count as a lost link. After 2.5 s, more than two watchdog
// intervals, OnBeforeConnect has still run only once.
TEST_F(WSClient, DeactivationNeverStartsTheWatchDog) {
    std::atomic<int> activations{0};
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.OnBeforeConnect = [&](TvynWSClient&) { ++activations; };
    c.WatchDog.Enabled = true;
    c.WatchDog.Interval = 1;
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    ASSERT_TRUE(c.Connect(3000));
    c.SetActive(false);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(c.Active());
}

// When the scripted peer ends the link, the watchdog activates the client again, so
// OnBeforeConnect runs at least twice within 15 s.
TEST_F(WSClient, WatchDogReconnectsAfterThePeerDrops) {
    Peer drop = StartPeer("ws-scripted-server.py", {"--mode", "drop"});
    std::atomic<int> activations{0};
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.OnBeforeConnect = [&](TvynWSClient&) { ++activations; };
    c.WatchDog.Enabled = true;
    c.WatchDog.Interval = 1;
    c.SetURL("ws://127.0.0.1:" + std::to_string(drop.port) + "/");
    c.SetActive(true);
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (activations < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_GE(activations, 2) << r.Joined();
    c.SetActive(false);
}

// Session authentication sends a request before the WebSocket connection, with user and password
// percent-encoded into its path: "u s" becomes u%20s and "p/w" becomes p%2Fw. The session ID that
// comes back is then placed in the connection's path.
TEST_F(WSClient, SessionRequestBeforeConnecting) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    c.Authentication.Enabled = true;
    c.Authentication.Session.Enabled = true;
    c.Authentication.User = "u s";
    c.Authentication.Password = "p/w";
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    EXPECT_EQ(c.Authentication.Session.ID, "SESSION42");
    EXPECT_TRUE(echo.process->WaitForLog("\"path\": \"/vyn/req/auth/session/u%20s/p%2Fw\""));
    EXPECT_TRUE(echo.process->WaitForLog("\"path\": \"/vyn/auth/session/SESSION42\""));
}

// When the session request fails, the error text shows the password as "****" and contains neither
// its plain nor its percent-encoded form.
TEST_F(WSClient, FailedSessionRequestKeepsThePasswordOutOfTheError) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(test::FreePort()) + "/");  // nobody listens
    c.Authentication.Enabled = true;
    c.Authentication.Session.Enabled = true;
    c.Authentication.User = "device";
    c.Authentication.Password = "se cret/1";
    EXPECT_FALSE(c.Connect(3000));
    ASSERT_TRUE(r.WaitFor("exception")) << r.Joined();
    const std::string text = r.Joined();
    EXPECT_NE(text.find("/vyn/req/auth/session/device/**** failed"), std::string::npos) << text;
    for (const char* secret : {"se cret/1", "se%20cret%2F1"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST_F(WSClient, LoadBalancerBindingOrServerList) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.LoadBalancer.Enabled = true;
    c.LoadBalancer.Host = "127.0.0.1";
    c.LoadBalancer.Port = echo.port;  // the echo server also answers as a balancer
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    EXPECT_EQ(c.Port, echo.port);
    c.SetActive(false);

    TvynWSClient fallback;
    std::string balancerError;
    fallback.OnLoadBalancerError = [&](TvynWSClient&, const std::string& e) { balancerError = e; };
    fallback.LoadBalancer.Enabled = true;
    fallback.LoadBalancer.Host = "127.0.0.1";
    fallback.LoadBalancer.Port = test::FreePort();
    fallback.LoadBalancer.Servers.Add("bad entry");
    fallback.LoadBalancer.Servers.Add("ws://127.0.0.1:" + std::to_string(echo.port));
    fallback.LoadBalancer.Servers.Add("WS://127.0.0.1:" + std::to_string(echo.port));
    EXPECT_TRUE(fallback.Connect(5000));
    EXPECT_NE(balancerError.find("HTTP GET"), std::string::npos) << balancerError;
    EXPECT_EQ(fallback.Host, "127.0.0.1");
    EXPECT_FALSE(fallback.TLS);
}

TEST_F(WSClient, TrafficLogMasksCredentials) {
    const std::string log = test::TempDir("trafficlog") + "/traffic.log";
    {
        Recorder r;
        TvynWSClient c;
        r.Attach(c);
        c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
        c.LogFile.Enabled = true;
        c.LogFile.FileName = log;
        c.Authentication.Enabled = true;
        c.Authentication.Basic.Enabled = true;
        c.Authentication.User = "user";
        c.Authentication.Password = "secret-password";
        ASSERT_TRUE(c.Connect(5000)) << r.Joined();
        c.WriteData("logged text");
        EXPECT_TRUE(r.WaitFor("message logged text"));
    }
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Sent "), std::string::npos);
    EXPECT_NE(text.find("Recv "), std::string::npos);
    // The log masks the Authorization value and never contains the Base64 credentials. The echo
    // peer's log shows the real header did go out.
    EXPECT_NE(text.find("Authorization: ****"), std::string::npos);
    EXPECT_NE(text.find(": [text] logged text\r\n"), std::string::npos);  // frames logged unmasked
    EXPECT_EQ(text.find(Base64EncodeText("user:secret-password", false)), std::string::npos);
    EXPECT_TRUE(echo.process->WaitForLog("\"authorization\": \"Basic " +
                                         Base64EncodeText("user:secret-password", false)));
}

// Between BeginLoading and EndLoading, SetActive(true) is deferred: Active stays false until
// EndLoading, which then connects.
TEST_F(WSClient, ActiveSetWhileLoadingConnectsWhenLoadingEnds) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.BeginLoading();
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    c.SetActive(true);
    EXPECT_FALSE(c.Active());
    c.EndLoading();
    EXPECT_TRUE(r.WaitFor("connect")) << r.Joined();
}

// Connect(0) and Disconnect(0) return false without waiting, and their events still follow. Ping()
// with no timeout sends a time-stamp ping, and the pong payload kept on the connection is 17 bytes
// long.
TEST_F(WSClient, ConnectWithoutWaitingAndTimeStampPings) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    EXPECT_FALSE(c.Connect(0));
    EXPECT_TRUE(r.WaitFor("connect"));
    c.Ping();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (c.Connection()->Pong().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c.Connection()->Pong().size(), 17u);
    EXPECT_FALSE(c.Disconnect(0));
    EXPECT_TRUE(r.WaitFor("disconnect"));
}

// OnHandshake receives the request's header lines before they are sent. Replacing the Origin line
// in place changes the header the echo peer logs.
TEST_F(WSClient, HandshakeLinesEditedInOnHandshakeAreSent) {
    Recorder r;
    TvynWSClient c;
    r.Attach(c);
    c.OnHandshake = [](TvynWSConnection&, TvynStringList& headers) {
        for (int i = 0; i < headers.Count(); ++i) {
            if (headers[i].rfind("Origin: ", 0) == 0) headers.Put(i, "Origin: https://edited.example");
        }
    };
    c.SetURL("ws://127.0.0.1:" + std::to_string(echo.port) + "/");
    ASSERT_TRUE(c.Connect(5000)) << r.Joined();
    EXPECT_TRUE(echo.process->WaitForLog("\"origin\": \"https://edited.example\""));
}

}  // namespace
}  // namespace vyn
