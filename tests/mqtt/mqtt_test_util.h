// Hex helpers for the MQTT tests: fixtures are written as spaced hex bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/vynBase_Helpers.h"
#include "foundation/vynWebSocket_Helpers.h"

namespace vyn::test {

// Removes only the space character before passing the text to HexToBytes, so fixtures must use
// single spaces and no other whitespace.
inline TBytes H(std::string_view spacedHex) {
    std::string compact;
    for (char c : spacedHex) {
        if (c != ' ') compact += c;
    }
    return HexToBytes(compact);
}

// Writes each byte as two uppercase digits, high nibble first, with one space between bytes; an
// empty input gives an empty string.
inline std::string Hex(const TBytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Rewinds to position 0 after writing so that a reader starts at the first byte.
inline TvynMemoryStream StreamOf(const TBytes& bytes) {
    TvynMemoryStream s;
    s.Write(bytes);
    s.SetPosition(0);
    return s;
}

}  // namespace vyn::test
