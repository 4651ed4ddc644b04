/*
 * Reads and writes unsigned big-endian integers of one to four bytes for HTTP/2 framing, and trims
 * blanks and tabs from text.
 */
#include "http2/vynHTTP2_Helpers.h"

namespace vyn {

std::uint32_t h2ReadInteger(std::span<const std::uint8_t> bytes, std::size_t offset, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

void h2WriteInteger(std::vector<std::uint8_t>& out, std::uint32_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::string_view h2Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // The last non-blank always exists once the first does, so "  ab\t" keeps offsets 2 to 3 and
    // gives "ab".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace vyn
