// Records an IoT client's events as lines, for the e2e tests.
#pragma once

#include <chrono>
#include <string>

#include "event_lines.h"
#include "iot/vynIoT.h"

namespace vyn::test {

using namespace std::chrono_literals;

// Records the client's events as lines; declared before the client, so that it outlives the
// client's threads.
class Recorder : public EventLines {
public:
    // Hooks only connection, error, exception, CONNACK, SUBACK, PUBLISH and PUBACK events; each
    // becomes one line starting with a fixed word, so tests can wait for and compare lines.
    // neNoSync is set before the handlers are assigned.
    void Attach(TvynIoTMQTT_Client& c) {
        c.SetNotifyEvents(neNoSync);
        c.OnConnect = [this](TvynWSConnection&) { Add("connect"); };
        c.OnDisconnect = [this](TvynWSConnection&, int) { Add("disconnect"); };
        c.OnError = [this](TvynWSConnection&, const std::string& e) { Add("error " + e); };
        c.OnException = [this](TvynWSConnection*, const std::exception& e) {
            Add(std::string("exception ") + e.what());
        };
        c.OnMQTTConnect = [this](TvynWSConnection&, bool, int, const std::string& name,
                                 const TvynWSMQTTCONNACKProperties&) { Add("connack " + name); };
        c.OnMQTTSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSSUBACKS& codes,
                                   const TvynWSMQTTSUBACKProperties&) {
            // Only the first reason code of a SUBACK is recorded, giving one line per
            // acknowledgement however many topics it covers.
            Add("suback " + codes.Item(0).ReasonName);
        };
        c.OnMQTTPublish = [this](TvynWSConnection&, const std::string& topic, const std::string& text,
                                 const TvynWSMQTTPublishProperties&) {
            Add("publish " + topic + " " + text);
        };
        c.OnMQTTPubAck = [this](TvynWSConnection&, std::uint16_t, int, const std::string&,
                                const TvynWSMQTTReadProperties&) { Add("puback"); };
    }
};

}  // namespace vyn::test
