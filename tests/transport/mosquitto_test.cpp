// The client against mosquitto: MQTT over a WebSocket with the subprotocol "mqtt", and raw
// MQTT over TLS with a client certificate. The packets are built and read with our codec.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"
#include "peers.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

class Mosquitto : public ::testing::Test {
protected:
    // Starts one broker for the suite. Its three listener ports are copied out before the process
    // handle is moved into broker.
    static void SetUpTestSuite() {
        auto b = test::StartMosquitto();
        plain = b.plain;
        tls = b.tls;
        ws = b.ws;
        broker = std::move(b.process);
    }
    static void TearDownTestSuite() { broker.reset(); }

    // Connects, sends CONNECT and returns the CONNACK's reason name.
    static std::string ConnackOver(TvynWSClient& client, TwsMQTTVersion version) {
        std::mutex m;
        std::condition_variable cv;
        std::string reason;
        // Both callbacks share this codec: DoConnect builds CONNECT with its version and client
        // id, and ReadTCP parses the replies.
        TvynWSMQTTMessage codec;
        codec.MQTTVersion = version;
        codec.SetClientId("vyn-e2e");
        // Each binary chunk is copied into a fresh stream rewound to 0. The loop reads packets
        // while bytes remain and ReadTCP succeeds, so one chunk can yield several packets.
        client.OnBinary = [&](TvynWSConnection&, const TvynMemoryStream& data) {
            TvynMemoryStream in;
            in.Write(data.Bytes());
            in.SetPosition(0);
            // reason is set under the same mutex the waiting thread holds, so the wait predicate
            // sees it.
            std::lock_guard lock(m);
            while (in.Position() < in.Size() && codec.ReadTCP(in)) {
                if (codec.FixedHeader.ControlPacket == mtcpCONNACK) reason = codec.CONNACK.ReasonName;
            }
            cv.notify_all();
        };
        // CONNECT goes out only once the connection is up.
        client.OnConnect = [&](TvynWSConnection&) {
            TvynMemoryStream packet;
            packet.Write(codec.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 30));
            client.WriteData(packet);
        };
        client.SetActive(true);
        std::unique_lock lock(m);
        // Waits up to 10 s. On a timeout, reason stays empty and the empty string is returned.
        cv.wait_for(lock, 10s, [&] { return !reason.empty(); });
        const std::string result = reason;
        // Unlocks before SetActive(false) so that a callback still arriving can take m.
        lock.unlock();
        client.SetActive(false);
        return result;
    }

    static int plain, tls, ws;
    static std::unique_ptr<test::PeerProcess> broker;
};
int Mosquitto::plain, Mosquitto::tls, Mosquitto::ws;
std::unique_ptr<test::PeerProcess> Mosquitto::broker;

TEST_F(Mosquitto, MqttOverWebSocketWithTheMqttSubprotocol) {
    // Runs once per protocol version, and each version expects a different CONNACK reason name.
    for (TwsMQTTVersion version : {mqtt311, mqtt5}) {
        TvynWSClient client;
        client.SetURL("ws://127.0.0.1:" + std::to_string(ws) + "/mqtt");
        // Registering "mqtt" makes the client ask for that subprotocol; the check after the
        // CONNACK confirms the connection took it.
        TvynWSProtocol mqtt("mqtt");
        client.RegisterProtocol(mqtt);
        std::mutex m;
        std::condition_variable cv;
        std::string reason;
        TvynWSMQTTMessage codec;
        codec.MQTTVersion = version;
        mqtt.OnConnect = [&](TvynWSConnection&) {
            TvynMemoryStream packet;
            packet.Write(codec.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 30));
            client.WriteData(packet);
        };
        mqtt.OnBinary = [&](TvynWSConnection&, const TvynMemoryStream& data) {
            TvynMemoryStream in;
            in.Write(data.Bytes());
            in.SetPosition(0);
            std::lock_guard lock(m);
            // Unlike ConnackOver, each binary chunk is read as a single packet with Read.
            codec.Read(in);
            if (codec.FixedHeader.ControlPacket == mtcpCONNACK) reason = codec.CONNACK.ReasonName;
            cv.notify_all();
        };
        client.SetActive(true);
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, 10s, [&] { return !reason.empty(); });
            EXPECT_EQ(reason, version == mqtt5 ? "Success" : "Connection Accepted") << broker->Log();
        }
        // "gone" stands in when the connection has already ended, which makes the check fail.
        EXPECT_EQ(client.Connection() ? client.Connection()->Protocol : "gone", "mqtt");
        client.SetActive(false);
    }
}

TEST_F(Mosquitto, RawMqttOverTlsWithAClientCertificate) {
    TvynWSClient client;
    // The host is "localhost" so that the name matches the server certificate; tcps carries MQTT
    // directly over TLS, with no WebSocket.
    client.SetURL("tcps://localhost:" + std::to_string(tls));
    client.TLSOptions().RootCertFile = test::Certs() + "/ca.pem";
    client.TLSOptions().CertFile = test::Certs() + "/client.pem";
    client.TLSOptions().KeyFile = test::Certs() + "/client.key";
    EXPECT_EQ(ConnackOver(client, mqtt5), "Success") << broker->Log();

    // Without a certificate the broker ends the session right after the handshake.
    TvynWSClient noCertificate;
    noCertificate.SetURL("tcps://localhost:" + std::to_string(tls));
    noCertificate.TLSOptions().RootCertFile = test::Certs() + "/ca.pem";
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    // Either a disconnect or an exception counts as the broker ending the session.
    auto end = [&] {
        std::lock_guard lock(m);
        ended = true;
        cv.notify_all();
    };
    noCertificate.OnDisconnect = [&](TvynWSConnection&, int) { end(); };
    noCertificate.OnException = [&](TvynWSConnection*, const std::exception&) { end(); };
    noCertificate.SetActive(true);
    TvynMemoryStream packet;
    TvynWSMQTTMessage codec;
    packet.Write(codec.DoConnect(false, "", "", false, "", "", mtqsAtMostOnce, false, true, 30));
    // CONNECT is written straight after SetActive. The test waits only for the end of the session,
    // never for a CONNACK.
    noCertificate.WriteData(packet);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ended; }));
}

TEST_F(Mosquitto, RawMqttOverPlainTcp) {
    TvynWSClient client;
    client.SetURL("tcp://127.0.0.1:" + std::to_string(plain));
    EXPECT_EQ(ConnackOver(client, mqtt311), "Connection Accepted");
}

}  // namespace
}  // namespace vyn
