// Shared by the HPACK tests: hex bytes in, a whole block out of the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http2/vynHTTP2_HPACK.h"

namespace vyn::test {

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Encodes every field, into a buffer far larger than any block of the tests.
inline std::vector<std::uint8_t> EncodeBlock(TvynHTTP2_HPACK& encoder, const std::vector<TvynHTTP2_TableEntry>& fields) {
    std::vector<std::uint8_t> buffer(1 << 20);
    const TvynHTTP2_EncodeResult result = encoder.Encode(buffer, 0, fields);
    buffer.resize(result.BytesUsed);
    return buffer;
}

}  // namespace vyn::test
