// MQTT codec in memory: PUBLISH encoding, and decoding a stream of PUBLISH packets through the
// raw TCP re-framing (ReadTCP, reads of 16 KiB) and the WebSocket path (Read), beside a
// memcpy of the same bytes as the limit.
// Usage: bench_mqtt_codec [--seconds S] [--mqtt 311|5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

namespace {

// Minimum time each Rate call measures, set by --seconds.
double gSeconds = 0.5;

// Runs `op` (which handles `units` packets per call) for about gSeconds; returns packets/s.
double Rate(std::size_t units, const std::function<void()>& op) {
    using Clock = std::chrono::steady_clock;
    std::size_t calls = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    // A do-while, so op runs at least once even when gSeconds is 0; with 1000 units, 300 calls in
    // 0.6 s give 500000 packets/s.
    do {
        op();
        ++calls;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < gSeconds);
    return static_cast<double>(calls * units) / elapsed.count();
}

void Print(const std::string& metric, double value, const char* unit) {
    std::printf("bench_mqtt_codec %s %.1f %s\n", metric.c_str(), value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    vyn::TwsMQTTVersion version = vyn::mqtt311;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--mqtt") == 0)
            version = std::strcmp(argv[i + 1], "5") == 0 ? vyn::mqtt5 : vyn::mqtt311;
    }
    const std::string suffix = version == vyn::mqtt5 ? "_v5" : "";
    std::size_t sink = 0;
    for (std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
        const std::string tag = "_s" + std::to_string(size) + suffix;
        const std::string payload(size, 'p');
        vyn::TvynWSMQTTMessage message;
        message.MQTTVersion = version;
        constexpr std::size_t kBatch = 1000;
        // Adding each packet's size to sink keeps the result in use; the exit status depends on
        // sink.
        const double encode = Rate(kBatch, [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                sink += message
                            .DoPublish(static_cast<std::uint16_t>(i + 1), "devices/d1/messages/events/",
                                       payload, vyn::mtqsAtLeastOnce, false, false)
                            .size();
            }
        });
        // Built once outside the timing and taken as the size of every packet, to turn pkt/s into
        // MB/s.
        const std::size_t packetSize =
            message.DoPublish(1, "devices/d1/messages/events/", payload, vyn::mtqsAtLeastOnce, false, false)
                .size();
        Print("encode_publish" + tag, encode, "pkt/s");
        Print("encode_publish_MBps" + tag, encode * packetSize / 1e6, "MB/s");

        // A stream of packets, cut into 16 KiB reads as a socket would deliver them.
        vyn::TBytes stream;
        for (std::size_t i = 0; i < kBatch; ++i) {
            const vyn::TBytes p =
                message.DoPublish(static_cast<std::uint16_t>(i + 1), "devices/d1/messages/events/", payload,
                                  vyn::mtqsAtLeastOnce, false, false);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        // One reader is reused for every chunk, so a packet cut at a chunk edge has to be finished
        // by the reader itself and not by the fresh stream.
        vyn::TvynWSMQTTMessage reader;
        reader.MQTTVersion = version;
        const double reframe = Rate(kBatch, [&] {
            // With 4096-byte payloads, 1000 packets make about 4.1 MB, or roughly 250 reads of 16
            // KiB.
            for (std::size_t at = 0; at < stream.size(); at += 16384) {
                vyn::TvynMemoryStream read;
                read.Write(stream.data() + at, std::min<std::size_t>(16384, stream.size() - at));
                read.SetPosition(0);
                // The loop leaves a chunk at its end or when ReadTCP returns false.
                while (read.Position() < read.Size() && reader.ReadTCP(read))
                    sink += reader.PUBLISH.Text.size();
            }
        });
        Print("decode_reframe" + tag, reframe, "pkt/s");
        Print("decode_reframe_MBps" + tag, reframe * packetSize / 1e6, "MB/s");

        // The whole stream is written once and rewound at the start of each run; each Read takes
        // one packet.
        vyn::TvynMemoryStream whole;
        whole.Write(stream);
        const double read = Rate(kBatch, [&] {
            whole.SetPosition(0);
            while (whole.Position() < whole.Size()) {
                reader.Read(whole);
                sink += reader.PUBLISH.Text.size();
            }
        });
        Print("decode_read" + tag, read, "pkt/s");

        // The copy is the limit for moving the same bytes; reading one byte of it into sink keeps
        // the copy from being dropped.
        vyn::TBytes copy(stream.size());
        const double limit = Rate(kBatch, [&] {
            std::memcpy(copy.data(), stream.data(), stream.size());
            sink += copy[sink % copy.size()];
        });
        Print("memcpy_MBps" + tag, limit * packetSize / 1e6, "MB/s");
    }
    // Exits with failure if sink stayed 0, so the measured work always has a use.
    return sink == 0 ? 1 : 0;
}
