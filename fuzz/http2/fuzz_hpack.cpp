// The HPACK decoder on outside header blocks, several in one compression context: none may
// crash, hang or grow without bound; the table never exceeds its maximum; every decoded ASCII
// list survives our encoder and a fresh decoder unchanged.
// Input: one control byte (bits 0-1: table size limit 0, 256, 4096 or 65536), then blocks, each
// preceded by its length in one byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../fuzz_check.h"
#include "http2/vynHTTP2_HPACK.h"
#include "http2/vynHTTP2_Types.h"

using vyn::fuzz::Check;

namespace {

bool IsAscii(const std::vector<vyn::TvynHTTP2_TableEntry>& fields) {
    return std::all_of(fields.begin(), fields.end(), [](const vyn::TvynHTTP2_TableEntry& f) {
        const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
        return std::all_of(f.Name.begin(), f.Name.end(), ascii) && std::all_of(f.Value.begin(), f.Value.end(), ascii);
    });
}

void CheckRoundTrip(const std::vector<vyn::TvynHTTP2_TableEntry>& fields) {
    vyn::TvynHTTP2_HPACK encoder;
    std::vector<std::uint8_t> buffer(1 << 16);
    const vyn::TvynHTTP2_EncodeResult result = encoder.Encode(buffer, 0, fields);
    Check(result.FieldsWritten == fields.size());
    buffer.resize(result.BytesUsed);
    vyn::TvynHTTP2_HPACK decoder;
    const auto decoded = decoder.DecodeFields(buffer);
    // A sensitive field that fully matches a table entry travels as an index, without the flag.
    Check(std::equal(decoded.begin(), decoded.end(), fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return a.Name == b.Name && a.Value == b.Value;
    }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::size_t kLimits[] = {0, 256, 4096, 65536};
    vyn::TvynHTTP2_HPACK decoder;
    decoder.DynamicTableSizeLimit = kLimits[data[0] & 3];
    decoder.MaxStringLength = 4096;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        const std::span<const std::uint8_t> block(data + pos + 1, length);
        pos += 1 + length;
        try {
            const auto fields = decoder.DecodeFields(block);
            if (IsAscii(fields)) CheckRoundTrip(fields);
        } catch (const vyn::TvynHTTP2Exception&) {
            // Refused input; the next block goes on in the same context.
        }
        Check(decoder.DynamicTableUsedSize() <= decoder.DynamicTableSize());
    }
    return 0;
}
