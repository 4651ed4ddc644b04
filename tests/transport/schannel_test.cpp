// The provider-style TLS engine (TLSOptions.IOHandler = iohSChannel) under the TCP socket, the
// MQTT client and the WebSocket client, against Python's ssl echo server, mosquitto and a
// secure WebSocket echo server. Its certificate stores are folders made per run: "Root" holds
// the test CA, "MY" the test client certificate and its key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event_lines.h"
#include "http/vynHTTP_Client.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"
#include "peers.h"
#include "tcp_echo.h"
#include "platform/vynPlatform_CertStore.h"
#include "platform/vynPlatform_TCP.h"
#include "transport/vynSSL_SChannel_Indy.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using test::Certs;
using test::Peer;
namespace fs = std::filesystem;

// Overwrites any earlier copy, then sets exactly the given permissions.
void Copy(const std::string& from, const fs::path& to, fs::perms mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
}

class SChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string c = Certs();
        tls = test::StartPythonPeer("tls-echo.py", {"--cert", c + "/server.pem", "--key", c + "/server.key", "--alpn",
                                                    "x-amzn-mqtt-ca,mqtt"});
        silent = test::StartPythonPeer("tls-echo.py", {"--silent"});
        mutual = test::StartPythonPeer("tls-echo.py", {"--cert", c + "/server.pem", "--key", c + "/server.key",
                                                       "--cafile", c + "/ca.pem", "--require-cert"});
        wss = test::StartPythonPeer("ws-echo-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key"});
        wssMutual = test::StartPythonPeer("ws-echo-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key",
                                                                "--client-ca", c + "/ca.pem"});
        https = test::StartPythonPeer("http-test-server.py", {"--cert", c + "/server.pem", "--key", c + "/server.key",
                                                             "--client-ca", c + "/ca.pem"});
        // Provides the HTTPS endpoint for the listing checks in TheHttpClientTakesTheSameStores.
        azure = std::make_unique<test::AzureRest>("c2VjcmV0LWtleS1vZi10aGUtZGV2aWNl");
        broker = test::StartMosquitto();

        // The store sets are "user" with Root and MY, "empty" with an MY holding nothing, and
        // "untrusting" with the client certificate in MY but no Root.
        root = test::TempDir("schannel-stores");
        const auto owner = fs::perms::owner_all;
        for (const char* store : {"user/Root", "user/MY", "empty/MY", "untrusting/MY"}) {
            fs::create_directories(root / store);
        }
        // Replaces each folder's permissions with owner-only access; the parent folders are listed
        // as well.
        for (const char* folder : {"user", "user/Root", "user/MY", "empty", "empty/MY", "untrusting", "untrusting/MY"}) {
            fs::permissions(root / folder, owner, fs::perm_options::replace);
        }
        // Each copied file is readable and writable by its owner only.
        Copy(c + "/ca.pem", root / "user/Root/ca.pem", fs::perms::owner_read | fs::perms::owner_write);
        Copy(c + "/client.pem", root / "user/MY/client.pem", fs::perms::owner_read | fs::perms::owner_write);
        Copy(c + "/client.key", root / "user/MY/client.key", fs::perms::owner_read | fs::perms::owner_write);
        Copy(c + "/client.pem", root / "untrusting/MY/client.pem", fs::perms::owner_read | fs::perms::owner_write);
        Copy(c + "/client.key", root / "untrusting/MY/client.key", fs::perms::owner_read | fs::perms::owner_write);
        pfx = (root / "client.pfx").string();
        // The PFX bundles the client certificate and key under "pfx-secret", which the PFX cases
        // pass as Password.
        const std::string command = "openssl pkcs12 -export -in " + c + "/client.pem -inkey " + c +
                                    "/client.key -out " + pfx + " -passout pass:pfx-secret";
        // Setup stops here if the command fails, so no test runs without the PFX.
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The stores must point at "user" before MY is opened, so that the thumbprint is read from
        // the copied client certificate.
        UseStores("user");
        // at(0) throws if MY is empty. The hex thumbprint is what the CertHash cases pass.
        thumbprint = ThumbprintHex(TvynCertStore::Open(cslCurrentUser, csnMY).Certificates().at(0).Thumbprint());
    }
    static void TearDownTestSuite() {
        for (Peer* p : {&tls, &silent, &mutual, &wss, &wssMutual, &https}) p->process.reset();
        azure.reset();
        broker.process.reset();
        // Removes every store folder and the PFX.
        fs::remove_all(root);
    }
    // Each test starts from the "user" stores, because some tests switch to other sets.
    void SetUp() override { UseStores("user"); }

    // The current user's stores are those of `which`; the machine has none.
    static void UseStores(const std::string& which) {
        ::setenv("VYN_CERTSTORE_USER_DIR", (root / which).c_str(), 1);
        ::setenv("VYN_CERTSTORE_MACHINE_DIR", (root / "no-machine-stores").c_str(), 1);
    }

    // The host is "localhost" to match the certificate, with a 10 s connect limit. The TLS
    // parameters come from the options, so IOHandler selects the engine.
    static TvynTCPParams Params(int port, const TvynSocketTLS_Options& options) {
        TvynTCPParams p;
        p.Host = "localhost";
        p.Port = port;
        p.ConnectTimeoutMs = 10000;
        p.TLS = options.ToParams();
        return p;
    }
    static TvynSocketTLS_Options Options() {
        TvynSocketTLS_Options o;
        o.IOHandler = iohSChannel;
        return o;
    }

    static std::string Echo(TvynTCPSocket& s, const std::string& text) { return test::EchoOver(s, text); }

    // Unlike the TCP suite's helper, a success also echoes "ping", so "connected: ping" proves
    // data flows after the handshake.
    static std::string ConnectError(const TvynTCPParams& p) {
        TvynTCPSocket s;
        try {
            s.Connect(p);
        } catch (const TvynSocketError& e) {
            return e.what();
        }
        return "connected: " + Echo(s, "ping");
    }

    // A client certificate from the "MY" store by thumbprint, or from a PFX file.
    static std::vector<std::pair<std::string, std::function<void(TvynSocketTLS_Options&)>>> CertificateSources() {
        // Both sources use the same client certificate, and the tests run once with each.
        return {{"thumbprint", [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = thumbprint; }},
                {"PFX file", [](TvynSocketTLS_Options& o) {
                     o.CertFile = pfx;
                     o.Password = "pfx-secret";
                 }}};
    }

    static Peer tls, silent, mutual, wss, wssMutual, https;
    static std::unique_ptr<test::AzureRest> azure;
    static test::Broker broker;
    static fs::path root;
    static std::string pfx, thumbprint;
};

Peer SChannel::tls, SChannel::silent, SChannel::mutual, SChannel::wss, SChannel::wssMutual, SChannel::https;
std::unique_ptr<test::AzureRest> SChannel::azure;
test::Broker SChannel::broker;
fs::path SChannel::root;
std::string SChannel::pfx, SChannel::thumbprint;

TEST_F(SChannel, CarriesTheEchoWithAlpnAndReportsTheConnection) {
    // The socket uses a session from this handler's factory. Afterwards the handler reports the
    // chosen ALPN name and the connection info.
    TvynIdSSLIOHandlerSocketSChannel handler;
    handler.TLSVersion = tls1_3;
    // "h2" is not among the names the tls peer offers, so "mqtt" is the only match.
    handler.ALPNProtocols = {"h2", "mqtt"};
    TvynTCPParams p = Params(tls.port, Options());
    p.TLS.Session = handler.SessionFactory();
    TvynTCPSocket s;
    s.Connect(p);
    EXPECT_EQ(Echo(s, "hello"), "hello");
    const std::string big(300000, 'x');  // many records each way
    EXPECT_EQ(Echo(s, big), big);
    EXPECT_EQ(s.NegotiatedALPN(), "mqtt");
    EXPECT_EQ(handler.GetALPNProtocol(), "mqtt");
    ASSERT_TRUE(handler.GetInfo().has_value());
    EXPECT_EQ(handler.GetInfo()->Protocol, tls1_3);
    EXPECT_GT(handler.GetInfo()->CiperStrength, 0);

    // A cipher list restricts the suites; a name it does not know is left out.
    TvynIdSSLIOHandlerSocketSChannel restricted;
    // Two known names and one unknown one. The connection still works, and the info reports
    // AES-256 with strength 256.
    restricted.CipherList = "CALG_AES_256:CALG_SHA_384:CALG_NO_SUCH_NAME";
    TvynTCPParams r = Params(tls.port, Options());
    r.TLS.Session = restricted.SessionFactory();
    TvynTCPSocket u;
    u.Connect(r);
    EXPECT_EQ(Echo(u, "restricted"), "restricted");
    ASSERT_TRUE(restricted.GetInfo().has_value());
    EXPECT_EQ(restricted.GetInfo()->Cipher, "CALG_AES_256");
    EXPECT_EQ(restricted.GetInfo()->CiperStrength, 256);

    // Asked for TLS 1.0, it still speaks 1.2 at least; no ALPN offered, none chosen.
    TvynSocketTLS_Options old = Options();
    old.Version = tls1_0;
    TvynTCPSocket t;
    t.Connect(Params(tls.port, old));
    EXPECT_EQ(Echo(t, "floor"), "floor");
    EXPECT_EQ(t.NegotiatedALPN(), "");
}

TEST_F(SChannel, SendsAClientCertificateFromTheStoreAFileOrTheIssuerSearch) {
    struct Case {
        const char* name;
        std::function<void(TvynSocketTLS_Options&)> set;
    };
    const Case cases[] = {
        {"thumbprint", [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = thumbprint; }},
        {"lower-case thumbprint",
         [](TvynSocketTLS_Options& o) {
             std::string hash = thumbprint;
             // Lower-casing the hash checks that matching ignores case.
             for (char& ch : hash) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             o.SChannel_Options().CertHash = hash;
         }},
        {"PFX file",
         [](TvynSocketTLS_Options& o) {
             o.CertFile = pfx;
             o.Password = "pfx-secret";
         }},
        {"issuer search in MY", [](TvynSocketTLS_Options&) {}},
    };
    for (const Case& c : cases) {
        TvynSocketTLS_Options o = Options();
        c.set(o);
        // The case name is printed on failure.
        EXPECT_EQ(ConnectError(Params(mutual.port, o)), "connected: ping") << c.name;
    }
}

TEST_F(SChannel, RefusalsSayWhatFailed) {
    struct Case {
        const char* name;
        const char* stores;
        std::function<void(TvynSocketTLS_Options&)> set;
        std::string error;  // the start of the message
    };
    const std::string prefix = "SChannel initialization error: ";
    const Case cases[] = {
        {"hash of 39", "user", [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = thumbprint.substr(1); },
         prefix + "Invalid Certificate Hash Length, must be 40."},
        {"hash of 41", "user", [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = thumbprint + "0"; },
         prefix + "Invalid Certificate Hash Length, must be 40."},
        {"hash not hex", "user",
         [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = std::string(39, '0') + "g"; },
         prefix + "Error calling method CryptStringToBinary."},
        {"unknown hash", "user",
         [](TvynSocketTLS_Options& o) { o.SChannel_Options().CertHash = std::string(40, 'A'); },
         prefix + "Certificate not found in Store MY with Hash " + std::string(40, 'A')},
        {"store missing", "user",
         [](TvynSocketTLS_Options& o) {
             o.SChannel_Options().CertHash = thumbprint;
             // UseStores points the machine stores at a folder that is never created, so opening
             // fails.
             o.SChannel_Options().CertStorePath = scspStoreLocalMachine;
         },
         prefix + "Cannot Open Certificate Store."},
        {"wrong PFX password", "user",
         [](TvynSocketTLS_Options& o) {
             o.CertFile = pfx;
             o.Password = "not-it";
         },
         prefix + "Cannot import the certificate."},
        {"no chain in MY", "empty", [](TvynSocketTLS_Options&) {}, prefix + "CertFindChainInStore returns nil"},
    };
    for (const Case& c : cases) {
        // Switches stores for each case; SetUp restores "user" only before the next test.
        UseStores(c.stores);
        TvynSocketTLS_Options o = Options();
        c.set(o);
        const std::string error = ConnectError(Params(mutual.port, o));
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        // Neither password may appear in the error text.
        EXPECT_EQ(error.find("pfx-secret"), std::string::npos);
        EXPECT_EQ(error.find("not-it"), std::string::npos);
    }
}

TEST_F(SChannel, VerifiesTheServerAgainstTheRootStore) {
    UseStores("untrusting");  // no "Root" store: the test CA is trusted nowhere
    const std::string error = ConnectError(Params(tls.port, Options()));
    // The whole status text is compared as given.
    EXPECT_TRUE(error.starts_with("SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B010A"))
        << error;
    TvynSocketTLS_Options unchecked = Options();
    unchecked.VerifyCertificate = false;
    EXPECT_EQ(ConnectError(Params(tls.port, unchecked)), "connected: ping");
}

// A server that accepts and never answers holds the handshake no longer than the connect time,
// and a Disconnect from another thread ends it at once.
TEST_F(SChannel, ASilentServerHoldsTheHandshakeNoLongerThanAllowed) {
    TvynTCPParams p = Params(silent.port, Options());
    p.ConnectTimeoutMs = 300;
    const std::string error = ConnectError(p);
    // The timeout shows up as recv getting no answer.
    EXPECT_TRUE(error.starts_with("SChannel initialization error: recv returns no answer within")) << error;

    TvynTCPSocket s;
    TvynTCPParams patient = Params(silent.port, Options());
    // 30 s means only the Disconnect can end the handshake within the 2 s checked below.
    patient.ConnectTimeoutMs = 30000;
    auto pending = std::async(std::launch::async, [&] {
        try {
            s.Connect(patient);
        } catch (const TvynSocketError& e) {
            return std::string(e.what());
        }
        return std::string("connected");
    });
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    s.Disconnect(false);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_NE(pending.get().find("failed: aborted"), std::string::npos);
}

// Used as an event log: tests Add lines, wait for one with WaitFor and print Joined on failure.
class Events : public test::EventLines {};

TEST_F(SChannel, CarriesMqttToMosquittoWithAndWithoutAClientCertificate) {
    struct Case {
        std::string name;
        int port;
        std::function<void(TvynSocketTLS_Options&)> set;
        bool login = false;  // the listener without client certificates wants device/secret
    };
    std::vector<Case> cases;
    // Certificate cases go to broker.tls; the case without a certificate goes to broker.tlsAuth
    // and logs in.
    for (const auto& [name, set] : CertificateSources()) cases.push_back({name, broker.tls, set});
    cases.push_back({"no certificate", broker.tlsAuth, [](TvynSocketTLS_Options&) {}, true});
    for (const Case& c : cases) {
        Events e;
        TvynWSClient client;
        TvynWSProtocol_MQTT_Client mqtt;
        mqtt.OnMQTTConnect = [&e](TvynWSConnection&, bool, int, const std::string& name,
                                  const TvynWSMQTTCONNACKProperties&) { e.Add("connack " + name); };
        mqtt.OnMQTTPublish = [&e](TvynWSConnection&, const std::string& topic, const std::string& text,
                                  const TvynWSMQTTPublishProperties&) { e.Add("publish " + topic + " " + text); };
        mqtt.OnException = [&e](TvynWSConnection*, const std::exception& x) { e.Add(std::string("exception ") + x.what()); };
        if (c.login) {
            mqtt.Authentication.Enabled = true;
            mqtt.Authentication.UserName = "device";
            mqtt.Authentication.Password = "secret";
        }
        client.RegisterProtocol(mqtt);
        client.SetURL("tcps://localhost:" + std::to_string(c.port) + "/mqtt");
        // IOHandler is set before c.set, so the case setters only add the certificate.
        client.TLSOptions().IOHandler = iohSChannel;
        c.set(client.TLSOptions());
        client.SetActive(true);
        // ASSERT is used because subscribing and publishing are pointless without a CONNACK.
        ASSERT_TRUE(e.WaitFor("connack Connection Accepted")) << c.name << ": " << e.Joined();
        // Each listener gets its own topic; the login case uses one under vyn/allowed/.
        const std::string topic = c.login ? "vyn/allowed/schannel" : "vyn/schannel";
        mqtt.Subscribe(topic, mtqsAtLeastOnce);
        // Waits up to 5000 ms for the QoS 1 acknowledgement. The subscription must then deliver
        // the same message back.
        EXPECT_TRUE(mqtt.PublishAndWait(topic, "over the second engine", mtqsAtLeastOnce, false, nullptr, 5000)) << c.name;
        EXPECT_TRUE(e.WaitFor("publish " + topic + " over the second engine")) << c.name << ": " << e.Joined();
        mqtt.Disconnect();
        client.SetActive(false);
    }
}

TEST_F(SChannel, CarriesASecureWebSocketWithAndWithoutAClientCertificate) {
    std::vector<std::tuple<std::string, std::function<void(TvynSocketTLS_Options&)>, int>> cases;
    // The case without a certificate goes to wss; the certificate sources go to wssMutual, which
    // checks client certificates against ca.pem.
    cases.emplace_back("no certificate", [](TvynSocketTLS_Options&) {}, wss.port);
    for (const auto& [name, set] : CertificateSources()) cases.emplace_back(name, set, wssMutual.port);
    for (const auto& [name, set, port] : cases) {
        Events e;
        TvynWSClient client;
        client.OnMessage = [&e](TvynWSConnection&, const std::string& text) { e.Add("message " + text); };
        client.SetURL("wss://localhost:" + std::to_string(port) + "/");
        client.TLSOptions().IOHandler = iohSChannel;
        set(client.TLSOptions());
        ASSERT_TRUE(client.Connect(5000)) << name;
        // Sends "secure " plus 40000 bytes. The check below looks only for the start of the echoed
        // message.
        client.WriteData("secure " + std::string(40000, 's'));
        EXPECT_TRUE(e.WaitFor("message secure ss")) << name << ": " << e.Joined();
        client.SetActive(false);
    }
    // Shows that at least one connection to wssMutual presented the test client certificate.
    EXPECT_TRUE(wssMutual.process->WaitForLog("\"client_cn\": \"test-client\"")) << wssMutual.process->Log();
}

// libcurl runs its own TLS: choosing the engine there makes it take the same stores, the
// "Root" stores for trust and the store's certificate by thumbprint.
TEST_F(SChannel, TheHttpClientTakesTheSameStores) {
    // Returns "<code> <body>" or "<code> <error>", so HTTP answers and TLS failures are compared
    // the same way.
    auto get = [](const std::string& url, const std::function<void(TvynIdHTTP&)>& set = {}) {
        TvynIdHTTP http;
        http.TLSOptions.IOHandler = iohSChannel;
        http.ConnectTimeout = 10000;
        if (set) set(http);
        try {
            return std::to_string(http.ResponseCode()) + " " + http.Get(url);
        } catch (const std::exception& e) {
            return std::to_string(http.ResponseCode()) + " " + e.what();
        }
    };
    // Azurite over HTTPS answers an unsigned listing with 403: the TLS part is what counts.
    const std::string listing = "https://127.0.0.1:" + std::to_string(azure->azurite.port) + "/devstoreaccount1?comp=list";
    EXPECT_TRUE(get(listing).starts_with("403 ")) << get(listing);
    const std::string echo = "https://localhost:" + std::to_string(https.port) + "/who";
    const std::string withCertificate =
        get(echo, [](TvynIdHTTP& http) { http.TLSOptions.SChannel_Options().CertHash = thumbprint; });
    EXPECT_TRUE(withCertificate.starts_with("200 ")) << withCertificate;
    EXPECT_NE(withCertificate.find("\"client_cn\": \"test-client\""), std::string::npos) << withCertificate;
    const std::string unknown =
        get(echo, [](TvynIdHTTP& http) { http.TLSOptions.SChannel_Options().CertHash = std::string(40, 'A'); });
    // On this path, a store lookup failure carries the "TLS: " prefix.
    EXPECT_NE(unknown.find("TLS: Certificate not found in Store MY with Hash"), std::string::npos) << unknown;

    // With no Root store the server cannot be verified: the error must mention a certificate, and
    // no 403 answer may come back.
    UseStores("untrusting");
    const std::string untrusted = get(listing);
    EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
    EXPECT_FALSE(untrusted.starts_with("403 ")) << untrusted;
}

}  // namespace
}  // namespace vyn
