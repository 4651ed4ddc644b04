// Delivery through faults: a QoS 1 and a QoS 2 stream of numbered binary messages from one
// persistent MQTT 5 session, while the link is cut and mosquitto (persistence on) is restarted
// between and during bursts. The client's own watchdog reconnects. mosquitto_sub, an independent
// client with a persistent session of its own, records what arrives: nothing may be lost, and
// no QoS 2 message of ours may be published twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "event_lines.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"
#include "peers.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

constexpr int kFaults = 20;          // link cuts and broker restarts, taken in turn
constexpr int kPerFault = 100;       // messages per stream published around each fault
constexpr int kCount = kFaults * kPerFault;  // per stream
constexpr int kReceiveMaximum = 20;  // the broker's window, so most messages wait in our queue

// mosquitto with persistence on, restarted on the same port with its saved state.
class PersistentBroker {
public:
    PersistentBroker() : FPort(test::FreePort()), FDir(test::TempDir("campaign")) {
        std::ofstream(FDir + "/mosquitto.conf")
            << "user root\nlistener " << FPort << " 127.0.0.1\nallow_anonymous true\n"
            << "listener " << (FWsPort = test::FreePort()) << " 127.0.0.1\nprotocol websockets\nallow_anonymous true\n"
            << "persistence true\npersistence_location " << FDir << "/\n"
            << "log_dest file " << FDir << "/broker.log\nlog_type all\n"
            << "max_inflight_messages " << kReceiveMaximum << "\nmax_queued_messages 100000\n";
        Start();
    }
    void Restart() {
        FProcess.reset();  // SIGTERM: mosquitto saves its sessions and messages on the way out
        Start();
    }
    int Port(const std::string& scheme) const { return scheme == "ws" ? FWsPort : FPort; }
    // Every packet the broker sent or received, across its restarts.
    std::string Log() const {
        std::ifstream in(FDir + "/broker.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    void Start() {
        FProcess = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{"mosquitto", "-c", FDir + "/mosquitto.conf"});
        if (!test::WaitForPort(FPort) || !test::WaitForPort(FWsPort))
            throw std::runtime_error("mosquitto did not start: " + Log());
    }
    int FPort, FWsPort = 0;
    std::string FDir;
    std::unique_ptr<test::PeerProcess> FProcess;
};

// Message `seq` of stream 1 (QoS 1) or 2 (QoS 2) goes to a topic of its own, so that the
// broker's log names it.
std::string Topic(int stream, int seq) { return "vyn/campaign/q" + std::to_string(stream) + "/" + std::to_string(seq); }

// Its payload: the stream, the number and bytes that change with both (NUL, bytes above 0x7F,
// CR and LF included), so a message altered on its way does not pass.
std::string Payload(int stream, int seq) {
    std::string p = {static_cast<char>(stream), static_cast<char>(seq >> 8), static_cast<char>(seq)};
    for (int k = 0; k < 24; ++k) p += static_cast<char>((seq * 31 + k * 97 + stream) & 0xFF);
    return p;
}

std::string Hex(std::string_view bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) std::snprintf(two, sizeof two, "%02x", c), out += two;
    return out;
}

// What mosquitto_sub wrote ("topic hex-payload" per message), counted per stream.
struct Arrivals {
    std::map<int, int> times[3];  // per stream: message number -> arrivals
    int corrupt = 0;
    bool ended = false;

    explicit Arrivals(const std::string& log) {
        std::istringstream in(log);
        std::string topic, hex;
        while (in >> topic >> hex) {
            if (topic == "vyn/campaign/end") ended = true;
            int stream = 0, seq = -1;
            if (std::sscanf(topic.c_str(), "vyn/campaign/q%d/%d", &stream, &seq) != 2) continue;
            if (stream < 1 || stream > 2 || seq < 0 || seq >= kCount || hex != Hex(Payload(stream, seq))) {
                ++corrupt;
                continue;
            }
            ++times[stream][seq];
        }
    }
    int Distinct(int stream) const { return static_cast<int>(times[stream].size()); }
    int Total(int stream) const {
        int n = 0;
        for (const auto& [seq, count] : times[stream]) n += count;
        return n;
    }
    std::set<int> Repeated(int stream) const {
        std::set<int> out;
        for (const auto& [seq, count] : times[stream])
            if (count > 1) out.insert(seq);
        return out;
    }
};

// From the broker's log: the QoS 2 messages (by number) sent again as PUBLISH after the PUBREL
// that released them, which MQTT forbids (once PUBREL is sent, PUBREL is what is sent again).
// `publish` and `release` start the log lines of one direction of one client, as in
// "<publish>d1, q2, r0, m7, 'vyn/campaign/q2/123', ..." and "<release>7)".
std::set<int> PublishedAfterRelease(const std::string& log, const std::string& publish, const std::string& release) {
    std::map<int, int> carried;  // packet identifier -> message number
    std::set<int> released, again;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int id = 0, seq = 0;
        if (const auto at = line.find(publish); at != std::string::npos) {
            if (std::sscanf(line.c_str() + at + publish.size(), "d%*d, q2, r%*d, m%d, 'vyn/campaign/q2/%d", &id, &seq) != 2)
                continue;
            if (released.count(seq)) again.insert(seq);
            carried[id] = seq;
        } else if (const auto rel = line.find(release); rel != std::string::npos) {
            if (std::sscanf(line.c_str() + rel + release.size(), "%d", &id) != 1) continue;
            if (const auto it = carried.find(id); it != carried.end()) released.insert(it->second);
        }
    }
    return again;
}

// The events in order with repeats folded ("ack 0 x17").
std::string Summary(test::EventLines& events) {
    std::string out, last;
    int repeats = 0;
    auto flush = [&] {
        if (repeats) out += "[" + last + (repeats > 1 ? " x" + std::to_string(repeats) : "") + "] ";
    };
    for (const auto& line : events.Lines()) {
        if (line == last) {
            ++repeats;
            continue;
        }
        flush();
        last = line, repeats = 1;
    }
    flush();
    return out;
}

class FaultCampaign : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultCampaign, NothingLostNothingDuplicatedAtQoS2) {
    const std::string scheme = GetParam();
    PersistentBroker broker;
    // The receiver talks to the broker directly; only our client's link goes through the proxy.
    test::PeerProcess receiver({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port("tcp")), "-V",
                                "311", "-c", "-i", "vyn-campaign-receiver", "-q", "2", "-t",
                                "vyn/campaign/#", "-F", "%t %x"});
    test::CutProxy proxy(broker.Port(scheme));

    test::EventLines events;
    TvynWSClient client;
    TvynWSProtocol_MQTT_Client mqtt;
    mqtt.MQTTVersion = mqtt5;
    mqtt.ConnectProperties.Enabled = true;
    mqtt.ConnectProperties.SetSessionExpiryInterval(3600);
    mqtt.OnMQTTBeforeConnect = [&](TvynWSConnection&, bool& clean, std::string& id) {
        clean = false;
        id = "vyn-campaign-" + scheme;
    };
    mqtt.OnMQTTConnect = [&](TvynWSConnection&, bool session, int, const std::string&,
                             const TvynWSMQTTCONNACKProperties&) { events.Add(session ? "connack resumed" : "connack"); };
    mqtt.OnMQTTPubAck = [&](TvynWSConnection&, std::uint16_t, int code, const std::string&,
                            const TvynWSMQTTReadProperties&) { events.Add("ack " + std::to_string(code)); };
    mqtt.OnMQTTPubComp = mqtt.OnMQTTPubAck;
    mqtt.OnConnect = [&](TvynWSConnection&) { events.Add("link up"); };
    mqtt.OnDisconnect = [&](TvynWSConnection&, int) { events.Add("link down"); };
    client.RegisterProtocol(mqtt);
    client.WatchDog.Enabled = true;
    client.WatchDog.Interval = 1;
    client.SetURL(scheme + "://127.0.0.1:" + std::to_string(proxy.Port()) + "/mqtt");
    client.SetActive(true);
    ASSERT_TRUE(events.WaitFor("connack")) << events.Joined();

    // The receiver is subscribed once a probe reaches it.
    bool subscribed = false;
    for (int probe = 0; probe < 50 && !subscribed; ++probe) {
        mqtt.Publish("vyn/campaign/probe", "probe", mtqsAtMostOnce);
        subscribed = receiver.WaitForLog("vyn/campaign/probe", 200ms);
    }
    ASSERT_TRUE(subscribed) << receiver.Log();

    int next = 0;  // the next sequence number of both streams
    auto publish = [&](int n) {
        for (const int end = next + n; next < end; ++next) {
            mqtt.Publish(Topic(1, next), Payload(1, next), mtqsAtLeastOnce);
            mqtt.Publish(Topic(2, next), Payload(2, next), mtqsExactlyOnce);
        }
    };
    std::random_device seedSource;
    const unsigned seed = seedSource();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int fault = 0; fault < kFaults; ++fault) {
        const int connacks = events.Count("connack");
        publish(kPerFault / 2);
        // The fault lands while the window is full and messages wait behind it.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        if (fault % 2 == 0)
            proxy.Cut();
        else
            broker.Restart();
        // Half of the next messages go out before the client has seen the link go, or while it
        // is down: the session must keep them all.
        publish(kPerFault / 2);
        ASSERT_TRUE(events.WaitFor("connack", connacks + 1, 20s)) << "fault " << fault << ": " << Summary(events);
    }
    ASSERT_TRUE(events.WaitFor("ack 0", 2 * kCount, 60s)) << events.Count("ack 0") << " acknowledged, "
                                                              << mqtt.PendingPublishes().size() << " pending; "
                                                              << Summary(events);
    EXPECT_TRUE(mqtt.PendingPublishes().empty());

    // The broker has every message now; one more sent after them marks the end of the stream.
    mqtt.Publish("vyn/campaign/end", "end", mtqsExactlyOnce);
    const bool ended = receiver.WaitForLog([](const std::string& log) { return Arrivals(log).ended; }, 60s);
    const Arrivals got(receiver.Log());
    EXPECT_TRUE(ended) << "the receiver got no end mark; its log ends: "
                       << receiver.Log().substr(std::max<std::size_t>(receiver.Log().size(), 400) - 400);
    EXPECT_EQ(got.corrupt, 0);
    EXPECT_EQ(got.Distinct(1), kCount) << "QoS 1 messages lost";
    EXPECT_EQ(got.Distinct(2), kCount) << "QoS 2 messages lost";
    EXPECT_GE(events.Count("connack resumed"), kFaults);
    // Exactly once at QoS 2, as the broker's log shows it: no message of ours went out again
    // after its PUBREL. mosquitto 2.0.11 itself sends PUBLISH again after PUBREL when it is
    // restarted between its PUBREL and the receiver's PUBCOMP, and the receiver, which has
    // delivered the message already, takes it as new: the receiver's repeats must all be such.
    const std::string log = broker.Log();
    const std::string ours = "vyn-campaign-" + scheme;
    const auto ourRepeats = PublishedAfterRelease(log, "Received PUBLISH from " + ours + " (",
                                                  "Received PUBREL from " + ours + " (Mid: ");
    const auto brokerRepeats = PublishedAfterRelease(log, "Sending PUBLISH to vyn-campaign-receiver (",
                                                     "Sending PUBREL to vyn-campaign-receiver (m");
    EXPECT_TRUE(ourRepeats.empty()) << ourRepeats.size() << " QoS 2 messages published again after PUBREL";
    const auto repeated = got.Repeated(2);
    EXPECT_TRUE(std::includes(brokerRepeats.begin(), brokerRepeats.end(), repeated.begin(), repeated.end()))
        << repeated.size() << " QoS 2 messages arrived twice, " << brokerRepeats.size()
        << " of them sent again by the broker after PUBREL";
    std::printf("campaign %s: %d faults, %d links; QoS 1: %d of %d arrived, %d repeats; QoS 2: %d of %d arrived, "
                "%d repeats, all after the broker's restarts sent them again after PUBREL (%zu)\n",
                scheme.c_str(), kFaults, proxy.Links(), got.Distinct(1), kCount, got.Total(1) - got.Distinct(1),
                got.Distinct(2), kCount, got.Total(2) - got.Distinct(2), brokerRepeats.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, FaultCampaign, ::testing::Values("tcp", "ws"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vyn
