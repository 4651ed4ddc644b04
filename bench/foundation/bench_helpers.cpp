// Throughput of the encoding helpers and the cost of the lock and queue primitives.
// Usage: bench_helpers [--seconds S]   (S per figure, default 0.5)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/vynBase_Helpers.h"
#include "foundation/vynWebSocket_Classes_Queues.h"
#include "platform/vynPlatform_Base64.h"

namespace {

double gSeconds = 0.5;
std::atomic<std::size_t> gSink{0};  // keeps the results alive

// Runs `op` repeatedly for about gSeconds; returns calls per second.
double Rate(const std::function<void()>& op) {
    using Clock = std::chrono::steady_clock;
    // Calls run in batches of 64, so the clock is read once per 64 calls, and at least 64 calls
    // run even when gSeconds is zero or negative.
    std::size_t calls = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 64; ++i) op();
        calls += 64;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < gSeconds);
    // The rate is total calls over measured time: for example 6400 calls in 0.5 s gives 12800
    // calls per second.
    return static_cast<double>(calls) / elapsed.count();
}

void Print(const char* metric, double value, const char* unit) {
    std::printf("bench_helpers %s %.1f %s\n", metric, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are read in flag/value pairs; an unknown flag is skipped with its value, and a
    // lone trailing argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
    }
    vyn::TBytes block(1024);
    // The cast keeps the low 8 bits of i * 131 + 7, so the 1024 bytes vary across the block rather
    // than repeating a single value.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::string encoded = vyn::Base64Encode(block);
    // Calls per second times the 1024 input bytes per call, over 1e6, gives MB/s of raw input:
    // 500000 calls/s makes 512 MB/s. The decode figure below also counts the 1024 raw bytes, not
    // the longer encoded text.
    Print("base64_encode_s1024", Rate([&] { gSink += vyn::Base64Encode(block).size(); }) * 1024 / 1e6,
          "MB/s");
    Print("base64_decode_s1024", Rate([&] { gSink += vyn::Base64Decode(encoded).size(); }) * 1024 / 1e6,
          "MB/s");

    const std::string text(1024, 'a');
    const std::string mixed = "caf\xC3\xA9 / \xE2\x82\xAC path segment ";
    Print("percent_units_s1024", Rate([&] { gSink += vyn::PercentEncodeUnits(text).size(); }) * 1024 / 1e6,
          "MB/s");
    // Here each call is credited with mixed.size() input bytes instead of 1024.
    Print("percent_units_mixed",
          Rate([&] { gSink += vyn::PercentEncodeUnits(mixed).size(); }) * mixed.size() / 1e6, "MB/s");

    const vyn::TBytes key(32, 0x5A);
    const std::string toSign = "devices/myhub.azure-devices.net%2Fdevices%2Fdevice1\n1735689600";
    Print("hmac_sha256_openssl", Rate([&] { gSink += vyn::HmacSha256Text(toSign, key, true).size(); }),
          "op/s");
    // The second HMAC figure differs from the first only in this switch; it is turned back off
    // right after the measurement.
    vyn::SetOpenSslDigestsDisabled(true);
    Print("hmac_sha256_builtin", Rate([&] { gSink += vyn::HmacSha256Text(toSign, key, true).size(); }),
          "op/s");
    vyn::SetOpenSslDigestsDisabled(false);

    vyn::TvynCriticalSection cs;
    Print("critical_section_pair", Rate([&] {
              cs.Acquire();
              cs.Release();
          }),
          "op/s");

    vyn::TvynFIFOQueue fifo;
    fifo.OwnObjects = true;
    fifo.MaxItems = 256;
    std::size_t n = 0;
    // Each call allocates a new item with a distinct ID ("0", "1", …); nothing here deletes items,
    // so their lifetime rests on the queue with OwnObjects set and MaxItems at 256.
    Print("fifo_add_evict", Rate([&] {
              auto* item = new vyn::TvynQueueItemBase;
              item->ID = std::to_string(n++);
              fifo.AddItem(item);
          }),
          "op/s");
    // Exit status 1 means no measured operation produced any output.
    return gSink == 0 ? 1 : 0;
}
