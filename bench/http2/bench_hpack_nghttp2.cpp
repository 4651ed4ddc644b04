// nghttp2's HPACK inflater and deflater over the same HPK1 corpus and passes as bench_hpack, so
// the two print comparable lines (name bench_hpack_nghttp2).
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One header block as it appears on the wire, with the name/value pairs it should decode to; the
// decode pass compares only the names.
struct Block {
    std::vector<std::uint8_t> wire;
    std::vector<std::pair<std::string, std::string>> headers;
};
// Blocks that share one HPACK dynamic table, in order; tableSize is handed to the deflater as its
// table limit.
struct Stream {
    std::uint32_t tableSize;
    std::vector<Block> blocks;
};

// Reads the corpus after the 4-byte magic, with every count and length a 4-byte host-order
// integer: the stream count, then per stream its tableSize and block count, then per block its
// header count, its length-prefixed wire bytes and that many length-prefixed name/value pairs.
std::vector<Stream> ReadCorpus(const std::vector<char>& b) {
    std::size_t pos = 4;
    auto u32 = [&] { std::uint32_t v; std::memcpy(&v, b.data() + pos, 4); pos += 4; return v; };
    auto text = [&] { const std::uint32_t n = u32(); std::string s(b.data() + pos, n); pos += n; return s; };
    std::vector<Stream> streams(u32());
    for (Stream& s : streams) {
        s.tableSize = u32();
        s.blocks.resize(u32());
        for (Block& block : s.blocks) {
            block.headers.resize(u32());
            // The wire bytes come before the pairs, even though the header count is read first.
            const std::string wire = text();
            block.wire.assign(wire.begin(), wire.end());
            for (auto& h : block.headers) { h.first = text(); h.second = text(); }
        }
    }
    return streams;
}

// Seconds elapsed since t, as a double.
double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus;
    int passes = 20;
    // Flags are read in pairs, so a trailing flag with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--corpus") corpus = argv[i + 1];
        if (std::string(argv[i]) == "--passes") passes = std::stoi(argv[i + 1]);
    }
    std::ifstream in(corpus, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Eight bytes is the least that can hold the magic and the stream count.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "HPK1", 4) != 0) {
        std::fprintf(stderr, "bench_hpack_nghttp2: cannot read --corpus\n");
        return 1;
    }
    const auto streams = ReadCorpus(bytes);
    std::size_t headers = 0, wireBytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const Stream& s : streams) {
            // A new inflater for each stream in each pass, so one stream's dynamic table never
            // carries over to the next stream or pass.
            nghttp2_hd_inflater* inflater;
            nghttp2_hd_inflate_new(&inflater);
            for (const Block& block : s.blocks) {
                const std::uint8_t* p = block.wire.data();
                std::size_t left = block.wire.size();
                std::size_t index = 0;
                for (;;) {
                    nghttp2_nv nv;
                    int flags = 0;
                    // The whole block is passed with in_final set to 1; each call returns the
                    // bytes consumed and may emit one header, so the loop runs until the FINAL
                    // flag.
                    const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, p, left, 1);
                    if (n < 0) { std::fprintf(stderr, "inflate failed\n"); return 1; }
                    p += n;
                    left -= static_cast<std::size_t>(n);
                    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                        // Checked only in the first pass, so later passes time decoding alone.
                        if (pass == 0 && (index >= block.headers.size() ||
                                          std::string(reinterpret_cast<char*>(nv.name), nv.namelen) != block.headers[index].first)) {
                            std::fprintf(stderr, "decode mismatch\n");
                            return 1;
                        }
                        ++index;
                        ++headers;
                    }
                    // The inflater must be told the block ended before it can take the next block.
                    if (flags & NGHTTP2_HD_INFLATE_FINAL) { nghttp2_hd_inflate_end_headers(inflater); break; }
                }
                // Counted in every pass, so MB/s is the total bytes decoded over the total time.
                wireBytes += block.wire.size();
            }
            nghttp2_hd_inflate_del(inflater);
        }
    }
    double t = Since(start);
    std::printf("bench_hpack_nghttp2 decode_headers_per_s %.0f headers/s\n", static_cast<double>(headers) / t);
    std::printf("bench_hpack_nghttp2 decode_MB_per_s %.2f MB/s\n", static_cast<double>(wireBytes) / t / 1e6);
    headers = 0;
    std::size_t encoded = 0;
    // One 64 KiB output buffer serves every block; a block that does not fit makes deflate return
    // an error and ends the run.
    std::vector<std::uint8_t> out(1 << 16);
    start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const Stream& s : streams) {
            nghttp2_hd_deflater* deflater;
            nghttp2_hd_deflate_new(&deflater, s.tableSize);
            for (const Block& block : s.blocks) {
                std::vector<nghttp2_nv> nva;
                for (const auto& h : block.headers) {
                    // The nv entries point into the corpus strings; the const_cast is needed only
                    // because nghttp2_nv holds non-const pointers.
                    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.first.data())),
                                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.second.data())),
                                   h.first.size(), h.second.size(), NGHTTP2_NV_FLAG_NONE});
                }
                const ssize_t n = nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nva.data(), nva.size());
                if (n < 0) { std::fprintf(stderr, "deflate failed\n"); return 1; }
                headers += nva.size();
                // Counted only in the first pass, giving the encoded size of one pass rather than
                // a rate.
                if (pass == 0) encoded += static_cast<std::size_t>(n);
            }
            nghttp2_hd_deflate_del(deflater);
        }
    }
    t = Since(start);
    std::printf("bench_hpack_nghttp2 encode_headers_per_s %.0f headers/s\n", static_cast<double>(headers) / t);
    std::printf("bench_hpack_nghttp2 encode_bytes_per_pass %zu bytes\n", encoded);
    return 0;
}
