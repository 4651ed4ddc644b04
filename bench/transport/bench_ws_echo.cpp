// Echo round trips and throughput of the WebSocket client against a local echo server.
// Usage: bench_ws_echo --port P [--host H] [--n ROUNDTRIPS] [--messages M]
// Prints round-trip latency (p50, p99) for 64-byte texts, and echoed throughput of 1 KiB and
// 64 KiB binary messages (M messages sent back to back, timed until the last echo).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/vynWebSocket_Client.h"

namespace {
using Clock = std::chrono::steady_clock;
}

// Latency runs first, with one text message in flight at a time, then back-to-back throughput for
// each binary size. Any wait that times out exits with status 1.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0, n = 2000, messages = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--n") == 0) n = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
    }
    if (port == 0) {
        std::fprintf(stderr, "bench_ws_echo: --port is required\n");
        return 2;
    }
    vyn::TvynWSClient client;
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0, receivedBytes = 0;
    // Callbacks for both text and binary messages land here. The lock pairs with waitFor's wait on
    // cv.
    auto arrived = [&](std::size_t bytes) {
        std::lock_guard lock(m);
        ++received;
        receivedBytes += bytes;
        cv.notify_all();
    };
    client.OnMessage = [&](vyn::TvynWSConnection&, const std::string& t) { arrived(t.size()); };
    client.OnBinary = [&](vyn::TvynWSConnection&, const vyn::TvynMemoryStream& d) { arrived(d.Size()); };
    client.SetURL("ws://" + host + ":" + std::to_string(port) + "/");
    if (!client.Connect(10000)) {
        std::fprintf(stderr, "bench_ws_echo: could not connect\n");
        return 1;
    }
    // Returns false if `count` echoes have not arrived within 60 seconds.
    auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return received >= count; });
    };

    const std::string text(64, 't');
    std::vector<double> rtt;
    rtt.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        client.WriteData(text);
        // Waits for echo i + 1, so the next send starts only after this round trip ends.
        if (!waitFor(static_cast<std::size_t>(i) + 1)) return 1;
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(rtt.begin(), rtt.end());
    // Percentiles are read by index into the sorted times; with n = 2000, p50 is element 1000 and
    // p99 is element 1980.
    std::printf("bench_ws_echo rtt_p50_s64 %.1f us\n", rtt[rtt.size() / 2]);
    std::printf("bench_ws_echo rtt_p99_s64 %.1f us\n", rtt[rtt.size() * 99 / 100]);

    for (std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
        vyn::TvynMemoryStream payload;
        payload.Write(std::string(size, 'b').data(), size);
        // Under the lock, the current count becomes the base and the byte total is reset, so this
        // round's rates exclude the echoes of earlier rounds.
        std::size_t base;
        {
            std::lock_guard lock(m);
            base = received;
            receivedBytes = 0;
        }
        const auto start = Clock::now();
        // All messages are sent before waiting. The time runs until the last echo arrives.
        for (int i = 0; i < messages; ++i) client.WriteData(payload);
        if (!waitFor(base + static_cast<std::size_t>(messages))) return 1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("bench_ws_echo echo_bin_s%zu %.1f MB/s\n", size,
                    static_cast<double>(receivedBytes) / 1e6 / seconds);
        std::printf("bench_ws_echo echo_bin_msgs_s%zu %.1f msg/s\n", size, messages / seconds);
    }
    client.SetActive(false);
    return 0;
}
