// HPACK decode and encode throughput over a corpus of a connection's header blocks (see the
// benchmark contract): each pass replays every stream with a fresh decoder and encoder; the
// first pass is verified header by header.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <string>
#include <vector>

#include "http2/vynHTTP2_HPACK.h"

namespace {

using Fields = std::vector<vyn::TvynHTTP2_TableEntry>;

// One header block as sent on the wire, together with the headers it must decode to.
struct Block {
    std::vector<std::uint8_t> wire;
    Fields headers;
};

struct Stream {
    std::size_t tableSize = 4096;
    std::vector<Block> blocks;
};

class CorpusReader {
public:
    explicit CorpusReader(std::vector<char> bytes) : FBytes(std::move(bytes)) {}

    // The corpus layout is "HPK1", then a u32 stream count; for each stream a u32 table size and a
    // u32 block count; for each block a u32 header count, a u32 wire length with the wire bytes,
    // and then each header's name and value, each with a u32 length prefix.
    std::vector<Stream> Streams() {
        if (Take(4) != "HPK1") throw std::runtime_error("not an HPK1 corpus");
        // Counts from the file size the vectors before their bytes are checked; a short file stops
        // at the throw in Take.
        std::vector<Stream> streams(U32());
        for (Stream& stream : streams) {
            stream.tableSize = U32();
            stream.blocks.resize(U32());
            for (Block& block : stream.blocks) {
                block.headers.resize(U32());
                const std::string wire = Take(U32());
                block.wire.assign(wire.begin(), wire.end());
                for (auto& header : block.headers) {
                    header.Name = Take(U32());
                    header.Value = Take(U32());
                }
            }
        }
        return streams;
    }

private:
    std::string Take(std::size_t n) {
        // The check is written as n > size - pos, which cannot overflow because FPos never passes
        // the end. With 10 bytes and FPos 8, Take(4) throws since 4 > 2.
        if (n > FBytes.size() - FPos) throw std::runtime_error("corpus truncated");
        std::string out(FBytes.data() + FPos, n);
        FPos += n;
        return out;
    }
    std::uint32_t U32() {
        const std::string b = Take(4);
        std::uint32_t v;
        std::memcpy(&v, b.data(), 4);  // little-endian hosts only, as the format
        return v;
    }

    std::vector<char> FBytes;
    std::size_t FPos = 0;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Returns false when the first pass finds a mismatch.
bool Decode(const std::vector<Stream>& streams, int passes) {
    std::size_t headers = 0, bytes = 0;
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const Stream& stream : streams) {
            // A fresh decoder is made per stream on every pass, because the dynamic table carries
            // over from block to block within a stream, so blocks must be decoded in order from an
            // empty table.
            vyn::TvynHTTP2_HPACK decoder;
            // The limit never drops below 4096: a stream table size of 256 gives 4096, while 8192
            // stays 8192.
            decoder.DynamicTableSizeLimit = std::max<std::size_t>(stream.tableSize, 4096);
            for (const Block& block : stream.blocks) {
                const Fields fields = decoder.DecodeFields(block.wire);
                // Only the first pass is compared; a mismatch returns before anything is printed,
                // and later passes are only timed.
                if (pass == 0 && fields != block.headers) return false;
                // Both totals add up over all passes, so the printed figures are totals per second
                // of elapsed time.
                headers += fields.size();
                bytes += block.wire.size();
            }
        }
    }
    const double s = Seconds(start);
    std::printf("bench_hpack decode_headers_per_s %.0f headers/s\n", static_cast<double>(headers) / s);
    std::printf("bench_hpack decode_MB_per_s %.2f MB/s\n", static_cast<double>(bytes) / s / 1e6);
    return true;
}

bool Encode(const std::vector<Stream>& streams, int passes) {
    std::size_t headers = 0, bytes = 0;
    // The same 64 KiB buffer is written from offset 0 for every block; writing fewer fields than
    // the block holds counts as a failure.
    std::vector<std::uint8_t> buffer(1 << 16);
    const auto start = Clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const Stream& stream : streams) {
            vyn::TvynHTTP2_HPACK encoder;
            // A separate verifier decodes each encoded block in order, so its dynamic table stays
            // in step with the encoder's over the stream.
            vyn::TvynHTTP2_HPACK verifier;
            encoder.SetDynamicTableSize(stream.tableSize);
            verifier.DynamicTableSizeLimit = std::max<std::size_t>(stream.tableSize, 4096);
            for (const Block& block : stream.blocks) {
                const vyn::TvynHTTP2_EncodeResult result = encoder.Encode(buffer, 0, block.headers);
                if (result.FieldsWritten != block.headers.size()) return false;
                // Only the first BytesUsed bytes of the buffer form this block's encoding.
                if (pass == 0 && verifier.DecodeFields({buffer.data(), result.BytesUsed}) != block.headers) return false;
                headers += result.FieldsWritten;
                // Bytes are counted on pass 0 only, so the printed figure is the encoded size of
                // one pass, not a rate.
                if (pass == 0) bytes += result.BytesUsed;
            }
        }
    }
    const double s = Seconds(start);
    std::printf("bench_hpack encode_headers_per_s %.0f headers/s\n", static_cast<double>(headers) / s);
    std::printf("bench_hpack encode_bytes_per_pass %zu bytes\n", bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus, op = "all";
    int passes = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--corpus") corpus = argv[i + 1];
        else if (key == "--passes") passes = std::stoi(argv[i + 1]);
        else if (key == "--op") op = argv[i + 1];
    }
    try {
        std::ifstream in(corpus, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open --corpus " + corpus);
        // The whole corpus file is read into memory before parsing.
        const auto streams = CorpusReader({std::istreambuf_iterator<char>(in), {}}).Streams();
        // With "all", decode runs before encode; any other --op value runs neither and the program
        // exits 0.
        if ((op == "all" || op == "decode") && !Decode(streams, passes)) throw std::runtime_error("decode mismatch");
        if ((op == "all" || op == "encode") && !Encode(streams, passes)) throw std::runtime_error("encode mismatch");
    } catch (const std::exception& e) {
        // Open, parse and mismatch failures all end here with exit status 1.
        std::fprintf(stderr, "bench_hpack: %s\n", e.what());
        return 1;
    }
    return 0;
}
