// Records an IoT client's events as lines, for the e2e tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "iot/vynIoT.h"

namespace vyn::test {

using namespace std::chrono_literals;

// Records the client's events as lines; declared before the client, so that it outlives the
// client's threads.
class Recorder {
public:
    void Attach(TvynIoTMQTT_Client& c) {
        c.SetNotifyEvents(neNoSync);
        c.OnConnect = [this](TvynWSConnection&) { Add("connect"); };
        c.OnDisconnect = [this](TvynWSConnection&, int) { Add("disconnect"); };
        c.OnError = [this](TvynWSConnection&, const std::string& e) { Add("error " + e); };
        c.OnException = [this](TvynWSConnection*, const std::exception& e) { Add(std::string("exception ") + e.what()); };
        c.OnMQTTConnect = [this](TvynWSConnection&, bool, int, const std::string& name,
                                 const TvynWSMQTTCONNACKProperties&) { Add("connack " + name); };
        c.OnMQTTSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSSUBACKS& codes,
                                   const TvynWSMQTTSUBACKProperties&) { Add("suback " + codes.Item(0).ReasonName); };
        c.OnMQTTPublish = [this](TvynWSConnection&, const std::string& topic, const std::string& text,
                                 const TvynWSMQTTPublishProperties&) { Add("publish " + topic + " " + text); };
        c.OnMQTTPubAck = [this](TvynWSConnection&, std::uint16_t, int, const std::string&,
                                const TvynWSMQTTReadProperties&) { Add("puback"); };
    }
    void Add(const std::string& line) {
        std::lock_guard lock(FMutex);
        FLines.push_back(line);
        FChanged.notify_all();
    }
    // Waits until `n` lines start with `prefix`.
    bool WaitFor(const std::string& prefix, int n = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] {
            return std::count_if(FLines.begin(), FLines.end(),
                                 [&](const auto& l) { return l.rfind(prefix, 0) == 0; }) >= n;
        });
    }
    std::string Joined() {
        std::lock_guard lock(FMutex);
        std::string out;
        for (const auto& l : FLines) out += "[" + l + "] ";
        return out;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
};

}  // namespace vyn::test
