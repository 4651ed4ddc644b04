// permessage-deflate through the extension objects, beside raw zlib doing the same work (one
// raw deflate and one raw inflate stream, sync flush per message, reset per message without
// context takeover) as the limit.
// Usage: bench_zlib [--size S] [--level L] [--passes P] [--mode all|ctx|noctx]
// Without --size: 1024 and 65536. The extension compresses at level 1 (its fixed level); raw
// zlib at --level (1). Prints "bench_zlib <metric> <value> <unit>": deflate_l<L>_<mode>_s<S> and
// inflate_<mode>_s<S> in MB/s of uncompressed bytes, ratio_l<L>_<mode>_s<S>, and the same with
// a "zlib_" prefix for raw zlib.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/vynWebSocket_Extensions.h"

namespace {

using Clock = std::chrono::steady_clock;

// JSON telemetry records concatenated to the message size.
std::vector<std::string> Messages(std::size_t size, std::size_t count) {
    // Fixed seed, so the message set repeats across runs and between the two compressors.
    std::mt19937 rng(42);
    std::vector<std::string> out(count);
    static const char* kStatus[] = {"ok", "warn", "fault", "idle"};
    for (std::size_t i = 0, seq = 0; i < count; ++i) {
        std::string& m = out[i];
        while (m.size() < size) {
            // snprintf cuts any record longer than the buffer.
            char record[320];
            std::snprintf(record, sizeof record,
                          R"({"device":"sensor-%03u","ts":"2026-12-13T04:%02u:%02u.%03uZ","seq":%zu,)"
                          R"("temperature":%.2f,"humidity":%.1f,"status":"%s",)"
                          R"("location":{"lat":%.5f,"lon":%.5f},"tags":["floor-%u","zone-%c"]})",
                          static_cast<unsigned>(rng() % 500), static_cast<unsigned>(rng() % 60),
                          static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 1000), seq++,
                          15 + (rng() % 2000) / 100.0, 30 + (rng() % 600) / 10.0, kStatus[rng() % 4],
                          48 + (rng() % 100000) / 1e5, 2 + (rng() % 100000) / 1e5, static_cast<unsigned>(rng() % 9),
                          static_cast<char>('A' + rng() % 6));
            m += record;
        }
        // Trims the last record mid-way so every message is exactly `size` bytes.
        m.resize(size);
    }
    return out;
}

double MBps(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void Print(const std::string& metric, double value, const char* unit) {
    std::printf("bench_zlib %s %.3f %s\n", metric.c_str(), value, unit);
}

// Configures one side through the negotiation header. The noctx string turns off context takeover
// in both directions, so each message compresses on its own.
std::unique_ptr<vyn::TvynWSExtensions> Side(vyn::TwsApplicationMode mode, bool context) {
    auto e = std::make_unique<vyn::TvynWSExtensions>();
    e->PerMessage_Deflate.Enabled = true;
    e->SetMode(mode);
    e->DecodeExtensions(context ? "permessage-deflate"
                                : "permessage-deflate; client_no_context_takeover; server_no_context_takeover");
    return e;
}

struct Result {
    Clock::duration deflate{}, inflate{};
    std::size_t in = 0, out = 0;
};

// Fresh sender and receiver objects for each pass start with empty compression state. All messages
// are deflated under one clock, then all are inflated under another.
Result ThroughExtensions(const std::vector<std::string>& messages, bool context, int passes) {
    Result r;
    for (int p = 0; p < passes; ++p) {
        auto sender = Side(vyn::appClient, context), receiver = Side(vyn::appServer, context);
        std::vector<vyn::TvynMemoryStream> wire(messages.size());
        auto start = Clock::now();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            wire[i].Write(messages[i].data(), messages[i].size());
            sender->Deflate(wire[i]);
        }
        r.deflate += Clock::now() - start;
        start = Clock::now();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Summed before Inflate replaces the stream contents, so `out` holds compressed bytes.
            r.out += wire[i].Size();
            // Before each message the receiver sees a first header byte with FIN, RSV1 and binary
            // opcode, the marking of a compressed message under permessage-deflate.
            receiver->DecodeHeader(0xC2);
            receiver->Inflate(wire[i]);
            // Only the first pass checks that the inflated size matches the original, and it
            // aborts otherwise.
            if (p == 0 && wire[i].Size() != messages[i].size()) std::abort();  // verified once
        }
        r.inflate += Clock::now() - start;
        // `in` grows each pass, matching the time summed over passes.
        for (const auto& m : messages) r.in += m.size();
    }
    return r;
}

Result ThroughZlib(const std::vector<std::string>& messages, bool context, int passes, int level) {
    Result r;
    // All messages are the same size, so one buffer sized from the first message, with 64 bytes to
    // spare, serves every inflate.
    std::vector<unsigned char> inflated(messages.empty() ? 0 : messages[0].size() + 64);
    for (int p = 0; p < passes; ++p) {
        z_stream d{}, i{};
        // Negative window bits select raw deflate, without a zlib header or checksum, as
        // permessage-deflate carries it.
        deflateInit2(&d, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        inflateInit2(&i, -15);
        std::vector<std::vector<unsigned char>> wire(messages.size());
        auto start = Clock::now();
        for (std::size_t k = 0; k < messages.size(); ++k) {
            if (!context) deflateReset(&d);
            auto& out = wire[k];
            // deflateBound plus slack leaves room for one deflate call to emit the whole message
            // and its flush.
            out.resize(deflateBound(&d, messages[k].size()) + 16);
            d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(messages[k].data()));
            d.avail_in = static_cast<uInt>(messages[k].size());
            d.next_out = out.data();
            d.avail_out = static_cast<uInt>(out.size());
            deflate(&d, Z_SYNC_FLUSH);
            // A sync flush ends with the four tail bytes in kTail. They are cut here, and the
            // inflate loop appends them back before inflating.
            out.resize(out.size() - d.avail_out - 4);  // the sync flush tail
        }
        r.deflate += Clock::now() - start;
        start = Clock::now();
        static const unsigned char kTail[4] = {0, 0, 0xFF, 0xFF};
        for (auto& w : wire) {
            r.out += w.size();
            if (!context) inflateReset(&i);
            w.insert(w.end(), kTail, kTail + 4);
            i.next_in = w.data();
            i.avail_in = static_cast<uInt>(w.size());
            i.next_out = inflated.data();
            i.avail_out = static_cast<uInt>(inflated.size());
            inflate(&i, Z_SYNC_FLUSH);
        }
        r.inflate += Clock::now() - start;
        for (const auto& m : messages) r.in += m.size();
        deflateEnd(&d);
        inflateEnd(&i);
    }
    return r;
}

// Prints three lines. The ratio is compressed over uncompressed bytes; for example, 1,024,000 in
// and 250,000 out gives 0.250.
void Report(const std::string& prefix, const Result& r, int level, const std::string& mode, std::size_t size) {
    const std::string s = "_s" + std::to_string(size);
    Print(prefix + "deflate_l" + std::to_string(level) + "_" + mode + s, MBps(r.in, r.deflate), "MB/s");
    Print(prefix + "inflate_" + mode + s, MBps(r.in, r.inflate), "MB/s");
    Print(prefix + "ratio_l" + std::to_string(level) + "_" + mode + s,
          static_cast<double>(r.out) / static_cast<double>(r.in), "ratio");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1024, 65536};
    int level = 1, passes = 3;
    std::string modes = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--size") sizes = {static_cast<std::size_t>(std::stoul(value))};
        else if (name == "--level") level = std::stoi(value);
        else if (name == "--passes") passes = std::stoi(value);
        else if (name == "--mode") modes = value;
    }
    for (std::size_t size : sizes) {
        // max(16, 8 MiB / size) messages: 8192 at 1024 bytes, and 128 at 65536.
        const auto messages = Messages(size, std::max<std::size_t>(16, (8u << 20) / size));
        for (const bool context : {true, false}) {
            const std::string mode = context ? "ctx" : "noctx";
            if (modes != "all" && modes != mode) continue;
            // The extension is reported at level 1 whatever --level says.
            Report("", ThroughExtensions(messages, context, passes), 1, mode, size);
            Report("zlib_", ThroughZlib(messages, context, passes, level), level, mode, size);
        }
    }
    return 0;
}
