/*
 * Provides text-encoding, hashing, time, string-matching, URL and process helpers. A single UTF-8
 * decoder that turns each bad byte into U+FFFD feeds the conversions to Windows-1252, UTF-16 and
 * code points. The case-insensitive matchers fold those code points through a small table before
 * they compare. SHA-256 and HMAC are built on one streaming state class. Local times are shifted
 * by the UTC offset that applies now, and a mutex-guarded global holds the TLS library directory.
 */
#include "foundation/vynBase_Helpers.h"

#include <unistd.h>

#include <algorithm>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/vynPlatform_Base64.h"

namespace vyn {

// ---- UTF-8 ----------------------------------------------------------------------------------

namespace detail {

// Precondition: pos < text.size(). A malformed, truncated, overlong or out-of-range sequence
// advances by one byte and returns U+FFFD, so a loop resynchronises at the next byte. For example,
// C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 and advances by 2.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
    constexpr char32_t kReplacement = 0xFFFD;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // True when fewer than `extra` bytes follow the lead byte.
    if (text.size() - pos <= static_cast<std::size_t>(extra)) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        code = (code << 6) | (c & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return code;
}

// Applies the same rules as DecodeUtf8 through lead-byte ranges: C0, C1 and F5 to FF are always
// rejected, and the second byte is range-checked for E0, ED, F0 and F4.
bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (p < end) {
        // ASCII eight bytes at a time; stop at the first byte with its high bit set.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t high = word & 0x8080808080808080ull;
            if (high == 0) {
                p += 8;
                continue;
            }
            // ctz / 8 is the index, in the word's low-to-high byte order, of the first byte with
            // its high bit set; the ASCII bytes before it are skipped, and that byte is then
            // checked below.
            p += __builtin_ctzll(high) / 8;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xC2) {
            return false;  // a continuation byte, or an overlong two-byte form
        } else if (c < 0xE0) {
            if (end - p < 2 || !continuation(p[1])) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
            if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))
                return false;  // overlong, surrogate
            p += 3;
        } else if (c < 0xF5) {
            if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
                return false;
            if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
                return false;  // overlong, past U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Picks 1 to 4 bytes by range; U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace detail

namespace {

using detail::AppendUtf8;
using detail::DecodeUtf8;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives one element per decoded code point; each invalid byte becomes its own U+FFFD.
std::u32string ToCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += DecodeUtf8(text, pos);
    return out;
}

// Windows-1252 0x80..0x9F; 0 marks the five bytes the code page leaves undefined, which
// Windows maps to the C1 control of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// ASCII and 0xA0 to 0xFF map to themselves. Other code points are looked up in the 0x80 to 0x9F
// table, where a zero entry stands for the C1 control of the same value. Anything else becomes
// '?'; U+20AC, for example, gives 0x80.
char AnsiByteOf(char32_t code) {
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<char>(code);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
        const char32_t mapped = kCp1252High[i] ? kCp1252High[i] : static_cast<char32_t>(0x80 + i);
        if (mapped == code) return static_cast<char>(0x80 + i);
    }
    return '?';
}

// Simple upper-to-lower folding for ASCII, Latin-1 (except 0xD7), Greek capitals (except 0x3A2)
// and Cyrillic; U+0400 to U+040F move by 0x50 to U+0450 to U+045F. All other code points are
// returned unchanged.
char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;     // Latin-1
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendPercentByte(std::string& out, std::uint8_t b) {
    out += '%';
    out += kUpperHex[b >> 4];
    out += kUpperHex[b & 0x0F];
}

}  // namespace

TBytes TextToUtf8Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// Valid input is returned byte for byte. Otherwise each lone invalid byte becomes EF BF BD and
// each valid sequence is copied; a genuine U+FFFD consumes three bytes, so it falls into the copy
// branch.
std::string Utf8BytesToText(std::span<const std::uint8_t> bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (detail::IsValidUtf8(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t start = pos;
        const char32_t code = DecodeUtf8(raw, pos);
        if (code == 0xFFFD && pos - start == 1) {
            AppendUtf8(out, code);
        } else {
            out.append(raw, start, pos - start);
        }
    }
    return out;
}

void AppendBytes(std::span<const std::uint8_t> source, TBytes& destination) {
    destination.insert(destination.end(), source.begin(), source.end());
}

// A zero count returns before the size check; otherwise both spans must hold `count` bytes, or
// std::out_of_range is thrown.
void CopyBytes(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::size_t count) {
    if (count == 0) return;
    if (count > source.size() || count > destination.size()) {
        throw std::out_of_range("CopyBytes: count exceeds a buffer");
    }
    std::copy_n(source.begin(), count, destination.begin());
}

// Gives one output byte per code point; unmappable code points and invalid bytes both end up as
// '?'.
std::string Utf8ToAnsi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += AnsiByteOf(DecodeUtf8(text, pos));
    return out;
}

// Reads each byte as Windows-1252; the five undefined bytes become the C1 code point of the same
// value.
std::string AnsiToUtf8(std::string_view ansiBytes) {
    std::string out;
    out.reserve(ansiBytes.size());
    for (char ch : ansiBytes) {
        const auto b = static_cast<unsigned char>(ch);
        char32_t code = b;
        if (b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80] != 0) code = kCp1252High[b - 0x80];
        AppendUtf8(out, code);
    }
    return out;
}

// Code points above U+FFFF become surrogate pairs: U+1F600 gives v = 0xF600, so D83D DE00.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code = DecodeUtf8(text, pos);
        if (code < 0x10000) {
            out += static_cast<char16_t>(code);
        } else {
            const char32_t v = code - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

// ---- hexadecimal and base64 -----------------------------------------------------------------

TBytes HexToBytes(std::string_view hex) {
    // Reads pairs left to right; an odd trailing digit is ignored ("4a1" gives {0x4A}), and a
    // non-hex pair throws EConvertError.
    TBytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            throw EConvertError("'" + std::string(hex.substr(i, 2)) + "' is not a valid hexadecimal pair");
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Each byte is taken as a code point from 0 to 255, so the byte E9 becomes the UTF-8 bytes C3 A9.
std::string HexToChars(std::string_view hex) {
    std::string out;
    for (std::uint8_t b : HexToBytes(hex)) AppendUtf8(out, b);
    return out;
}

std::string HexToBase64(std::string_view hex) { return Base64Encode(HexToBytes(hex)); }

std::string BytesToHexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

// With utf8 false, the text is first converted to Windows-1252, so "é" is encoded from the single
// byte E9.
std::string Base64EncodeText(std::string_view text, bool utf8) {
    if (utf8) return Base64Encode(AsBytes(text));
    return Base64Encode(AsBytes(Utf8ToAnsi(text)));
}

// ---- percent-encoding -----------------------------------------------------------------------

bool IsUnreservedChar(char32_t code) {
    return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') || (code >= '0' && code <= '9') ||
           code == '-' || code == '.' || code == '_' || code == '~';
}

// Encodes per UTF-16 unit. Units up to 0xFF become %XX, so "é" gives "%E9", not its UTF-8 bytes.
// Larger units become '%' followed by unpadded hex, so U+20AC gives "%20AC", and the two halves of
// a surrogate pair are written separately.
std::string PercentEncodeUnits(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char16_t unit : Utf8ToUtf16(text)) {
        if (IsUnreservedChar(unit)) {
            out += static_cast<char>(unit);
        } else if (unit <= 0xFF) {
            AppendPercentByte(out, static_cast<std::uint8_t>(unit));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%X", static_cast<unsigned>(unit));
            out += buf;
        }
    }
    return out;
}

// Encodes per UTF-8 byte: everything except the unreserved set becomes %XX, so "é" gives "%C3%A9".
std::string PercentEncodeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (IsUnreservedChar(b)) {
            out += ch;
        } else {
            AppendPercentByte(out, b);
        }
    }
    return out;
}

// Keeps bytes 32 to 127 outside kEscaped and keeps an existing %XX escape, so "a%20b" is unchanged
// while "100%" gives "100%25" and a space gives "%20".
std::string PathEncode(std::string_view text) {
    static constexpr std::string_view kEscaped = "*<>#%\"{}|\\^[]`+ ";
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool escapedAlready = b == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
        if (escapedAlready || (b >= 32 && b <= 127 && kEscaped.find(static_cast<char>(b)) == std::string_view::npos))
            out += static_cast<char>(b);
        else
            AppendPercentByte(out, b);
    }
    return out;
}

// ---- SHA-256 and HMAC -----------------------------------------------------------------------

namespace detail {
namespace {

constexpr std::array<std::uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Streams SHA-256. FBlock buffers up to 64 bytes, and FUsed counts how many are filled;
// FLengthBits totals the bits fed in. Finish pads through Update, which changes the state, so each
// object produces one digest.
class Sha256State {
public:
    void Update(std::span<const std::uint8_t> data) {
        for (std::uint8_t b : data) {
            FBlock[FUsed++] = b;
            if (FUsed == 64) {
                Compress();
                FUsed = 0;
            }
        }
        FLengthBits += static_cast<std::uint64_t>(data.size()) * 8;
    }

    TSha256Digest Finish() {
        // The length is captured before padding, because the padding bytes pass through Update and
        // would otherwise be counted.
        const std::uint64_t bits = FLengthBits;
        const std::uint8_t pad = 0x80;
        Update({&pad, 1});
        const std::uint8_t zero = 0;
        while (FUsed != 56) Update({&zero, 1});
        std::array<std::uint8_t, 8> length{};
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        Update(length);
        TSha256Digest out{};
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(FH[i] >> (24 - 8 * j));
        }
        return out;
    }

private:
    // Expands the 16 big-endian words into 64 schedule words, runs 64 rounds on a copy of the hash
    // state, then adds the result back into FH.
    void Compress() {
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{FBlock[4 * i]} << 24) | (std::uint32_t{FBlock[4 * i + 1]} << 16) |
                   (std::uint32_t{FBlock[4 * i + 2]} << 8) | FBlock[4 * i + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = FH;
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + kSha256K[i] + w[i];
            const std::uint32_t s0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            // Shifts the eight working values down by one; only the first and fifth take new
            // values.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i) FH[i] += v[i];
    }

    std::array<std::uint32_t, 8> FH = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> FBlock{};
    std::size_t FUsed = 0;
    std::uint64_t FLengthBits = 0;
};

}  // namespace

TSha256Digest Sha256(std::span<const std::uint8_t> data) {
    Sha256State state;
    state.Update(data);
    return state.Finish();
}

// Keys longer than 64 bytes are first hashed to 32 bytes; every key is zero-padded to 64. The
// result is H((K ^ 0x36) || data), then H((K ^ 0x5C) || inner digest).
TSha256Digest HmacSha256Builtin(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> block{};
    if (key.size() > block.size()) {
        const TSha256Digest hashed = Sha256(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, 64> pad{};
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    Sha256State inner;
    inner.Update(pad);
    inner.Update(data);
    const TSha256Digest innerDigest = inner.Finish();
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    Sha256State outer;
    outer.Update(pad);
    outer.Update(innerDigest);
    return outer.Finish();
}

}  // namespace detail

std::string HmacSha256Text(std::string_view text, std::span<const std::uint8_t> key, bool base64) {
    TSha256Digest mac;
    // If HmacSha256 throws any std::exception, the built-in implementation computes the same MAC
    // instead.
    try {
        mac = HmacSha256(key, AsBytes(text));
    } catch (const std::exception&) {
        mac = detail::HmacSha256Builtin(key, AsBytes(text));
    }
    return base64 ? Base64Encode(mac) : BytesToHexLower(mac);
}

// ---- time -----------------------------------------------------------------------------------

namespace {

// tm_gmtoff gives the offset in force at this moment, so every conversion below uses today's
// offset whatever the instant being converted.
std::chrono::seconds CurrentUtcOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

// Returns local wall-clock time as milliseconds since the epoch, the UTC offset having been added.
TvynLocalDateTime NowLocal() {
    const auto utc =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return TvynLocalDateTime(utc.time_since_epoch() + CurrentUtcOffset());
}

TvynUtcDateTime LocalToUtc(TvynLocalDateTime local) {
    // A zero time stands for "now".
    if (local.time_since_epoch().count() == 0) local = NowLocal();
    return TvynUtcDateTime(local.time_since_epoch() - CurrentUtcOffset());
}

std::string UtcBasicTimestamp(TvynLocalDateTime local) { return UtcBasicTimestamp(LocalToUtc(local)); }

// Formats as YYYYMMDDTHHMMSSZ; milliseconds are dropped.
std::string UtcBasicTimestamp(TvynUtcDateTime utc) {
    using namespace std::chrono;
    const sys_days day = floor<days>(utc);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> tod(utc - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

// Returns whole UTC seconds since the epoch; with milliseconds, three digits are appended with no
// separator, so 12 s and 5 ms give "12005".
std::string UnixTimeText(TvynLocalDateTime local, bool milliseconds) {
    using namespace std::chrono;
    const auto utc = local.time_since_epoch() - CurrentUtcOffset();
    std::string out = std::to_string(floor<seconds>(utc).count());
    if (milliseconds) {
        // The fraction comes from the local value; the offset is whole seconds, so it matches the
        // UTC fraction.
        const auto ms = local.time_since_epoch() - floor<seconds>(local.time_since_epoch());
        char buf[4];
        std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(ms.count()));
        out += buf;
    }
    return out;
}

// ---- identifiers, texts, URLs ---------------------------------------------------------------

std::string NewHexId() {
    // 16 random bytes, with version and variant bits set, give 32 uppercase hex characters without
    // dashes.
    std::array<std::uint8_t, 16> g{};
    RandomBytes(g);
    g[6] = static_cast<std::uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
    g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    for (std::uint8_t b : g) {
        out += kUpperHex[b >> 4];
        out += kUpperHex[b & 0x0F];
    }
    return out;
}

// Replaces non-overlapping matches left to right: "aaa" with "aa" replaced by "b" gives "ba". An
// empty pattern returns the text unchanged.
std::string ReplaceAllText(std::string_view text, std::string_view oldPattern, std::string_view newPattern) {
    if (oldPattern.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(oldPattern, from)) != std::string_view::npos;
         from = at + oldPattern.size()) {
        out.append(text, from, at - from);
        out.append(newPattern);
    }
    out.append(text, from);
    return out;
}

bool ContainsTextNoCase(std::string_view text, std::string_view sub) {
    // An empty substring counts as not contained.
    if (sub.empty()) return false;
    std::u32string t = ToCodePoints(text);
    std::u32string s = ToCodePoints(sub);
    for (auto& c : t) c = FoldCase(c);
    for (auto& c : s) c = FoldCase(c);
    return t.find(s) != std::u32string::npos;
}

// Compares byte by byte with std::tolower in the current C locale; lengths must match.
bool SameTextNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {

// Matches one mask element at `mi` against `c`; sets `next` past the element.
bool MatchOne(const std::u32string& mask, std::size_t mi, char32_t c, std::size_t& next) {
    if (mask[mi] == '?') {
        next = mi + 1;
        return true;
    }
    if (mask[mi] == '[') {
        const std::size_t close = mask.find(']', mi + 1);
        if (close != std::u32string::npos) {
            std::size_t i = mi + 1;
            const bool negate = i < close && mask[i] == '!';
            if (negate) ++i;
            bool found = false;
            for (; i < close; ++i) {
                if (i + 2 < close && mask[i + 1] == '-') {
                    found = found || (c >= mask[i] && c <= mask[i + 2]);
                    i += 2;
                } else {
                    found = found || c == mask[i];
                }
            }
            next = close + 1;
            return found != negate;
        }
    }
    next = mi + 1;
    return mask[mi] == c;
}

}  // namespace

// Compares case-folded code points. On a mismatch, it backtracks to the last '*' and lets it
// absorb one more character. Tracing "abc" against "a*c": 'a' matches, '*' records position 1, 'c'
// fails on 'b', the star absorbs 'b', then 'c' matches.
bool MatchesWildcard(std::string_view text, std::string_view mask) {
    std::u32string t = ToCodePoints(text);
    std::u32string m = ToCodePoints(mask);
    for (auto& c : t) c = FoldCase(c);
    for (auto& c : m) c = FoldCase(c);
    std::size_t ti = 0;
    std::size_t mi = 0;
    std::size_t starMask = std::u32string::npos;
    std::size_t starText = 0;
    while (ti < t.size()) {
        std::size_t next = 0;
        if (mi < m.size() && m[mi] == '*') {
            starMask = ++mi;
            starText = ti;
        } else if (mi < m.size() && MatchOne(m, mi, t[ti], next)) {
            mi = next;
            ++ti;
        } else if (starMask != std::u32string::npos) {
            mi = starMask;
            ti = ++starText;
        } else {
            return false;
        }
    }
    while (mi < m.size() && m[mi] == '*') ++mi;
    return mi == m.size();
}

void SplitUrl(std::string_view url, std::string* protocol, std::string* host, std::string* port,
              std::string* path, std::string* query) {
    for (std::string* out : {protocol, host, port, path, query}) {
        if (out) out->clear();
    }
    std::string rest;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        if (protocol) *protocol = url.substr(0, scheme);
        rest = url.substr(scheme + 3);
    } else {
        rest = url;
    }
    // Backslashes count as slashes up to the query or fragment.
    for (char& c : rest) {
        if (c == '?' || c == '#') break;
        if (c == '\\') c = '/';
    }
    // std::min turns npos into size(), so a URL without '#' is left as is.
    rest.erase(std::min(rest.find('#'), rest.size()));
    const std::size_t q = rest.find('?');
    if (q != std::string::npos) {
        if (query) *query = rest.substr(q + 1);
        rest.erase(q);
    }
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (path) *path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string h;
    std::string p;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        h = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
            p = authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = authority.find(':');
        h = authority.substr(0, colon);
        if (colon != std::string::npos) p = authority.substr(colon + 1);
    }
    if (host) *host = std::move(h);
    if (port) *port = std::move(p);
}

// ---- ticks ----------------------------------------------------------------------------------

std::uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// If `later` is smaller, the counter is taken to have wrapped at 2^64: earlier = max and later = 0
// give 1.
std::uint64_t TickElapsedMs(std::uint64_t earlier, std::uint64_t later) {
    if (later >= earlier) return later - earlier;
    return std::numeric_limits<std::uint64_t>::max() - earlier + later + 1;
}

// ---- process --------------------------------------------------------------------------------

std::string ProgramDirectory() {
    // readlink does not add a terminator, so only n bytes are used. The result keeps its trailing
    // slash, and "./" is returned when the link cannot be read.
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

namespace {
// Guards gTlsPath, which is written by SetTlsLibraryPath and copied out by TlsLibraryPath.
std::mutex gTlsPathMutex;
std::string gTlsPath;
}  // namespace

void SetTlsLibraryPath(std::string directory) {
    std::lock_guard lock(gTlsPathMutex);
    gTlsPath = std::move(directory);
}

std::string TlsLibraryPath() {
    std::lock_guard lock(gTlsPathMutex);
    // Returns a copy made under the lock, so a later set does not change it.
    return gTlsPath;
}

}  // namespace vyn
