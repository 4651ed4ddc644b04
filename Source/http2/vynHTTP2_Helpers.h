// Big-endian integers of HTTP/2 frame headers and payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vyn {

// The unsigned big-endian integer of width bytes (1 to 4) at offset; the caller has checked
// that the bytes are there.
std::uint32_t h2ReadInteger(std::span<const std::uint8_t> bytes, std::size_t offset, int width);

// Appends value as a big-endian integer of width bytes (1 to 4).
void h2WriteInteger(std::vector<std::uint8_t>& out, std::uint32_t value, int width);

// The text without leading and trailing blanks and tabs.
std::string_view h2Trim(std::string_view text);

}  // namespace vyn
