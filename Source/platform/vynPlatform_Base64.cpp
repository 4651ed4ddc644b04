/*
 * Converts bytes to standard base64 text and back, and to unpadded base64url. The encoder writes
 * whole 3-byte groups, then pads the last one or two bytes with "=". The decoder builds 4-sextet
 * groups from a 256-entry lookup table, skips blanks, enforces where padding may go, and flushes a
 * partial last group at the end.
 */
#include "platform/vynPlatform_Base64.h"

#include <array>

namespace vyn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table markers: blanks are skipped, and any byte not in the alphabet makes decoding fail.
constexpr std::int8_t kBlank = -2;
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] = kBlank;
    return t;
}

constexpr auto kDecode = MakeDecodeTable();

[[noreturn]] void Fail(const char* what, std::size_t offset) {
    throw EConvertError(std::string("Invalid base64 text: ") + what + " at offset " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Four characters for each started group of three bytes. For example, 4 bytes give 8
    // characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    const std::size_t rest = data.size() - i;
    // One or two bytes are left. For "Ma", v is 0x4D6100, which gives "T", "W", "E" and then one
    // "=". A single byte gives two characters and "==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

TBytes Base64Decode(std::string_view text) {
    TBytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int sextets = 0;  // sextets collected in the current group
    int padding = 0;  // "=" seen so far; only blanks and more "=" may follow
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding needs at least two sextets before it and may fill the group only up to four.
            // "AB==" and "ABC=" pass; "A=" and "ABC==" fail.
            if (sextets < 2 || sextets + padding >= 4) Fail("misplaced padding", i);
            ++padding;
            continue;
        }
        const std::int8_t v = kDecode[c];
        if (v == kBlank) continue;
        if (v == kInvalid) Fail("unexpected character", i);
        if (padding > 0) Fail("data after padding", i);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++sextets == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            sextets = 0;
        }
    }
    // Once "=" appears it must complete the group. Text with no "=" at all may end after two or
    // three sextets.
    if (padding > 0 && sextets + padding != 4) Fail("incomplete padding", text.size());
    switch (sextets) {
    case 0: break;
    case 1: Fail("truncated group", text.size());
    // Two sextets hold 12 bits, and the top 8 are one byte. Three sextets hold 18 bits, which give
    // two bytes.
    case 2: out.push_back(static_cast<std::uint8_t>(acc >> 4)); break;
    case 3:
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
        break;
    default: break;
    }
    return out;
}

std::string Base64UrlEncode(std::span<const std::uint8_t> data) {
    std::string text = Base64Encode(data);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // Base64UrlEncode: "=" is stripped first, then "+" becomes "-" and "/" becomes "_".
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

}  // namespace vyn
