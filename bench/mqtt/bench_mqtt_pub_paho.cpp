// bench_mqtt_pub's workloads run by paho.mqtt.c's asynchronous client, whose send and receive
// threads play our reading thread. Options as in peer_workload.h.
#include <MQTTAsync.h>

#include "peer_workload.h"

using namespace peerbench;

namespace {

// Counts the arrival, then frees the message and topic that paho handed over; returning 1 marks
// the message as handled.
int OnMessage(void* u, char* topic, int, MQTTAsync_message* message) {
    static_cast<PeerState*>(u)->Arrived();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    PeerOptions o;
    if (!o.Parse(argc, argv)) return 2;
    PeerState s;
    MQTTAsync client;
    const std::string uri = "tcp://" + o.host + ":" + std::to_string(o.port);
    // A fixed client id with no persistence, so nothing is stored between runs.
    if (MQTTAsync_create(&client, uri.c_str(), "bench-paho", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
        return 1;
    // s becomes the context of the callbacks; connection-lost and delivery-complete callbacks are
    // not set.
    MQTTAsync_setCallbacks(client, &s, nullptr, OnMessage, nullptr);

    MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
    connect.cleansession = 1;
    connect.context = &s;
    // A captureless lambda, so it converts to the plain function pointer paho needs; the state
    // arrives as u from connect.context.
    connect.onSuccess = [](void* u, MQTTAsync_successData*) {
        auto* st = static_cast<PeerState*>(u);
        st->Set(st->connected);
    };
    if (MQTTAsync_connect(client, &connect) != MQTTASYNC_SUCCESS ||
        !s.Wait([&] { return s.connected; }, Clock::now() + std::chrono::seconds(o.timeout))) {
        std::fprintf(stderr, "%s: no CONNACK from %s\n", argv[0], uri.c_str());
        return 1;
    }
    // QoS 0: called once written; QoS 1: once acknowledged.
    MQTTAsync_responseOptions sent = MQTTAsync_responseOptions_initializer;
    // One response option set is shared by every publish; its onSuccess counts completions in s.
    sent.context = &s;
    sent.onSuccess = [](void* u, MQTTAsync_successData*) { static_cast<PeerState*>(u)->Done(); };
    MQTTAsync_responseOptions subscribed = MQTTAsync_responseOptions_initializer;
    subscribed.context = &s;
    subscribed.onSuccess = [](void* u, MQTTAsync_successData*) {
        auto* st = static_cast<PeerState*>(u);
        st->Set(st->subscribed);
    };
    const int status = RunWorkload(
        o, s, "paho", [&] { MQTTAsync_subscribe(client, o.topic.c_str(), o.qos, &subscribed); },
        [&](const std::string& payload) {
            MQTTAsync_message m = MQTTAsync_message_initializer;
            // The const_cast is needed only because the message struct holds a non-const pointer.
            m.payload = const_cast<char*>(payload.data());
            m.payloadlen = o.size;
            m.qos = o.qos;
            MQTTAsync_sendMessage(client, o.topic.c_str(), &m, &sent);
        });
    MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client, &disconnect);
    // Destroyed only after the disconnect request has been issued.
    MQTTAsync_destroy(&client);
    return status;
}
