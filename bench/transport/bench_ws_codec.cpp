// WebSocket frame codec in memory, through the connection's public paths (no sockets).
// Usage: bench_ws_codec [--size S] [--n FRAMES] [--op all|encode|decode_bin|decode_text|utf8]
// Without --size: 64, 1024 and 65536. Prints "bench_ws_codec <metric> <MB/s> MB/s".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/vynPlatform_MemorySocket.h"
#include "transport/vynWebSocket_Classes_Indy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWorkingSet = 8u << 20;  // about 8 MiB of distinct payloads

// Megabytes (10^6 bytes) per second since `start`; for example, 64,000,000 bytes in 0.5 s gives
// 128.0.
double MBps(std::size_t bytes, Clock::time_point start) {
    const std::chrono::duration<double> s = Clock::now() - start;
    return static_cast<double>(bytes) / 1e6 / s.count();
}

void Print(const std::string& metric, double value) {
    std::printf("bench_ws_codec %s %.1f MB/s\n", metric.c_str(), value);
}

// Builds max(4, kWorkingSet / size) strings of random bytes, so frames cycle through about 8 MiB
// of distinct memory. At 64 bytes that is 131072 payloads, and at 65536 it is 128. The floor of 4
// still leaves a pool when a payload is larger than the working set.
std::vector<std::string> BinaryPayloads(std::size_t size, std::mt19937_64& rng) {
    std::vector<std::string> out(std::max<std::size_t>(4, kWorkingSet / size));
    for (auto& p : out) {
        p.resize(size);
        for (auto& c : p) c = static_cast<char>(rng());
    }
    return out;
}

// JSON-like telemetry, valid UTF-8, about one character in sixteen "é" or "€".
std::vector<std::string> TextPayloads(std::size_t size, std::mt19937_64& rng) {
    static const char* kWords[] = {
        "{\"device\":", "\"temp\":", "21.5,", "\"hum\":", "48,", "\"ok\"}", " ", "\"id\":"};
    std::vector<std::string> out(std::max<std::size_t>(4, kWorkingSet / size));
    for (auto& p : out) {
        // The loop stops only after reaching `size`, so a payload usually overshoots by part of a
        // word and is trimmed below.
        while (p.size() < size) {
            if (rng() % 16 == 0) {
                p += (rng() & 1) ? "\xC3\xA9" : "\xE2\x82\xAC";
            } else {
                p += kWords[rng() % 8];
            }
        }
        // Cut back to `size` bytes without splitting a character.
        while (p.size() > size) p.pop_back();
        while (!p.empty() && (static_cast<unsigned char>(p.back()) & 0xC0) == 0x80) p.pop_back();
        // Once trailing continuation bytes are gone, a lead byte (0xC0 or above) at the end would
        // begin a character with no continuation. Dropping it leaves only whole characters.
        if (!p.empty() && static_cast<unsigned char>(p.back()) >= 0xC0) p.pop_back();
        // Pads with spaces so every payload is exactly `size` bytes. The decode and utf8 rates
        // count n * size bytes and rely on this.
        p.resize(size, ' ');
    }
    return out;
}

// Shared by encode and decode: RFC 6455 framing with masking turned on, over an in-memory socket,
// enabled before use.
std::shared_ptr<vyn::TvynWSConnection> Connection(const std::shared_ptr<vyn::TvynMemorySocket>& socket) {
    auto c = std::make_shared<vyn::TvynWSConnection>();
    c->AttachSocket(socket);
    c->Transport = vyn::trpRFC6455;
    c->Masked = true;
    c->SetEnabled(true);
    return c;
}

void Encode(std::size_t size, std::size_t n, const std::vector<std::string>& payloads) {
    auto socket = std::make_shared<vyn::TvynMemorySocket>();
    socket->KeepWritten = false;
    auto conn = Connection(socket);
    // Payloads go into streams before the clock starts, so the timed loop holds only WriteData
    // calls.
    std::vector<vyn::TvynMemoryStream> streams(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        streams[i].Write(payloads[i].data(), payloads[i].size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) conn->WriteData(streams[i % streams.size()]);
    // The rate counts payload bytes only, not frame header bytes.
    Print("encode_masked_bin_s" + std::to_string(size), MBps(n * size, start));
}

void Decode(const char* name, std::size_t size, std::size_t n, const std::vector<std::string>& payloads,
            bool text) {
    std::vector<std::uint8_t> frames;
    // 10 bytes is the largest header written below: one opcode byte, the 127 marker and eight
    // length bytes.
    frames.reserve(n * (size + 10));
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& p = payloads[i % payloads.size()];
        // First header byte: FIN set, with the text or binary opcode. No mask bit is set in the
        // length byte.
        frames.push_back(text ? 0x81 : 0x82);
        // Length encoding: below 126 the length fits in the second byte. Up to 65535 it is 126
        // followed by 16 big-endian bits; 1024 gives 126, 0x04, 0x00. Larger sizes use 127
        // followed by 64 big-endian bits.
        if (size < 126) {
            frames.push_back(static_cast<std::uint8_t>(size));
        } else if (size <= 0xFFFF) {
            frames.insert(frames.end(),
                          {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        } else {
            frames.push_back(127);
            for (int s = 56; s >= 0; s -= 8)
                frames.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> s));
        }
        frames.insert(frames.end(), p.begin(), p.end());
    }
    auto socket = std::make_shared<vyn::TvynMemorySocket>();
    auto conn = Connection(socket);
    // Only the text run turns on validation, so decode_text includes the UTF-8 check in its time.
    conn->ValidateUTF8 = text;
    std::size_t delivered = 0;
    conn->OnMessage = [&](vyn::TvynWSConnection&, const std::string& t) { delivered += t.size(); };
    conn->OnBinary = [&](vyn::TvynWSConnection&, vyn::TvynMemoryStream& d) { delivered += d.Size(); };
    // All frames are queued before timing, so one ReadData call decodes the whole buffer.
    socket->Push(frames);
    const auto start = Clock::now();
    conn->ReadData();
    const double rate = MBps(delivered, start);
    // Checked after the clock stops. A short or lost delivery exits with status 1 and prints no
    // rate.
    if (delivered != n * size) {
        std::fprintf(stderr, "decode delivered %zu of %zu bytes\n", delivered, n * size);
        std::exit(1);
    }
    Print(std::string(name) + "_s" + std::to_string(size), rate);
}

void Utf8(std::size_t size, std::size_t n, const std::vector<std::string>& payloads) {
    std::size_t valid = 0;
    const auto start = Clock::now();
    // The bool result counts valid messages. Every text payload is valid by construction, so
    // anything but n exits.
    for (std::size_t i = 0; i < n; ++i) valid += vyn::detail::ValidUtf8Message(payloads[i % payloads.size()]);
    const double rate = MBps(n * size, start);
    if (valid != n) std::exit(1);
    Print("utf8_validate_s" + std::to_string(size), rate);
}

// Plain copy of the same bytes, as a baseline; it runs only with --op all.
void Memcpy(std::size_t size, std::size_t n, const std::vector<std::string>& payloads) {
    std::vector<char> target(size);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& p = payloads[i % payloads.size()];
        std::memcpy(target.data(), p.data(), size);
        // The empty asm takes the target as input and clobbers memory, so each copy counts as used
        // and is kept.
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    Print("memcpy_s" + std::to_string(size), MBps(n * size, start));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {64, 1024, 65536};
    std::size_t n = 0;
    std::string op = "all";
    // Arguments are read in pairs, and an unpaired last argument is ignored. --size replaces the
    // three defaults with a single size.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0) sizes = {static_cast<std::size_t>(std::atol(argv[i + 1]))};
        if (std::strcmp(argv[i], "--n") == 0) n = static_cast<std::size_t>(std::atol(argv[i + 1]));
        if (std::strcmp(argv[i], "--op") == 0) op = argv[i + 1];
    }
    // Fixed seed, so runs repeat. The generator is shared across sizes, so payloads for a later
    // size depend on the draws made before it.
    std::mt19937_64 rng(42);
    for (std::size_t size : sizes) {
        // By default about 64 MiB per operation: 64 → 1048576 frames, 1024 → 65536, and 65536 →
        // 1024. The floor of 1000 applies to sizes above 65536.
        const std::size_t frames = n ? n : std::max<std::size_t>(1000, (64u << 20) / size);
        const auto binary = BinaryPayloads(size, rng);
        const auto text = TextPayloads(size, rng);
        if (op == "all" || op == "encode") Encode(size, frames, binary);
        if (op == "all" || op == "decode_bin") Decode("decode_bin", size, frames, binary, false);
        if (op == "all" || op == "decode_text") Decode("decode_text", size, frames, text, true);
        if (op == "all" || op == "utf8") Utf8(size, frames, text);
        if (op == "all") Memcpy(size, frames, binary);
    }
    return 0;
}
