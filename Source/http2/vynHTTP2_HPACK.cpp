#include "http2/vynHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/vynBase_Helpers.h"
#include "http2/vynHTTP2_Types.h"

namespace vyn {

namespace {

[[noreturn]] void Fail(const char* message) {
    throw TvynHTTP2Exception(message, h2erCOMPRESSION_ERROR);
}

// RFC 7541 Appendix A.
const TvynHTTP2_TableEntry kStaticTable[TvynHTTP2_HeaderTable::StaticLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

struct HuffmanCode {
    std::uint32_t Bits;
    int Length;
};

// RFC 7541 Appendix B: each symbol's code, right-aligned, and its length in bits; symbol 256
// is end-of-string.
constexpr HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},
};

constexpr int kEndOfString = 256;
constexpr int kMaxCodeLength = 30;

// ---- Huffman decoding tables --------------------------------------------------------------
// The next kLookupBits input bits index a table giving the one or two symbols whose codes end
// within them; every letter and digit and the common punctuation have codes short enough, so
// most lookups yield two symbols. Longer codes rely on the code being canonical: the codes of
// one length are consecutive and, left-aligned, all lie above the shorter ones, so comparing
// the next 32 bits with each length's upper bound gives the length.
constexpr int kLookupBits = 13;

// A lookup entry: bits used by the symbols found (0 when the first code is longer than the
// lookup), how many symbols (0 to 2), the symbols and the first one's code length.
constexpr std::uint32_t PackLookup(int bits, int count, int first, int second, int firstLength) {
    return static_cast<std::uint32_t>(bits | count << 5 | first << 8 | second << 16 | firstLength << 24);
}
constexpr int LookupBits(std::uint32_t e) { return static_cast<int>(e & 31); }
constexpr int LookupCount(std::uint32_t e) { return static_cast<int>((e >> 5) & 3); }
constexpr int LookupFirstLength(std::uint32_t e) { return static_cast<int>(e >> 24); }

struct HuffmanDecodeTables {
    std::array<std::uint32_t, std::size_t{1} << kLookupBits> Lookup{};
    // Per code length: its first code, the bound (exclusive) of its codes left-aligned to 32
    // bits, and where its symbols start in Sorted.
    std::array<std::uint32_t, kMaxCodeLength + 1> First{};
    std::array<std::uint64_t, kMaxCodeLength + 1> Bound{};
    std::array<std::uint16_t, kMaxCodeLength + 1> Offset{};
    std::array<std::uint16_t, 257> Sorted{};  // symbols by code length, then code
};

constexpr HuffmanDecodeTables BuildDecodeTables() {
    HuffmanDecodeTables tables;
    std::array<std::uint32_t, kMaxCodeLength + 1> count{};
    for (const HuffmanCode& code : kHuffmanCodes) ++count[static_cast<std::size_t>(code.Length)];
    std::uint32_t first = 0;
    std::uint16_t offset = 0;
    for (std::size_t length = 1; length <= kMaxCodeLength; ++length) {
        first = (first + count[length - 1]) << 1;
        tables.First[length] = first;
        tables.Bound[length] = static_cast<std::uint64_t>(first + count[length]) << (32 - length);
        tables.Offset[length] = offset;
        offset = static_cast<std::uint16_t>(offset + count[length]);
    }
    // Per value of the lookup bits, the symbol whose code starts them if it fits, and its length.
    std::array<std::uint16_t, std::size_t{1} << kLookupBits> single{};
    std::array<std::uint8_t, std::size_t{1} << kLookupBits> singleLength{};
    for (std::uint16_t symbol = 0; symbol <= kEndOfString; ++symbol) {
        const HuffmanCode code = kHuffmanCodes[symbol];
        const auto length = static_cast<std::size_t>(code.Length);
        // Not canonical after all: fails the constant evaluation.
        if (code.Bits < tables.First[length] || code.Bits - tables.First[length] >= count[length]) {
            throw "Huffman code is not canonical";
        }
        tables.Sorted[tables.Offset[length] + code.Bits - tables.First[length]] = symbol;
        if (code.Length <= kLookupBits) {
            const int spare = kLookupBits - code.Length;
            for (std::uint32_t i = 0; i < (1u << spare); ++i) {
                single[(code.Bits << spare) + i] = symbol;
                singleLength[(code.Bits << spare) + i] = static_cast<std::uint8_t>(code.Length);
            }
        }
    }
    constexpr std::uint32_t mask = (1u << kLookupBits) - 1;
    for (std::uint32_t bits = 0; bits <= mask; ++bits) {
        const int length = singleLength[bits];
        if (length == 0) continue;
        const std::uint32_t rest = (bits << length) & mask;
        const int secondLength = singleLength[rest];
        if (secondLength != 0 && length + secondLength <= kLookupBits) {
            tables.Lookup[bits] = PackLookup(length + secondLength, 2, single[bits], single[rest], length);
        } else {
            tables.Lookup[bits] = PackLookup(length, 1, single[bits], 0, length);
        }
    }
    return tables;
}

constexpr HuffmanDecodeTables kDecode = BuildDecodeTables();

constexpr bool LookupIsAscii() {
    for (const std::uint32_t entry : kDecode.Lookup) {
        if ((entry >> 8) & 0x8080) return false;
    }
    return true;
}
static_assert(LookupIsAscii(), "only long codes may stand for bytes past ASCII");

// Writes a lookup's two symbol bytes at once; a second that is not one is overwritten next.
inline void StorePair(char* out, std::uint32_t entry) {
    auto pair = static_cast<std::uint16_t>(entry >> 8);
    if constexpr (std::endian::native == std::endian::big) pair = static_cast<std::uint16_t>(pair << 8 | pair >> 8);
    std::memcpy(out, &pair, 2);
}

// The symbol whose code (longer than the lookup) starts the left-aligned bits, and that code's
// length; lengths past the bits actually available are the caller's to check.
unsigned DecodeLongSymbol(std::uint64_t bits, int& length) {
    const auto window = static_cast<std::uint32_t>(bits >> 32);
    for (int l = kLookupBits + 1; l <= kMaxCodeLength; ++l) {
        const auto at = static_cast<std::size_t>(l);
        if (window < kDecode.Bound[at]) {
            length = l;
            return kDecode.Sorted[kDecode.Offset[at] + (window >> (32 - l)) - kDecode.First[at]];
        }
    }
    Fail("Invalid huffman code");  // not reached: the code leaves no bit pattern unassigned
}

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
}

// Room HuffmanDecodeTo needs for `length` input bytes: no code is shorter than 5 bits, and a
// lookup writes its second symbol's byte whether there is one or not.
constexpr std::size_t HuffmanDecodeRoom(std::size_t length) { return length * 8 / 5 + 1; }

struct HuffmanDecoded {
    std::size_t Length;
    bool Ascii;
};

// Decodes bytes into out, which has HuffmanDecodeRoom(bytes.size()) bytes of room. `readable`
// (at or past the end of bytes) is how far whole-word loads may read: the rest of the header
// block, whose bytes past the string are loaded but never counted.
HuffmanDecoded HuffmanDecodeTo(std::span<const std::uint8_t> bytes, const std::uint8_t* readable, char* out) {
    char* o = out;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    std::uint32_t high = 0;  // the long codes' symbols OR-ed together
    // The next `count` input bits, left-aligned. Past them `bits` holds zeros or the bytes that
    // follow (a whole-word load reads more than it counts), so OR-ing them in again is
    // harmless; once the input is used up, whatever lies past them is ignored.
    std::uint64_t bits = 0;
    int count = 0;
    // One symbol or a lookup's pair; the caller makes sure any code fits in `count`, so each
    // one found is real.
    auto decodeNext = [&] {
        const std::uint32_t entry = kDecode.Lookup[bits >> (64 - kLookupBits)];
        if (entry != 0) {
            // Lookup codes are all of ASCII symbols, no need to track them in `high`.
            StorePair(o, entry);
            o += LookupCount(entry);
            bits <<= LookupBits(entry);
            count -= LookupBits(entry);
            return true;
        }
        int length;
        const unsigned symbol = DecodeLongSymbol(bits, length);
        if (symbol == kEndOfString) Fail("Encountered EOS in huffman code");
        *o++ = static_cast<char>(symbol);
        high |= symbol;
        bits <<= length;
        count -= length;
        return false;
    };
    // While whole words can be read: a refill short of the end leaves at least 56 bits, enough
    // for two lookups and then any code, so three steps need no check in between (a fixed
    // count, which keeps branches predictable); a long code ends the round early.
    static_assert(56 - 2 * kLookupBits >= kMaxCodeLength);
    while (readable - p >= 8) {
        bits |= LoadBigEndian64(p) >> count;
        const auto whole = std::min<std::ptrdiff_t>((63 - count) >> 3, end - p);
        p += whole;
        count += static_cast<int>(whole) * 8;
        if (p == end) break;
        if (decodeNext() && decodeNext()) decodeNext();
    }
    for (;;) {
        for (; count <= 56 && p < end; count += 8) bits |= std::uint64_t{*p++} << (56 - count);
        if (count < kMaxCodeLength) break;  // the input is used up
        do decodeNext();
        while (count >= kMaxCodeLength);
    }
    // The last bits, read as if followed by ones: a code that ends within them is a symbol
    // (end-of-string, 30 bits, cannot); what remains is the padding.
    while (count > 0) {
        const std::uint64_t padded = bits | (~std::uint64_t{0} >> count);
        const std::uint32_t entry = kDecode.Lookup[padded >> (64 - kLookupBits)];
        int length;
        if (entry != 0 && LookupBits(entry) <= count) {
            StorePair(o, entry);
            o += LookupCount(entry);
            length = LookupBits(entry);
        } else {
            unsigned symbol;
            if (entry != 0) {
                length = LookupFirstLength(entry);
                symbol = (entry >> 8) & 0xff;
            } else {
                if (count <= kLookupBits) break;  // the code is longer still
                symbol = DecodeLongSymbol(padded, length);
            }
            if (length > count) break;
            *o++ = static_cast<char>(symbol);
            if (entry == 0) high |= symbol;
        }
        bits <<= length;
        count -= length;
    }
    // RFC 7541 section 5.2: padding is a strict prefix of end-of-string, at most 7 bits.
    if (count > 7) Fail("Padding exceeds 7 bits");
    if (count > 0 && (bits >> (64 - count)) != (std::uint64_t{1} << count) - 1) Fail("Invalid padding");
    return {static_cast<std::size_t>(o - out), (high & 0x80) == 0};
}

// ---- Huffman encoding ---------------------------------------------------------------------

constexpr std::array<std::uint8_t, 256> BuildCodeLengths() {
    std::array<std::uint8_t, 256> lengths{};
    for (std::size_t i = 0; i < 256; ++i) lengths[i] = static_cast<std::uint8_t>(kHuffmanCodes[i].Length);
    return lengths;
}

constexpr std::array<std::uint8_t, 256> kCodeLengths = BuildCodeLengths();

std::size_t HuffmanLength(std::string_view bytes) {
    std::size_t bits = 0;
    for (const char c : bytes) bits += kCodeLengths[static_cast<std::uint8_t>(c)];
    return (bits + 7) / 8;
}

// Writes exactly HuffmanLength(bytes) bytes at out; returns their end.
std::uint8_t* HuffmanEncodeTo(std::string_view bytes, std::uint8_t* out) {
    std::uint64_t pending = 0;  // bits not yet written, right-aligned; fewer than 32 between symbols
    int count = 0;
    for (const char c : bytes) {
        const HuffmanCode code = kHuffmanCodes[static_cast<std::uint8_t>(c)];
        pending = (pending << code.Length) | code.Bits;
        count += code.Length;
        if (count >= 32) {
            count -= 32;
            const auto word = static_cast<std::uint32_t>(pending >> count);
            out[0] = static_cast<std::uint8_t>(word >> 24);
            out[1] = static_cast<std::uint8_t>(word >> 16);
            out[2] = static_cast<std::uint8_t>(word >> 8);
            out[3] = static_cast<std::uint8_t>(word);
            out += 4;
        }
    }
    for (; count >= 8; count -= 8) *out++ = static_cast<std::uint8_t>(pending >> (count - 8));
    // Pad with the most significant bits of end-of-string, which are all ones.
    if (count > 0) *out++ = static_cast<std::uint8_t>((pending << (8 - count)) | (0xffu >> count));
    return out;
}

// ---- integers -----------------------------------------------------------------------------

std::size_t IntegerLength(int prefixBits, std::uint64_t value) {
    const std::uint32_t prefixMax = (1u << prefixBits) - 1;
    if (value < prefixMax) return 1;
    std::size_t length = 2;
    for (value -= prefixMax; value >= 0x80; value >>= 7) ++length;
    return length;
}

std::uint8_t* WriteInteger(std::uint8_t* out, std::uint8_t firstBits, int prefixBits, std::uint64_t value) {
    const std::uint32_t prefixMax = (1u << prefixBits) - 1;
    if (value < prefixMax) {
        *out++ = static_cast<std::uint8_t>(firstBits | value);
        return out;
    }
    *out++ = static_cast<std::uint8_t>(firstBits | prefixMax);
    for (value -= prefixMax; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(0x80 | (value & 0x7f));
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// ---- hashing for the table lookups --------------------------------------------------------

inline std::uint64_t Load64(const char* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline std::uint64_t Load32(const char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The 128-bit product folded to 64 bits: every input bit reaches every output bit.
inline std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kSeed0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kSeed2 = 0x8ebc6af09c88c6e3ull;
constexpr std::uint64_t kSeed3 = 0x589965cc75374cc3ull;

// Reads up to 32 bytes (all of a typical header string) and samples the middle of longer ones:
// a lookup compares the bytes anyway, so a rare collision costs a comparison, not a result.
std::uint64_t HashBytes(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        a = Load64(p);
        b = Load64(p + n - 8);
        if (n > 16) {
            a ^= Fold(Load64(p + 8) ^ kSeed2, Load64(p + n - 16) ^ kSeed3);
            if (n > 32) b ^= Fold(Load64(p + n / 2 - 4) ^ kSeed2, Load64(p + n / 4) ^ kSeed1);
        }
    } else if (n >= 4) {
        a = Load32(p);
        b = Load32(p + n - 4);
    } else if (n > 0) {
        a = std::uint64_t{static_cast<std::uint8_t>(p[0])} << 16 |
            std::uint64_t{static_cast<std::uint8_t>(p[n / 2])} << 8 | static_cast<std::uint8_t>(p[n - 1]);
    }
    return Fold(a ^ kSeed0 ^ n, b ^ kSeed1);
}

// The static table's names by hash: for each name its first index and how many entries carry
// it (entries that share a name are adjacent in Appendix A).
class StaticNames {
public:
    struct Run {
        std::uint8_t First = 0;
        std::uint8_t Count = 0;
    };

    StaticNames() {
        std::size_t bucket = 0;
        for (std::size_t i = 0; i < TvynHTTP2_HeaderTable::StaticLength; ++i) {
            if (i > 0 && kStaticTable[i].Name == kStaticTable[i - 1].Name) {
                ++FRuns[bucket].Count;
                continue;
            }
            bucket = HashBytes(kStaticTable[i].Name) & kMask;
            while (FRuns[bucket].Count != 0) bucket = (bucket + 1) & kMask;
            FRuns[bucket] = {static_cast<std::uint8_t>(i + 1), 1};
        }
    }

    Run Find(std::string_view name, std::uint64_t hash) const {
        for (std::size_t bucket = hash & kMask;; bucket = (bucket + 1) & kMask) {
            const Run run = FRuns[bucket];
            if (run.Count == 0 || kStaticTable[run.First - 1].Name == name) return run;
        }
    }

private:
    static constexpr std::size_t kMask = 127;
    std::array<Run, kMask + 1> FRuns{};
};

const StaticNames& Statics() {
    static const StaticNames names;
    return names;
}

// ---- text ---------------------------------------------------------------------------------

bool IsAscii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t high = 0;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) high |= Load64(p + i);
        high |= Load64(p + n - 8);  // the rest, overlapping
    } else if (n >= 4) {
        high = Load32(p) | Load32(p + n - 4);
    } else if (n > 0) {
        high = static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[n / 2]) | static_cast<std::uint8_t>(p[n - 1]);
    }
    return (high & 0x8080808080808080ull) == 0;
}

// The bytes a field's text travels as: the ANSI code page, which ASCII text already is.
std::string_view WireText(const std::string& text, std::string& scratch) {
    if (IsAscii(text)) return text;
    scratch = Utf8ToAnsi(text);
    return scratch;
}

// Received bytes as text: kept when they are UTF-8 already (ASCII, as `ascii` may tell).
void MakeText(std::string& bytes, bool ascii = false) {
    if (ascii || IsAscii(bytes) || detail::IsValidUtf8(bytes)) return;
    bytes = Utf8BytesToText({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Heap storage a string holds: none while its bytes are inside the object itself.
std::size_t HeapBytes(const std::string& s) {
    const auto data = reinterpret_cast<std::uintptr_t>(s.data());
    const auto object = reinterpret_cast<std::uintptr_t>(&s);
    return data - object < sizeof s ? 0 : s.capacity();
}

// Where a Huffman string is decoded: on the stack when short, else in storage kept for the
// block.
class DecodeBuffer {
public:
    char* Room(std::size_t size) {
        if (size <= sizeof FLocal) return FLocal;
        if (FHeap.size() < size) FHeap.resize(size);
        return FHeap.data();
    }

private:
    char FLocal[256];
    std::string FHeap;
};

// A string as read from the block: the bytes as they travelled, and whether they are known to
// be ASCII.
struct ReadBytes {
    std::string_view Bytes;
    bool Ascii = false;
};

// Reads one header block front to back; every read checks what is left.
class BlockReader {
public:
    explicit BlockReader(std::span<const std::uint8_t> block) : FBlock(block) {}

    bool AtEnd() const { return FPos == FBlock.size(); }
    std::uint8_t Peek() const {
        if (AtEnd()) Fail("HPACK: header block truncated.");
        return FBlock[FPos];
    }

    // RFC 7541 section 5.1; values that do not fit a signed 32-bit integer are refused.
    std::size_t ReadInteger(int prefixBits) {
        const std::uint32_t prefixMax = (1u << prefixBits) - 1;
        std::uint64_t value = Next() & prefixMax;
        if (value < prefixMax) return static_cast<std::size_t>(value);
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = Next();
            value += static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                Fail("Invalid Integer.");
            }
            if ((byte & 0x80) == 0) return static_cast<std::size_t>(value);
            // Zero continuation bytes add nothing; refuse them before the shift outgrows 32 bits.
            if (shift >= 28) Fail("Invalid Integer.");
        }
    }

    // RFC 7541 section 5.2: the bytes as they travelled, in the block or, Huffman-decoded, in
    // the buffer.
    ReadBytes ReadString(std::size_t maxLength, DecodeBuffer& buffer) {
        const bool huffman = (Peek() & 0x80) != 0;
        const std::size_t length = ReadInteger(7);
        if (length > maxLength) Fail("Maximum string length exceeded");
        if (length > FBlock.size() - FPos) Fail("HPACK: header block truncated.");
        const auto data = FBlock.subspan(FPos, length);
        FPos += length;
        if (!huffman) {
            const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
            return {bytes, IsAscii(bytes)};
        }
        char* to = buffer.Room(HuffmanDecodeRoom(length));
        const HuffmanDecoded decoded = HuffmanDecodeTo(data, FBlock.data() + FBlock.size(), to);
        return {{to, decoded.Length}, decoded.Ascii};
    }

private:
    std::uint8_t Next() {
        if (AtEnd()) Fail("HPACK: header block truncated.");
        return FBlock[FPos++];
    }

    std::span<const std::uint8_t> FBlock;
    std::size_t FPos = 0;
};

enum class Indexing { Incremental, Without, Never };

// First bits and integer prefix of each literal representation (RFC 7541 section 6.2).
struct LiteralForm {
    std::uint8_t FirstBits;
    int PrefixBits;
};

LiteralForm FormOf(Indexing indexing) {
    switch (indexing) {
        case Indexing::Incremental: return {0x40, 6};
        case Indexing::Never: return {0x10, 4};
        case Indexing::Without: break;
    }
    return {0x00, 4};
}

}  // namespace

namespace detail {

void HpackEncodeInteger(std::vector<std::uint8_t>& out, std::uint8_t firstBits, int prefixBits,
                        std::uint64_t value) {
    const std::size_t at = out.size();
    out.resize(at + IntegerLength(prefixBits, value));
    WriteInteger(out.data() + at, firstBits, prefixBits, value);
}

std::vector<std::uint8_t> HuffmanEncode(std::string_view bytes) {
    std::vector<std::uint8_t> out(HuffmanLength(bytes));
    HuffmanEncodeTo(bytes, out.data());
    return out;
}

std::string HuffmanDecode(std::span<const std::uint8_t> bytes) {
    std::string out(HuffmanDecodeRoom(bytes.size()), '\0');
    out.resize(HuffmanDecodeTo(bytes, bytes.data() + bytes.size(), out.data()).Length);
    return out;
}

HuffmanCodeInfo HuffmanCodeOf(int symbol) {
    const HuffmanCode code = kHuffmanCodes[static_cast<std::size_t>(symbol)];
    return {code.Bits, code.Length};
}

}  // namespace detail

TvynHTTP2_FieldKey::TvynHTTP2_FieldKey(std::string_view name, std::string_view value)
    : Name(name), Value(value), NameHash(HashBytes(name)), FullHash(Fold(NameHash ^ kSeed2, HashBytes(value) ^ kSeed3)) {}

// ---- dynamic table ------------------------------------------------------------------------

void TvynHTTP2_DynamicTable::SetMaxTableSize(std::size_t size) {
    FMaxTableSize = size;
    EvictUntilFits(0);
    if (FSpareBytes > FMaxTableSize) {
        // Dead slots are the numbers from FInserted on, up to a full turn after the oldest.
        for (std::uint64_t number = FInserted; number < Oldest() + FSlots.size(); ++number) {
            TvynHTTP2_TableEntry& slot = FSlots[number & FMask];
            std::string().swap(slot.Name);
            std::string().swap(slot.Value);
        }
        FSpareBytes = 0;
    }
}

void TvynHTTP2_DynamicTable::Add(std::string_view name, std::string_view value, bool ascii) {
    Insert(name, value, ascii, nullptr);
}

void TvynHTTP2_DynamicTable::AddKey(const TvynHTTP2_FieldKey& key) { Insert(key.Name, key.Value, false, &key); }

void TvynHTTP2_DynamicTable::Insert(std::string_view name, std::string_view value, bool ascii,
                                    const TvynHTTP2_FieldKey* key) {
    const std::size_t size = name.size() + value.size() + 32;
    // RFC 7541 section 4.4: an entry larger than the table empties it, and is not an error.
    if (size > FMaxTableSize) {
        while (FCount > 0) EvictOldest();
        return;
    }
    EvictUntilFits(size);
    if (FCount == FSlots.size()) Grow();
    const std::uint64_t number = FInserted;
    TvynHTTP2_TableEntry& slot = FSlots[number & FMask];
    FSpareBytes -= HeapBytes(slot.Name) + HeapBytes(slot.Value);
    slot.Name.assign(name);
    slot.Value.assign(value);
    slot.Sensitive = false;
    FAscii[number & FMask] = ascii;
    ++FInserted;
    ++FCount;
    FUsedSize += size;
    if (FIndexed) {
        Link& link = FLinks[number & FMask];
        if (key != nullptr) {
            link.NameHash = key->NameHash;
            link.FullHash = key->FullHash;
        } else {
            const TvynHTTP2_FieldKey own(slot.Name, slot.Value);
            link.NameHash = own.NameHash;
            link.FullHash = own.FullHash;
        }
        IndexSlot(number);
    }
}

void TvynHTTP2_DynamicTable::EvictUntilFits(std::size_t room) {
    while (FCount > 0 && FUsedSize + room > FMaxTableSize) EvictOldest();
}

void TvynHTTP2_DynamicTable::EvictOldest() {
    TvynHTTP2_TableEntry& slot = FSlots[Oldest() & FMask];
    FUsedSize -= slot.Size();
    --FCount;
    // Keep the storage for a later entry while all that is kept stays within the table size.
    const std::size_t kept = HeapBytes(slot.Name) + HeapBytes(slot.Value);
    if (FSpareBytes + kept <= FMaxTableSize) {
        FSpareBytes += kept;
    } else {
        std::string().swap(slot.Name);
        std::string().swap(slot.Value);
    }
}

void TvynHTTP2_DynamicTable::Grow() {
    const std::size_t capacity = FSlots.empty() ? 16 : FSlots.size() * 2;
    const std::size_t mask = capacity - 1;
    std::vector<TvynHTTP2_TableEntry> slots(capacity);
    std::vector<std::uint8_t> ascii(capacity);
    std::vector<Link> links(FIndexed ? capacity : 0);
    for (std::uint64_t number = Oldest(); number < FInserted; ++number) {
        slots[number & mask] = std::move(FSlots[number & FMask]);
        ascii[number & mask] = FAscii[number & FMask];
        if (FIndexed) links[number & mask] = FLinks[number & FMask];
    }
    FSlots.swap(slots);
    FAscii.swap(ascii);
    FLinks.swap(links);
    FMask = mask;
    FSpareBytes = 0;  // the dead slots went with the old ring
    if (FIndexed) {
        FNameHeads.assign(capacity, 0);
        FFullHeads.assign(capacity, 0);
        for (std::uint64_t number = Oldest(); number < FInserted; ++number) IndexSlot(number);
    }
}

void TvynHTTP2_DynamicTable::BuildIndex() const {
    FLinks.assign(FSlots.size(), Link{});
    FNameHeads.assign(FSlots.size(), 0);
    FFullHeads.assign(FSlots.size(), 0);
    for (std::uint64_t number = Oldest(); number < FInserted; ++number) {
        const TvynHTTP2_TableEntry& slot = FSlots[number & FMask];
        const TvynHTTP2_FieldKey key(slot.Name, slot.Value);
        FLinks[number & FMask].NameHash = key.NameHash;
        FLinks[number & FMask].FullHash = key.FullHash;
        IndexSlot(number);
    }
    FIndexed = true;
}

void TvynHTTP2_DynamicTable::IndexSlot(std::uint64_t number) const {
    Link& link = FLinks[number & FMask];
    std::uint64_t& nameHead = FNameHeads[link.NameHash & FMask];
    link.NextName = nameHead;
    nameHead = number + 1;
    std::uint64_t& fullHead = FFullHeads[link.FullHash & FMask];
    link.NextFull = fullHead;
    fullHead = number + 1;
}

std::size_t TvynHTTP2_DynamicTable::NewestFull(const TvynHTTP2_FieldKey& key) const {
    if (FCount == 0) return npos;
    if (!FIndexed) BuildIndex();
    for (std::uint64_t ref = FFullHeads[key.FullHash & FMask]; ref > Oldest(); ref = FLinks[(ref - 1) & FMask].NextFull) {
        const std::uint64_t number = ref - 1;
        if (FLinks[number & FMask].FullHash != key.FullHash) continue;
        const TvynHTTP2_TableEntry& entry = FSlots[number & FMask];
        if (entry.Name == key.Name && entry.Value == key.Value) return static_cast<std::size_t>(FInserted - 1 - number);
    }
    return npos;
}

std::size_t TvynHTTP2_DynamicTable::NewestName(const TvynHTTP2_FieldKey& key) const {
    if (FCount == 0) return npos;
    if (!FIndexed) BuildIndex();
    for (std::uint64_t ref = FNameHeads[key.NameHash & FMask]; ref > Oldest(); ref = FLinks[(ref - 1) & FMask].NextName) {
        const std::uint64_t number = ref - 1;
        if (FLinks[number & FMask].NameHash != key.NameHash) continue;
        if (FSlots[number & FMask].Name == key.Name) return static_cast<std::size_t>(FInserted - 1 - number);
    }
    return npos;
}

// ---- header table -------------------------------------------------------------------------

const TvynHTTP2_TableEntry* TvynHTTP2_HeaderTable::Find(std::size_t index) const {
    if (index == 0) return nullptr;
    if (index <= StaticLength) return &kStaticTable[index - 1];
    const std::size_t dynamicIndex = index - StaticLength - 1;
    return dynamicIndex < FDynamic.Count() ? &FDynamic.Item(dynamicIndex) : nullptr;
}

TvynHTTP2_TableMatch TvynHTTP2_HeaderTable::BestMatch(const TvynHTTP2_FieldKey& key) const {
    const StaticNames::Run run = Statics().Find(key.Name, key.NameHash);
    for (std::size_t index = run.First; index < std::size_t{run.First} + run.Count; ++index) {
        if (kStaticTable[index - 1].Value == key.Value) return {index, true};
    }
    const std::size_t full = FDynamic.NewestFull(key);
    if (full != TvynHTTP2_DynamicTable::npos) return {full + StaticLength + 1, true};
    if (run.Count != 0) return {run.First, false};
    const std::size_t name = FDynamic.NewestName(key);
    if (name != TvynHTTP2_DynamicTable::npos) return {name + StaticLength + 1, false};
    return {};
}

// ---- encoder ------------------------------------------------------------------------------

namespace {

// How a string goes out: Huffman-coded or not, its encoded length and its length with the
// length prefix.
struct StringForm {
    bool Huffman = false;
    std::size_t Length = 0;
    std::size_t Total = 0;
};

StringForm FormOf(std::string_view bytes, Th2HuffmanStrategy strategy) {
    StringForm form;
    form.Length = bytes.size();
    if (strategy != h2huNever) {
        const std::size_t coded = HuffmanLength(bytes);
        if (strategy == h2huAlways || coded < bytes.size()) {
            form.Huffman = true;
            form.Length = coded;
        }
    }
    form.Total = IntegerLength(7, form.Length) + form.Length;
    return form;
}

std::uint8_t* WriteString(std::uint8_t* out, std::string_view bytes, const StringForm& form) {
    out = WriteInteger(out, form.Huffman ? 0x80 : 0x00, 7, form.Length);
    if (form.Huffman) return HuffmanEncodeTo(bytes, out);
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

}  // namespace

void TvynHTTP2_HPACK::SetDynamicTableSize(std::size_t size) {
    if (size == FTable.MaxDynamicTableSize()) return;
    const auto wanted = static_cast<std::ptrdiff_t>(size);
    FPendingFinal = wanted;
    if (FPendingSmallest < 0 || wanted < FPendingSmallest) FPendingSmallest = wanted;
    FTable.SetMaxDynamicTableSize(size);
}

TvynHTTP2_EncodeResult TvynHTTP2_HPACK::Encode(std::span<std::uint8_t> buffer, std::size_t offset,
                                               std::span<const TvynHTTP2_TableEntry> fields) {
    TvynHTTP2_EncodeResult result;
    const std::size_t start = offset;
    auto room = [&] { return offset <= buffer.size() ? buffer.size() - offset : 0; };
    if (FPendingFinal >= 0) {
        // RFC 7541 section 4.2: the smallest size since the last block, then the final one,
        // so the peer evicts what we evicted.
        std::vector<std::uint8_t> bytes;
        if (FPendingSmallest != FPendingFinal) {
            detail::HpackEncodeInteger(bytes, 0x20, 5, static_cast<std::uint64_t>(FPendingSmallest));
        }
        detail::HpackEncodeInteger(bytes, 0x20, 5, static_cast<std::uint64_t>(FPendingFinal));
        if (bytes.size() > room()) return result;
        std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
        offset += bytes.size();
        FPendingSmallest = FPendingFinal = -1;
    }
    std::string nameScratch;
    std::string valueScratch;
    for (const TvynHTTP2_TableEntry& field : fields) {
        const TvynHTTP2_FieldKey key(WireText(field.Name, nameScratch), WireText(field.Value, valueScratch));
        const TvynHTTP2_TableMatch match = FTable.BestMatch(key);
        // Each representation is measured first, so a field that does not fit writes nothing.
        if (match.Full) {
            const std::size_t need = IntegerLength(7, match.Index);
            if (need > room()) break;
            WriteInteger(buffer.data() + offset, 0x80, 7, match.Index);
            offset += need;
            ++result.FieldsWritten;
            continue;
        }
        const bool addToTable =
            !field.Sensitive && FTable.MaxDynamicTableSize() >= key.Name.size() + key.Value.size() + 32;
        const Indexing indexing = addToTable ? Indexing::Incremental
                                  : field.Sensitive ? Indexing::Never
                                                    : Indexing::Without;
        const LiteralForm form = FormOf(indexing);
        const StringForm name = match.Index == 0 ? FormOf(key.Name, HuffmanStrategy) : StringForm{};
        const StringForm value = FormOf(key.Value, HuffmanStrategy);
        const std::size_t need = IntegerLength(form.PrefixBits, match.Index) + name.Total + value.Total;
        if (need > room()) break;
        std::uint8_t* out = WriteInteger(buffer.data() + offset, form.FirstBits, form.PrefixBits, match.Index);
        if (match.Index == 0) out = WriteString(out, key.Name, name);
        WriteString(out, key.Value, value);
        offset += need;
        if (addToTable) FTable.Dynamic().AddKey(key);
        ++result.FieldsWritten;
    }
    result.BytesUsed = offset - start;
    return result;
}

// ---- decoder ------------------------------------------------------------------------------

std::vector<TvynHTTP2_TableEntry> TvynHTTP2_HPACK::DecodeFields(std::span<const std::uint8_t> block) {
    std::vector<TvynHTTP2_TableEntry> fields;
    // As many as last time (each field takes at least one byte, so no more than that), within
    // reason: a larger list grows as it goes.
    fields.reserve(std::min({std::max<std::size_t>(FFieldsHint, 8), block.size(), std::size_t{128}}));
    BlockReader reader(block);
    DecodeBuffer nameBuffer;
    DecodeBuffer valueBuffer;
    std::size_t listSize = 0;
    // Checked on the bytes as they travelled, before they become text.
    auto account = [&](const std::string& name, const std::string& value) {
        if (name.empty()) Fail("HPACK: field name cannot be empty.");
        listSize += name.size() + value.size() + 32;
        if (listSize > MaxHeaderListSize) Fail("HPACK: header list size exceeded.");
    };
    auto lookup = [&](std::size_t index) -> const TvynHTTP2_TableEntry& {
        const TvynHTTP2_TableEntry* entry = FTable.Find(index);
        if (entry == nullptr) Fail("Table Header item not found.");
        return *entry;
    };
    // Appendix A is ASCII; dynamic entries know.
    auto isAscii = [&](std::size_t index) {
        return index <= TvynHTTP2_HeaderTable::StaticLength ||
               FTable.Dynamic().IsAscii(index - TvynHTTP2_HeaderTable::StaticLength - 1);
    };
    auto literal = [&](Indexing indexing) {
        const std::size_t nameIndex = reader.ReadInteger(FormOf(indexing).PrefixBits);
        ReadBytes name;
        if (nameIndex == 0) {
            name = reader.ReadString(MaxStringLength, nameBuffer);
        } else {
            name = {lookup(nameIndex).Name, isAscii(nameIndex)};
        }
        const ReadBytes value = reader.ReadString(MaxStringLength, valueBuffer);
        TvynHTTP2_TableEntry& field = fields.emplace_back(
            TvynHTTP2_TableEntry{std::string(name.Bytes), std::string(value.Bytes), indexing == Indexing::Never});
        // Added from the field's copy: the name may lie in an entry that adding evicts.
        if (indexing == Indexing::Incremental) FTable.Dynamic().Add(field.Name, field.Value, name.Ascii && value.Ascii);
        account(field.Name, field.Value);
        MakeText(field.Name, name.Ascii);
        MakeText(field.Value, value.Ascii);
    };
    while (!reader.AtEnd()) {
        const std::uint8_t first = reader.Peek();
        if (first & 0x80) {
            const std::size_t index = reader.ReadInteger(7);
            const TvynHTTP2_TableEntry& entry = lookup(index);
            account(entry.Name, entry.Value);
            TvynHTTP2_TableEntry& field = fields.emplace_back(entry);
            field.Sensitive = false;
            if (!isAscii(index)) {
                MakeText(field.Name);
                MakeText(field.Value);
            }
        } else if (first & 0x40) {
            literal(Indexing::Incremental);
        } else if (first & 0x20) {
            // RFC 7541 section 4.2: size updates only at the head of a block.
            if (!fields.empty()) Fail("Table update is not allowed.");
            const std::size_t size = reader.ReadInteger(5);
            if (size > DynamicTableSizeLimit) Fail("Table size limit exceeded");
            FTable.SetMaxDynamicTableSize(size);
        } else {
            literal(first & 0x10 ? Indexing::Never : Indexing::Without);
        }
    }
    FFieldsHint = fields.size();
    return fields;
}

void TvynHTTP2_HPACK::Decode(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end,
                             std::vector<std::string>& list) {
    list.clear();
    if (start > end || end > bytes.size()) Fail("HPACK: header block truncated.");
    for (const TvynHTTP2_TableEntry& field : DecodeFields(bytes.subspan(start, end - start))) {
        list.push_back(field.Name + "=" + field.Value);
    }
}

}  // namespace vyn
