// The workloads of bench_mqtt_pub (raw TCP, MQTT 3.1.1) for the peer libraries we compare with.
// Each peer program connects its own way, wires its callbacks to a PeerState, and hands the
// workload its subscribe and publish calls.
// Options: --port P [--host H] [--mode pub|sub] [--qos 0|1] [--n N] [--size S] [--window W]
//          [--topic T] [--ready-file PATH] [--timeout S]
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace peerbench {

using Clock = std::chrono::steady_clock;

struct PeerOptions {
    std::string host = "127.0.0.1", mode = "pub", topic = "bench/t", ready;
    int port = 0, qos = 0, n = 100000, size = 64, window = 1000, timeout = 60;

    // Returns false (after a message) when the command line is unusable.
    bool Parse(int argc, char** argv) {
        std::map<std::string, std::string> a;
        for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
        auto text = [&](const char* k, std::string& v) { if (a.count(k)) v = a[k]; };
        auto number = [&](const char* k, int& v) { if (a.count(k)) v = std::stoi(a[k]); };
        text("--host", host), text("--mode", mode), text("--topic", topic), text("--ready-file", ready);
        number("--port", port), number("--qos", qos), number("--n", n), number("--size", size);
        number("--window", window), number("--timeout", timeout);
        if (port > 0 && n >= 2) return true;
        std::fprintf(stderr, "%s: --port is required and --n must be at least 2\n", argv[0]);
        return false;
    }
};

// What the peer's callbacks report, from the peer's own thread.
struct PeerState {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false, subscribed = false;
    std::size_t done = 0;  // publishes written (QoS 0) or acknowledged (QoS 1), or messages received
    Clock::time_point first, last;

    void Set(bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }
    void Done() {
        std::lock_guard lock(mutex);
        ++done;
        changed.notify_all();
    }
    void Arrived() {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (done++ == 0) first = now;
        last = now;
        changed.notify_all();
    }
    template <class Pred>
    bool Wait(Pred pred, Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, pred);
    }
};

// Runs the workload once connected and prints the figure; returns the exit status.
inline int RunWorkload(const PeerOptions& o, PeerState& s, const char* label,
                       const std::function<void()>& subscribe,
                       const std::function<void(const std::string&)>& publish) {
    const auto deadline = Clock::now() + std::chrono::seconds(o.timeout);
    const std::size_t total = static_cast<std::size_t>(o.n);
    double seconds = 0;
    if (o.mode == "sub") {
        subscribe();
        if (!s.Wait([&] { return s.subscribed; }, deadline)) return 1;
        if (!o.ready.empty()) std::ofstream(o.ready) << "ready\n";
        if (!s.Wait([&] { return s.done >= total; }, deadline)) return 1;
        seconds = std::chrono::duration<double>(s.last - s.first).count() * o.n / (o.n - 1);
    } else {
        const std::string payload(static_cast<std::size_t>(o.size), 'p');
        const auto window = static_cast<std::size_t>(o.window);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < total; ++i) {
            if (o.qos == 1 && !s.Wait([&] { return i - s.done < window; }, deadline)) return 1;
            publish(payload);
        }
        if (!s.Wait([&] { return s.done >= total; }, deadline)) return 1;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("bench_mqtt_pub %s_qos%d_s%d_%s %.0f msg/s\n", o.mode.c_str(), o.qos, o.size, label,
                o.n / seconds);
    return 0;
}

}  // namespace peerbench
