// bench_mqtt_pub's workloads run by libmosquitto. Its network thread (mosquitto_loop_start)
// plays our reading thread. Options as in peer_workload.h.
#include <mosquitto.h>

#include "peer_workload.h"

using namespace peerbench;

int main(int argc, char** argv) {
    PeerOptions o;
    if (!o.Parse(argc, argv)) return 2;
    mosquitto_lib_init();
    PeerState s;
    // A null client id with a clean session; PeerState is the user data passed to every callback
    // below.
    mosquitto* m = mosquitto_new(nullptr, true, &s);
    // 0 removes libmosquitto's own in-flight cap.
    mosquitto_max_inflight_messages_set(m, 0);  // the workload's window is the only limit
    mosquitto_connect_callback_set(m, [](mosquitto*, void* u, int) {
        auto* st = static_cast<PeerState*>(u);
        st->Set(st->connected);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* u, int, int, const int*) {
        auto* st = static_cast<PeerState*>(u);
        st->Set(st->subscribed);
    });
    // For QoS 0 this runs once the message is sent, and for QoS 1 once its PUBACK arrives.
    mosquitto_publish_callback_set(m, [](mosquitto*, void* u, int) { static_cast<PeerState*>(u)->Done(); });
    mosquitto_message_callback_set(
        m, [](mosquitto*, void* u, const mosquitto_message*) { static_cast<PeerState*>(u)->Arrived(); });
    // Connects first, then starts the network thread that delivers the CONNACK callback.
    if (mosquitto_connect(m, o.host.c_str(), o.port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS ||
        !s.Wait([&] { return s.connected; }, Clock::now() + std::chrono::seconds(o.timeout))) {
        std::fprintf(stderr, "%s: no CONNACK from %s:%d\n", argv[0], o.host.c_str(), o.port);
        return 1;
    }
    const int status = RunWorkload(
        o, s, "libmosquitto", [&] { mosquitto_subscribe(m, nullptr, o.topic.c_str(), o.qos); },
        [&](const std::string& payload) {
            mosquitto_publish(m, nullptr, o.topic.c_str(), o.size, payload.data(), o.qos, false);
        });
    mosquitto_disconnect(m);
    // With force false, waits for the network thread to finish after the disconnect.
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return status;
}
