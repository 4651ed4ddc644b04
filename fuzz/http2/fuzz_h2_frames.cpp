// The HTTP/2 frame engine reading outside bytes, as a client (answers on streams 1, 3 and 5 it
// asked for) or as a server: none may crash, hang or grow without bound. The owner's usual
// moves run inside the handlers (freeing a finished stream, taking a POST body into a
// stream), a stream error lets reading go on as the owner would after RST_STREAM, and every
// WINDOW_UPDATE the engine writes carries a valid increment.
// Input: one control byte (bit 0: server role; bits 1-2: how DATA reaches the owner; bits 3-5:
// the piece size input arrives in), then the frames, without the connection preface.
#include <cstddef>
#include <cstdint>
#include <span>

#include "../fuzz_check.h"
#include "http2/vynHTTP2_Frame.h"

using vyn::fuzz::Check;

namespace {

constexpr std::size_t kPieceSizes[] = {1, 2, 7, 9, 10, 64, 4096, 1 << 20};

void CheckWrites(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = (std::size_t{bytes[at]} << 16) | (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
        Check(at + 9 + length <= bytes.size());
        if (bytes[at + 3] == vyn::h2ftWINDOW_UPDATE) {
            Check(length == 4);
            const std::uint32_t increment = (std::uint32_t{bytes[at + 9]} << 24) | (std::uint32_t{bytes[at + 10]} << 16) |
                                            (std::uint32_t{bytes[at + 11]} << 8) | bytes[at + 12];
            Check(increment >= 1 && increment <= 0x7fffffff);
        }
        at += 9 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const bool server = (control & 1) != 0;
    vyn::TvynHTTP2_Frame engine(server ? vyn::h2frServerRead : vyn::h2frClientRead);
    engine.FragmentedData = static_cast<vyn::Th2FragmentedData>(((control >> 1) & 3) % 3);
    engine.MaxBufferedData = 1 << 16;
    engine.MaxStreamRecords = 64;
    engine.HPACK().MaxHeaderListSize = 1 << 16;
    vyn::TvynMemoryStream post;
    engine.OnWriteBytes = [](vyn::TvynHTTP2_Frame&, std::span<const std::uint8_t> bytes) { CheckWrites(bytes); };
    engine.OnReadStreamResponse = [](vyn::TvynHTTP2_Frame& e, vyn::TvynHTTP2_StreamResponse& stream) {
        e.DeleteStreamRequest(stream.StreamIdentifier);
    };
    engine.OnReadCreatePostStream = [&](vyn::TvynHTTP2_Frame&, const std::vector<std::string>&, vyn::TvynMemoryStream*& s) {
        post.Clear();
        s = &post;
    };
    engine.OnReadDonePostStream = [](vyn::TvynHTTP2_Frame& e, const std::vector<std::string>&, vyn::TvynMemoryStream*) {
        e.DeleteStreamRequest(e.StreamIdentifier);
    };
    if (!server) {
        vyn::TvynHTTP2_Frame_Headers request(vyn::h2frClientWrite, nullptr, nullptr);
        request.Headers = {":method=GET"};
        for (const std::uint32_t stream : {1u, 3u, 5u}) engine.AddStreamRequest(stream, request);
    }

    const std::size_t piece = kPieceSizes[(control >> 3) & 7];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    for (std::size_t at = 0; at < input.size(); at += piece) {
        std::span<const std::uint8_t> next = input.subspan(at, std::min(piece, input.size() - at));
        // A stream error leaves the connection up: go on with what is buffered, as the owner
        // does after its RST_STREAM. A connection error ends it.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            try {
                engine.ReadBytes(next);
                break;
            } catch (const vyn::TvynHTTP2Exception& e) {
                if (e.ErrorResponse() == vyn::h2errGO_AWAY) return 0;
                Check(e.StreamIdentifier() != 0);
                next = {};
            }
        }
        Check(engine.BufferedData() <= engine.MaxBufferedData);
        Check(engine.StreamResponses().Count() <= engine.MaxStreamRecords);
        Check(engine.ReadWindowSize() > 0 && engine.ReadWindowSize() <= vyn::h2DefaultWindowSize);
    }
    return 0;
}
