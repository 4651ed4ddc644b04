// The frame decoder alone on arbitrary peer bytes, in one call: with and without a negotiated
// extension, under a small or the default message limit, fed in pieces of a size the input
// picks. What it reports must add up: every byte is consumed once, payloads match the lengths
// their headers declared, and it never stalls.
// Input: one control byte (bit 0 extension; bit 1 small limit; bits 2-7 piece size selector),
// then the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../fuzz_check.h"
#include "transport/vynWebSocket_Frames.h"

using vyn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    vyn::TvynWSFrameDecoder decoder;
    decoder.ExtensionNegotiated = (control & 1) != 0;
    if (control & 2) decoder.MaxMessageSize = 300;
    static constexpr std::size_t kPieces[] = {1, 2, 3, 5, 7, 13, 64, 125, 126, 127, 1000, 65536};
    const std::size_t piece = kPieces[(control >> 2) % 12];
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    std::uint64_t declared = 0, delivered = 0;
    bool inFrame = false;
    for (std::size_t at = 0; at < bytes.size();) {
        std::span<std::uint8_t> chunk(bytes.data() + at, std::min(piece, bytes.size() - at));
        for (int quiet = 0;; ++quiet) {
            Check(quiet < 4);  // FrameEnd may take no byte, but never twice in a row
            const auto r = decoder.Feed(chunk);
            Check(r.Consumed <= chunk.size());
            chunk = chunk.subspan(r.Consumed);
            at += r.Consumed;
            if (r.Consumed > 0) quiet = 0;
            using E = vyn::TvynWSFrameDecoder::TEvent;
            if (r.Event == E::Error) {
                Check(!decoder.Error().empty() && decoder.ErrorCode() >= 1002);
                return 0;
            }
            if (r.Event == E::NeedMore) {
                Check(chunk.empty());
                break;
            }
            if (r.Event == E::FrameStart) {
                Check(!inFrame);
                inFrame = true;
                declared = decoder.Frame().Length;
                delivered = 0;
                Check(!decoder.Frame().Control() || declared <= 125);
            } else if (r.Event == E::Payload) {
                Check(inFrame && r.Consumed == r.Payload.size());
                delivered += r.Payload.size();
                Check(delivered <= declared);
            } else {
                Check(inFrame && delivered == declared);
                inFrame = false;
            }
        }
    }
    return 0;
}
