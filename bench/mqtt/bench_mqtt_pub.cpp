// MQTT client throughput against a broker: QoS 0 and QoS 1 publishing (at most --window QoS 1
// publishes awaiting PUBACK), or receiving (--mode sub, counted in OnMQTTPublish).
// With --backlog above 0, publishes are queued for the reading thread, which writes them in
// batches (at most that many waiting); with 0, each publish writes to the socket itself.
// Usage: bench_mqtt_pub --port P [--host H] [--mode pub|sub] [--qos 0|1] [--n N] [--size S]
//        [--window W] [--backlog B] [--mqtt 311|5] [--topic T] [--label L] [--ready-file PATH] [--timeout S]
//        [--scheme tcp|ws] [--delivery nosync|async]
// Prints "bench_mqtt_pub <pub|sub>_qos<Q>_s<S>_<label>[_v5] <value> msg/s".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"
#include "platform/vynPlatform_Thread.h"
#include "transport/vynWebSocket_Client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1", mode = "pub", topic = "bench/t", label = "vyn", readyFile;
    std::string scheme = "tcp", delivery = "nosync";
    int port = 0, qos = 0, n = 100000, size = 64, window = 1000, backlog = 10000, mqtt = 311, timeout = 60;
};

bool Parse(int argc, char** argv, Options& o) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    auto text = [&](const char* name, std::string& to) {
        if (auto it = args.find(name); it != args.end()) to = it->second;
    };
    auto number = [&](const char* name, int& to) {
        if (auto it = args.find(name); it != args.end()) to = std::stoi(it->second);
    };
    text("--host", o.host), text("--mode", o.mode), text("--topic", o.topic), text("--label", o.label);
    text("--ready-file", o.readyFile), text("--scheme", o.scheme), text("--delivery", o.delivery);
    number("--port", o.port), number("--qos", o.qos), number("--n", o.n), number("--size", o.size);
    number("--window", o.window), number("--backlog", o.backlog), number("--mqtt", o.mqtt), number("--timeout", o.timeout);
    return o.port > 0 && (o.mode == "pub" || o.mode == "sub") && (o.qos == 0 || o.qos == 1) && o.n > 1 &&
           (o.scheme == "tcp" || o.scheme == "ws") && (o.delivery == "nosync" || o.delivery == "async");
}

// Counts events and lets the main thread wait for a count; in async delivery the main thread
// runs the queued events while it waits.
class Progress {
public:
    explicit Progress(bool pump) : FPump(pump) {}
    void Add(std::size_t& counter) {
        std::lock_guard lock(FMutex);
        ++counter;
        FChanged.notify_all();
    }
    bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            if (FPump) {
                {
                    std::lock_guard lock(FMutex);
                    if (done()) return true;
                }
                vyn::CheckSynchronize(1);
            } else {
                std::unique_lock lock(FMutex);
                if (FChanged.wait_until(lock, deadline, done)) return true;
            }
        }
        return false;
    }
    // Counts a received message; wakes the waiter once `expected` have arrived.
    void Arrival(std::size_t expected) {
        const auto now = Clock::now();
        std::lock_guard lock(FMutex);
        if (Arrived++ == 0) FirstArrival = now;
        LastArrival = now;
        if (Arrived == expected) FChanged.notify_all();
    }
    std::mutex FMutex;
    std::size_t Connacks = 0, Subacks = 0, Acks = 0, Arrived = 0;
    Clock::time_point FirstArrival, LastArrival;

private:
    bool FPump;
    std::condition_variable FChanged;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "bench_mqtt_pub: bad or missing options (see the usage at the top of the source)\n");
        return 2;
    }
    const bool async = o.delivery == "async";
    Progress p(async);
    vyn::TvynWSClient client;
    vyn::TvynWSProtocol_MQTT_Client mqtt;
    client.SetNotifyEvents(async ? vyn::neAsynchronous : vyn::neNoSync);
    if (o.backlog > 0) client.QueueOptions.Binary.Level = vyn::qmLevel1;
    mqtt.MQTTVersion = o.mqtt == 5 ? vyn::mqtt5 : vyn::mqtt311;
    mqtt.OnMQTTConnect = [&](vyn::TvynWSConnection&, bool, int, const std::string&,
                             const vyn::TvynWSMQTTCONNACKProperties&) { p.Add(p.Connacks); };
    mqtt.OnMQTTSubscribe = [&](vyn::TvynWSConnection&, std::uint16_t, const vyn::TvynWSSUBACKS&,
                               const vyn::TvynWSMQTTSUBACKProperties&) { p.Add(p.Subacks); };
    mqtt.OnMQTTPubAck = [&](vyn::TvynWSConnection&, std::uint16_t, int, const std::string&,
                            const vyn::TvynWSMQTTReadProperties&) { p.Add(p.Acks); };
    mqtt.OnMQTTPublish = [&](vyn::TvynWSConnection&, const std::string&, const std::string&,
                             const vyn::TvynWSMQTTPublishProperties&) { p.Arrival(static_cast<std::size_t>(o.n)); };
    client.RegisterProtocol(mqtt);
    client.SetURL(o.scheme + "://" + o.host + ":" + std::to_string(o.port) + "/mqtt");
    const auto deadline = Clock::now() + std::chrono::seconds(o.timeout);
    client.SetActive(true);
    if (!p.WaitUntil([&] { return p.Connacks > 0; }, deadline)) {
        std::fprintf(stderr, "bench_mqtt_pub: no CONNACK from %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }

    const auto qos = o.qos == 1 ? vyn::mtqsAtLeastOnce : vyn::mtqsAtMostOnce;
    double seconds = 0;
    if (o.mode == "sub") {
        mqtt.Subscribe(o.topic, qos);
        if (!p.WaitUntil([&] { return p.Subacks > 0; }, deadline)) return 1;
        if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";
        if (!p.WaitUntil([&] { return p.Arrived >= static_cast<std::size_t>(o.n); }, deadline)) {
            std::fprintf(stderr, "bench_mqtt_pub: %zu of %d messages arrived\n", p.Arrived, o.n);
            return 1;
        }
        seconds = std::chrono::duration<double>(p.LastArrival - p.FirstArrival).count();
        seconds *= static_cast<double>(o.n) / (o.n - 1);  // (n - 1) intervals
    } else {
        const std::string payload(static_cast<std::size_t>(o.size), 'p');
        const auto connection = client.Connection();
        // Waits (polling: the queue raises no event) until at most `most` publishes are unwritten.
        auto unwrittenAtMost = [&](std::size_t most) {
            while (connection->QueuedWrites() > most && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        };
        const auto start = Clock::now();
        for (int i = 0; i < o.n; ++i) {
            if (o.backlog > 0) unwrittenAtMost(static_cast<std::size_t>(o.backlog));
            if (o.qos == 1) {
                const std::size_t sent = static_cast<std::size_t>(i);
                if (!p.WaitUntil([&] { return sent - p.Acks < static_cast<std::size_t>(o.window); },
                                 deadline))
                    return 1;
            }
            mqtt.Publish(o.topic, payload, qos);
        }
        unwrittenAtMost(0);  // QoS 0 ends when the last PUBLISH is written, QoS 1 at the last PUBACK
        if (o.qos == 1 && !p.WaitUntil([&] { return p.Acks >= static_cast<std::size_t>(o.n); }, deadline)) {
            std::fprintf(stderr, "bench_mqtt_pub: %zu of %d PUBACKs arrived\n", p.Acks, o.n);
            return 1;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("bench_mqtt_pub %s_qos%d_s%d_%s%s %.0f msg/s\n", o.mode.c_str(), o.qos, o.size,
                o.label.c_str(), o.mqtt == 5 ? "_v5" : "", o.n / seconds);
    mqtt.Disconnect();
    client.SetActive(false);
    return 0;
}
