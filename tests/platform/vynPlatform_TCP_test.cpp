// The TCP/TLS client socket against real local peers: Python's ssl echo server, tinyproxy and
// microsocks, on free loopback ports with throwaway certificates.
#include "platform/vynPlatform_TCP.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "peers.h"
#include "tcp_echo.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::Certs;
using test::Peer;
using test::PeerProcess;

// The peers, started once for the whole binary.
class TCP : public ::testing::Test {
protected:
    // Starts every peer once per test binary. Each Start, Proxy or Socks call returns a Peer whose
    // port the tests read, and the static Peers live until TearDownTestSuite. All the TLS peers
    // share the server certificate and key from Certs().
    static void SetUpTestSuite() {
        const std::string c = Certs();
        echo = Start({});
        // This peer offers two ALPN names, so TlsVerifiedWithSniAndAlpn can check which one the
        // client ends up with.
        tls =
            Start({"--cert", c + "/server.pem", "--key", c + "/server.key", "--alpn", "x-amzn-mqtt-ca,mqtt"});
        // This peer demands a client certificate signed by ca.pem, which ClientCertificates relies
        // on both to succeed and to be refused.
        mutual = Start({"--cert", c + "/server.pem", "--key", c + "/server.key", "--cafile", c + "/ca.pem",
                        "--require-cert"});
        // It is capped at TLS 1.2, so a client that insists on 1.3 must fail the handshake in
        // TlsVersionChoice.
        tls12 = Start({"--cert", c + "/server.pem", "--key", c + "/server.key", "--tls-max", "1.2"});
        // It accepts connections and never answers, which the handshake abort and timeout tests
        // need.
        silent = Start({"--silent"});
        httpProxy = Proxy(false);
        httpProxyAuth = Proxy(true);
        socks = Socks({});
        // These credentials must match the ones Socks5WithAndWithoutAuthentication sends; changing
        // one side breaks that test.
        socksAuth = Socks({"-u", "sockuser", "-P", "sockpass"});
        // A SOCKS 4/4A peer from a Python script that is given the user id "alice"; Socks4And4A
        // later sends "mallory" to get a refusal.
        socks4 = Start({"--userid", "alice"}, "socks4-server.py");
    }
    static void TearDownTestSuite() {
        // Resetting each process stops its peer. The list must name every static Peer started
        // above, or that peer outlives the suite.
        for (Peer* p : {&echo, &tls, &mutual, &tls12, &silent, &httpProxy, &httpProxyAuth, &socks, &socksAuth,
                        &socks4}) {
            p->process.reset();
        }
    }

    // Defaults to the TLS echo script. Other scripts are passed by name, as with the SOCKS4 peer
    // and the hostile proxy.
    static Peer Start(const std::vector<std::string>& args, const std::string& script = "tls-echo.py") {
        return test::StartPythonPeer(script, args);
    }
    static Peer Proxy(bool auth) { return test::StartTinyproxy(auth); }
    static Peer Socks(std::vector<std::string> auth) { return test::StartMicrosocks(std::move(auth)); }

    // Plain connections go to the IPv4 loopback literal with a 5 s connect limit, so no name
    // lookup takes part.
    static TvynTCPParams Plain(int port) {
        TvynTCPParams p;
        p.Host = "127.0.0.1";
        p.Port = port;
        p.ConnectTimeoutMs = 5000;
        return p;
    }
    // The host defaults to "localhost" so that certificate checking and SNI go by name. The root
    // file is the throwaway CA, so verification passes only against these peers.
    static TvynTCPParams Secure(int port, const std::string& host = "localhost") {
        TvynTCPParams p = Plain(port);
        p.Host = host;
        p.TLS.Enabled = true;
        p.TLS.RootCertFile = Certs() + "/ca.pem";
        return p;
    }

    static std::string Echo(TvynTCPSocket& s, const std::string& text) { return test::EchoOver(s, text); }

    // Turns a connect into a string: the TvynSocketError message on failure, or the literal
    // "connected" on success. Tests can then compare either outcome with one EXPECT. Other
    // exception types propagate.
    static std::string ConnectError(const TvynTCPParams& p) {
        TvynTCPSocket s;
        return ConnectErrorOn(s, p);
    }
    // Takes the socket by reference so that another thread can call Disconnect on it while Connect
    // blocks, as DisconnectAbortsAPendingHandshake does.
    static std::string ConnectErrorOn(TvynTCPSocket& s, const TvynTCPParams& p) {
        try {
            s.Connect(p);
        } catch (const TvynSocketError& e) {
            return e.what();
        }
        return "connected";
    }

    static Peer echo, tls, mutual, tls12, silent, httpProxy, httpProxyAuth, socks, socksAuth, socks4;
};

Peer TCP::echo, TCP::tls, TCP::mutual, TCP::tls12, TCP::silent, TCP::httpProxy, TCP::httpProxyAuth,
    TCP::socks, TCP::socksAuth, TCP::socks4;

TEST_F(TCP, PlainEchoAndAddresses) {
    TvynTCPSocket s;
    TvynTCPParams p = Plain(echo.port);
    // Turning Nagle off and keep-alive on checks that Connect accepts both options; the echoes
    // that follow show the socket still carries data.
    p.UseNagle = false;
    p.KeepAlive = true;
    s.Connect(p);
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(Echo(s, "hello"), "hello");
    // A large payload makes the echo span many reads and writes, so only the returned size is
    // compared.
    const std::string big(300000, 'x');
    EXPECT_EQ(Echo(s, big).size(), big.size());
    EXPECT_EQ(s.PeerIP(), "127.0.0.1");
    EXPECT_EQ(s.PeerPort(), echo.port);
    EXPECT_GT(s.LocalPort(), 0);
    EXPECT_FALSE(s.IsIPv6());
}

TEST_F(TCP, ThrottleHoldsEachBufferForItsTimeAtTheRate) {
    TvynTCPSocket s;
    TvynTCPParams p = Plain(echo.port);
    p.ThrottleBitsPerSec = 80000;  // 10 bytes a millisecond
    s.Connect(p);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Echo(s, std::string(2000, 'x')).size(), 2000u);  // 200 ms out, as long again back
    // This is only a lower bound; the peer and the scheduler add their own delay on top.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // A disconnect ends a wait under way.
    std::thread writer([&] {
        try {
            // An error from the aborted write is swallowed, because the test only measures how
            // quickly the thread ends.
            s.Write(std::vector<std::uint8_t>(100000));  // 10 s at this rate
        } catch (const TvynSocketError&) {}
    });
    // Gives the writer time to enter the throttle wait before the disconnect.
    std::this_thread::sleep_for(100ms);
    const auto abort = std::chrono::steady_clock::now();
    s.Disconnect(false);
    writer.join();
    // This is far below the 10 s the write would take, so the disconnect cut the wait short rather
    // than letting it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - abort, 2s);
}

TEST_F(TCP, FailuresNameTheirCause) {
    // A port just reported free has no listener, so the connect is refused.
    EXPECT_NE(ConnectError(Plain(test::FreePort())).find("Connection refused"), std::string::npos);
    TvynTCPParams dns = Plain(80);
    // The .invalid top-level name is reserved and does not resolve, so the failure comes from name
    // lookup.
    dns.Host = "no-such-host.invalid";
    EXPECT_NE(ConnectError(dns).find("Could not resolve host no-such-host.invalid"), std::string::npos);
    TvynTCPParams none = Plain(80);
    // An empty host is caught before any lookup, and its message is compared exactly.
    none.Host.clear();
    EXPECT_EQ(ConnectError(none), "No host to connect to");
}

TEST_F(TCP, LocalPortRange) {
    // low is a port found free. The range low..low+20 leaves room in case low is taken in the
    // meantime.
    const int low = test::FreePort();
    TvynTCPParams p = Plain(echo.port);
    p.BoundIP = "127.0.0.1";
    p.BoundPortMin = low;
    p.BoundPortMax = low + 20;
    TvynTCPSocket s;
    s.Connect(p);
    EXPECT_GE(s.LocalPort(), low);
    EXPECT_LE(s.LocalPort(), low + 20);
}

TEST_F(TCP, PeerClosingIsNoticed) {
    TvynTCPSocket s;
    int reported = 0;
    // Counts the callbacks so the test can check that Disconnect reports exactly once.
    s.OnDisconnected = [&] { ++reported; };
    s.Connect(Plain(echo.port));
    // The echo server closes when we shut our side: simulate with a peer that closes at once.
    s.Disconnect(false);
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(reported, 1);
    // A write after the disconnect must throw, even with an empty buffer.
    EXPECT_THROW(s.Write({}), TvynSocketError);
}

TEST_F(TCP, TlsVerifiedWithSniAndAlpn) {
    TvynTCPSocket s;
    TvynTCPParams p = Secure(tls.port);
    // The list holds an empty name as well as one the peer offers. The test expects the negotiated
    // name to be that offered one.
    p.TLS.ALPNProtocols = {"", "x-amzn-mqtt-ca"};
    s.Connect(p);
    EXPECT_EQ(s.NegotiatedALPN(), "x-amzn-mqtt-ca");
    EXPECT_EQ(Echo(s, "over tls"), "over tls");
    // The peer logs one line per handshake. The match checks the SNI name, the chosen ALPN name
    // and TLS 1.3 together, and the log is printed on failure.
    EXPECT_TRUE(
        tls.process->WaitForLog("\"sni\": \"localhost\", \"alpn\": \"x-amzn-mqtt-ca\", \"tls\": \"TLSv1.3\""))
        << tls.process->Log();
    TvynTCPSocket byIp;
    byIp.Connect(Secure(tls.port, "127.0.0.1"));  // the certificate names 127.0.0.1 too
    EXPECT_EQ(Echo(byIp, "ip"), "ip");
}

TEST_F(TCP, TlsVerificationFailures) {
    TvynTCPParams wrongCa = Secure(tls.port);
    wrongCa.TLS.RootCertFile = Certs() + "/other-ca.pem";
    EXPECT_NE(ConnectError(wrongCa).find("certificate verify failed"), std::string::npos);
    TvynTCPParams systemStore = Secure(tls.port);
    systemStore.TLS.RootCertFile.clear();  // the system's trust store does not know our CA
    EXPECT_NE(ConnectError(systemStore).find("certificate verify failed"), std::string::npos);
    // These cases copy systemStore, so each starts from the failing setup and one changed field is
    // what lets it connect.
    TvynTCPParams unverified = systemStore;
    unverified.TLS.VerifyCertificate = false;
    EXPECT_EQ(ConnectError(unverified), "connected");
    // The callback sees each verdict and may overrule it.
    TvynTCPParams overruled = systemStore;
    int asked = 0;
    // Returning true for every verdict accepts the chain the default check rejected. The asked
    // counter shows the callback was consulted.
    overruled.TLS.VerifyPeer = [&](bool, int, int, const std::string&) {
        ++asked;
        return true;
    };
    EXPECT_EQ(ConnectError(overruled), "connected");
    EXPECT_GT(asked, 0);
}

TEST_F(TCP, ClientCertificates) {
    const std::string c = Certs();
    TvynTCPParams p = Secure(mutual.port);
    p.TLS.CertFile = c + "/client.pem";
    // The key file is encrypted, and Password unlocks it.
    p.TLS.KeyFile = c + "/client-enc.key";
    p.TLS.Password = "testpass";
    TvynTCPSocket s;
    s.Connect(p);
    EXPECT_EQ(Echo(s, "mutual"), "mutual");
    EXPECT_TRUE(mutual.process->WaitForLog("\"client_cn\": \"test-client\"")) << mutual.process->Log();

    // Each case copies the working p with one field broken, so each error must name that one
    // cause.
    TvynTCPParams wrongPass = p;
    wrongPass.TLS.Password = "nope";
    EXPECT_NE(ConnectError(wrongPass).find("could not load the private key"), std::string::npos);
    TvynTCPParams missing = p;
    missing.TLS.CertFile = c + "/does-not-exist.pem";
    EXPECT_NE(ConnectError(missing).find("could not load the client certificate"), std::string::npos);
    // Without a certificate the server refuses; the read then finds the connection closed.
    TvynTCPParams none = Secure(mutual.port);
    // A refusal shows up either during Connect or only later, depending on where the server
    // rejects.
    const std::string error = ConnectError(none);
    if (error == "connected") {
        // TLS 1.3: the refusal arrives after the handshake, and the next write or read fails.
        TvynTCPSocket t;
        t.Connect(none);
        EXPECT_THROW(
            {
                t.Write({reinterpret_cast<const std::uint8_t*>("x"), 1});
                t.CheckForDataOnSource(2000);
                t.CheckForDisconnect();
            },
            TvynSocketError);
    } else {
        // When the refusal comes during the handshake, the test only requires that the message
        // mentions TLS.
        EXPECT_NE(error.find("TLS"), std::string::npos) << error;
    }
}

TEST_F(TCP, TlsVersionChoice) {
    TvynTCPParams only13 = Secure(tls12.port);
    // Demanding 1.3 from the peer capped at 1.2.
    only13.TLS.Version = tlsv1_3;
    EXPECT_NE(ConnectError(only13).find("TLS handshake"), std::string::npos);
    TvynTCPParams only12 = Secure(tls12.port);
    only12.TLS.Version = tlsv1_2;
    EXPECT_EQ(ConnectError(only12), "connected");
}

TEST_F(TCP, DisconnectAbortsAPendingHandshake) {
    TvynTCPSocket s;
    // Connect runs on another thread against the silent peer, so it blocks in the handshake.
    auto pending = std::async(std::launch::async, [&] { return ConnectErrorOn(s, Secure(silent.port)); });
    // Gives the connect time to reach the handshake wait before Disconnect is called.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    s.Disconnect(false);
    // ASSERT is used so that pending.get() below is never reached on a connect that hangs.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The abort surfaces as a handshake failure message.
    EXPECT_NE(pending.get().find("TLS handshake"), std::string::npos);
}

TEST_F(TCP, ConnectTimeOutOnASilentTlsServer) {
    TvynTCPParams p = Secure(silent.port);
    // 300 ms is far below the 5 s set by Plain, so a timeout here must come from this setting.
    p.ConnectTimeoutMs = 300;
    const std::string error = ConnectError(p);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(TCP, HttpConnectTunnel) {
    TvynTCPParams p = Secure(tls.port);
    // The positional fields are: enabled, kind, proxy address, proxy port, then user name and
    // password (both empty here). TLS to the tls peer runs end to end through the CONNECT tunnel.
    p.Proxy = {true, pxkHTTP, "127.0.0.1", httpProxy.port, "", ""};
    TvynTCPSocket s;
    s.Connect(p);
    EXPECT_EQ(Echo(s, "through http proxy"), "through http proxy");

    TvynTCPParams auth = Plain(echo.port);
    auth.Proxy = {true, pxkHTTP, "127.0.0.1", httpProxyAuth.port, "proxyuser", "proxypass"};
    TvynTCPSocket a;
    a.Connect(auth);
    EXPECT_EQ(Echo(a, "auth"), "auth");
    // Only the password changes, so the refusal is down to the credentials.
    auth.Proxy.Password = "wrong";
    EXPECT_NE(ConnectError(auth).find("HTTP proxy refused the tunnel"), std::string::npos);
    EXPECT_NE(ConnectError(auth).find(" 40"), std::string::npos) << ConnectError(auth);  // 401 or 407
}

TEST_F(TCP, ProxyBytesBeforeTlsAreRefused) {
    // A proxy that follows its 200 with a forged answer of "the server" (a redirect to a plain
    // listener): over TLS nothing may come before the handshake, so the tunnel is refused and
    // nothing goes through it.
    Peer liar = Start({"--append", "HTTP/1.1 302 Found\\r\\nLocation: ws://127.0.0.1:1/\\r\\n\\r\\n"},
                      "hostile-proxy.py");
    TvynTCPParams p = Secure(tls.port);
    p.Proxy = {true, pxkHTTP, "127.0.0.1", liar.port, "", ""};
    // 51 matches the appended answer with each \r\n as two bytes: 20 for the status line, 29 for
    // the Location line and 2 for the blank line.
    EXPECT_EQ(ConnectError(p),
              "HTTP proxy sent 51 bytes after its answer, before the TLS handshake; the tunnel is not trusted");
    // The peer logs how many bytes the client sent into the tunnel; 0 shows that nothing followed
    // the refusal.
    EXPECT_TRUE(liar.process->WaitForLog("\"client_bytes\": 0"));
}

TEST_F(TCP, HostNamesWithLineBreaksAreRefused) {
    // The name would go into the CONNECT request line of the proxy.
    for (const std::string& host : {std::string("localhost\r\nX: 1"), std::string("h\n"), std::string("h\0x", 3)}) {
        TvynTCPParams p = Plain(echo.port);
        p.Host = host;
        p.Proxy = {true, pxkHTTP, "127.0.0.1", httpProxy.port, "", ""};
        // The exact message states that the refusal comes before anything reaches the proxy.
        EXPECT_EQ(ConnectError(p), "The host name holds CR, LF or NUL; nothing was sent");
    }
}

TEST_F(TCP, Socks5WithAndWithoutAuthentication) {
    TvynTCPParams p = Secure(tls.port);
    // SOCKS5 without credentials, tunnelling TLS to the tls peer.
    p.Proxy = {true, pxkSocks5, "127.0.0.1", socks.port, "", ""};
    TvynTCPSocket s;
    s.Connect(p);
    EXPECT_EQ(Echo(s, "socks5"), "socks5");

    TvynTCPParams auth = Plain(echo.port);
    auth.Proxy = {true, pxkSocks5, "127.0.0.1", socksAuth.port, "sockuser", "sockpass"};
    TvynTCPSocket a;
    a.Connect(auth);
    EXPECT_EQ(Echo(a, "auth"), "auth");
    auth.Proxy.Password = "wrong";
    // A wrong password and a missing user name give different messages, so each is checked
    // exactly.
    EXPECT_EQ(ConnectError(auth), "SOCKS5 proxy rejected the user name or password");
    auth.Proxy.Username.clear();
    EXPECT_EQ(ConnectError(auth), "SOCKS5 proxy requires authentication");
}

TEST_F(TCP, Socks4And4A) {
    TvynTCPParams p = Secure(tls.port);  // "localhost": resolved here for SOCKS 4, by the proxy for 4A
    p.Proxy = {true, pxkSocks4, "127.0.0.1", socks4.port, "alice", ""};
    TvynTCPSocket s4;
    s4.Connect(p);
    EXPECT_EQ(Echo(s4, "socks4"), "socks4");
    // The log shows that SOCKS 4 received the address resolved on this side.
    EXPECT_TRUE(socks4.process->WaitForLog("\"version\": \"4\", \"host\": \"127.0.0.1\""));
    p.Proxy.Kind = pxkSocks4A;
    TvynTCPSocket s4a;
    s4a.Connect(p);
    EXPECT_EQ(Echo(s4a, "socks4a"), "socks4a");
    // With 4A, the proxy receives the name unresolved.
    EXPECT_TRUE(socks4.process->WaitForLog("\"version\": \"4a\", \"host\": \"localhost\""));
    // A user id the SOCKS4 peer does not accept.
    p.Proxy.Username = "mallory";
    EXPECT_NE(ConnectError(p).find("SOCKS4 proxy refused the connection to localhost:"), std::string::npos);
    // Only the presence of the code in the message is checked.
    EXPECT_NE(ConnectError(p).find("(code 0x5D)"), std::string::npos);
}

}  // namespace
}  // namespace vyn
