/*
 * Checks the HPACK coder against RFC 7541: integer and string coding, Huffman, decoder errors and
 * limits, the static and dynamic tables, the encoder's choice of representation, and the Appendix
 * C examples. Most groups are table-driven, with each case struct fed through
 * INSTANTIATE_TEST_SUITE_P and its name field used as the test name. One TvynHTTP2_HPACK object
 * acts as encoder or decoder, and its dynamic table carries over from block to block. The Appendix
 * C stories therefore run their blocks in order against a single object and check the table after
 * each block.
 */
#include "http2/vynHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/vynHTTP2_Types.h"
#include "hpack_test_util.h"

namespace vyn {
namespace {

using test::EncodeBlock;
using test::FromHex;
using Fields = std::vector<TvynHTTP2_TableEntry>;

// ---- integers (RFC 7541 section 5.1, C.1) --------------------------------------------------

struct IntegerCase {
    const char* name;
    int prefixBits;
    std::uint64_t value;
    const char* hex;
};

// A value below 2^N-1 fits in the N-bit prefix alone, while one equal to 2^N-1 needs a trailing
// zero continuation byte (127 on 7 bits gives 7f 00). Larger values are split into 7-bit groups,
// low group first: 191 on 6 bits gives 63 in the prefix, then a remainder of 128, which is 0x80
// (group 0, more follows) and 0x01.
const IntegerCase kIntegers[] = {
    {"Ten_Prefix5", 5, 10, "0a"},
    {"R1337_Prefix5", 5, 1337, "1f9a0a"},
    {"FortyTwo_Prefix8", 8, 42, "2a"},
    {"PrefixMaxMinusOne_Prefix7", 7, 126, "7e"},
    {"PrefixMax_Prefix7", 7, 127, "7f00"},
    {"PrefixMax_Prefix4", 4, 15, "0f00"},
    {"TwoGroups_Prefix6", 6, 63 + 128, "3f8001"},
    {"Int32Max_Prefix5", 5, 2147483647, "1fe0ffffff07"},
};

class HpackInteger : public ::testing::TestWithParam<IntegerCase> {};

// Encodes the integer as the name index of a literal without indexing, whose 4-bit prefix
// the decoder reads; other prefixes are checked by their bytes.
TEST_P(HpackInteger, EncodesToRfcBytes) {
    std::vector<std::uint8_t> out;
    // Worked case: 1337 on a 5-bit prefix fills the prefix with 31 (0x1f). The remaining 1306 is
    // 0x51a, so the low 7 bits 0x1a go out with the continuation bit as 0x9a, and the 10 left over
    // go out as 0x0a.
    detail::HpackEncodeInteger(out, 0, GetParam().prefixBits, GetParam().value);
    EXPECT_EQ(out, FromHex(GetParam().hex));
}

// Test names come from the name field, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rfc7541, HpackInteger, ::testing::ValuesIn(kIntegers),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HpackInteger, DecodesIndexesAcrossPrefixBoundaries) {
    // Indexed 61 (one byte with 7-bit prefix is max 126) and literal name index 61 with a
    // 4-bit prefix (15 + 46) both reach the last static entry.
    TvynHTTP2_HPACK decoder;
    // 0xbd is the indexed-field bit 0x80 plus 61.
    EXPECT_EQ(decoder.DecodeFields(FromHex("bd"))[0].Name, "www-authenticate");
    EXPECT_EQ(decoder.DecodeFields(FromHex("0f2e 0178"))[0], (TvynHTTP2_TableEntry{"www-authenticate", "x"}));
}

// ---- decoder errors ------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    const char* hex;
    const char* message;
};

// 0xff followed by continuation groups up to 08 sums to 127 + 8·2^28, which is just over the int32
// maximum. "80" and "be" are the indexes 0 and 62, and index 62 misses because the dynamic table
// is still empty. "7f00" gives name index 63 on a 6-bit prefix. "20" is a size update after a
// field, which the decoder rejects once a field has been read.
const ErrorCase kErrors[] = {
    {"IntegerAboveInt32", "ff80808080 08", "Invalid Integer."},
    {"IntegerEndlessZeroGroups", "ff80808080808080 00", "Invalid Integer."},
    {"IndexZero", "80", "Table Header item not found."},
    {"IndexPastStatic", "be", "Table Header item not found."},
    {"NameIndexPastStatic", "7f00 0178", "Table Header item not found."},
    {"SizeUpdateAboveLimit", "3fe13f", "Table size limit exceeded"},  // 8192
    {"SizeUpdateAfterField", "82 20", "Table update is not allowed."},
    {"EmptyName", "4000 0178", "HPACK: field name cannot be empty."},
    {"HuffmanEos", "00 84 ffffffff 0178", "Encountered EOS in huffman code"},
    {"PaddingOverSevenBits", "00 82 1fff 0178", "Padding exceeds 7 bits"},  // 'a' then 11 ones
    {"PaddingNotOnes", "00 81 00 0178", "Invalid padding"},                 // '0' (5 bits) then 000
    {"TruncatedString", "00 05 6162", "HPACK: header block truncated."},
    {"TruncatedInteger", "ff", "HPACK: header block truncated."},
    {"TruncatedLiteral", "41", "HPACK: header block truncated."},
};

class HpackDecodeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HpackDecodeError, FailsWithItsText) {
    TvynHTTP2_HPACK decoder;
    try {
        decoder.DecodeFields(FromHex(GetParam().hex));
        FAIL() << "no exception";
    } catch (const TvynHTTP2Exception& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
        // Each failure here must carry the COMPRESSION_ERROR code as well as its text.
        EXPECT_EQ(e.ErrorCode(), h2erCOMPRESSION_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, HpackDecodeError, ::testing::ValuesIn(kErrors),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HpackDecodeLimits, StringLongerThanMaxStringLength) {
    TvynHTTP2_HPACK decoder;
    // The limit is inclusive: a 3-byte name passes at 3, and a 4-byte name fails.
    decoder.MaxStringLength = 3;
    EXPECT_NO_THROW(decoder.DecodeFields(FromHex("00 03 616263 00")));
    try {
        decoder.DecodeFields(FromHex("00 04 61626364 00"));
        FAIL() << "no exception";
    } catch (const TvynHTTP2Exception& e) {
        EXPECT_STREQ(e.what(), "Maximum string length exceeded");
    }
}

TEST(HpackDecodeLimits, HeaderListSize) {
    // 4096 one-byte references to a 4 KB entry would expand to 16 MB without the limit.
    TvynHTTP2_HPACK encoder;
    const Fields big{{"x", std::string(4000, 'v')}};
    std::vector<std::uint8_t> block = EncodeBlock(encoder, big);
    // 0xbe is index 62, the newest dynamic entry, so each appended byte repeats the 4000-byte
    // field.
    block.insert(block.end(), 4096, 0xbe);
    TvynHTTP2_HPACK decoder;
    try {
        decoder.DecodeFields(block);
        FAIL() << "no exception";
    } catch (const TvynHTTP2Exception& e) {
        EXPECT_STREQ(e.what(), "HPACK: header list size exceeded.");
    }
}

TEST(HpackDecodeLimits, AnIndexedLiteralLargerThanTheTableEmptiesIt) {
    // Encoders such as python-hpack index a field whatever its size.
    TvynHTTP2_HPACK decoder;
    decoder.DecodeFields(FromHex("40 01 61 01 62"));  // a: b, indexed
    // The value length is 127 from the 7-bit prefix, plus 2 from 0x82, plus 31·128 from 0x1f,
    // which makes 4097. The entry size 1 + 4097 + 32 is over the default 4096, so adding it evicts
    // "a: b" and leaves nothing.
    std::vector<std::uint8_t> block = FromHex("40 01 78 7f 82 1f");  // x: 4097 bytes, indexed
    block.insert(block.end(), 4097, 'v');
    const auto fields = decoder.DecodeFields(block);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].Value.size(), 4097u);
    EXPECT_EQ(decoder.DynamicTableLength(), 0u);
    EXPECT_EQ(decoder.DynamicTableUsedSize(), 0u);
}

TEST(HpackDecodeLimits, SizeUpdateWithinLimitIsApplied) {
    TvynHTTP2_HPACK decoder;
    // Raising the limit makes the same 8192 size update accepted, even though it fails in
    // SizeUpdateAboveLimit. The update decodes to no fields.
    decoder.DynamicTableSizeLimit = 8192;
    EXPECT_TRUE(decoder.DecodeFields(FromHex("3fe13f")).empty());
    EXPECT_EQ(decoder.DynamicTableSize(), 8192u);
}

// ---- strings and Huffman -------------------------------------------------------------------

struct StrategyCase {
    const char* name;
    Th2HuffmanStrategy strategy;
    const char* value;
    const char* hex;  // literal without indexing, name "x" ... value as given
};

// "www.example.com" is shorter in Huffman (12 vs 15); "307" is not (3 vs 3).
const StrategyCase kStrategies[] = {
    {"NeverShorter", h2huNever, "www.example.com", "0f2e 0f 7777772e6578616d706c652e636f6d"},
    {"AlwaysShorter", h2huAlways, "www.example.com", "0f2e 8c f1e3c2e5f23a6ba0ab90f4ff"},
    {"IfSmallerShorter", h2huIfSmaller, "www.example.com", "0f2e 8c f1e3c2e5f23a6ba0ab90f4ff"},
    {"AlwaysEqual", h2huAlways, "307", "0f2e 83 640eff"},
    {"IfSmallerEqual", h2huIfSmaller, "307", "0f2e 03 333037"},
};

class HpackHuffmanStrategy : public ::testing::TestWithParam<StrategyCase> {};

// A sensitive-free field whose name matches static entry 61 and whose entry size exceeds a
// zero table goes out as a literal without indexing: exactly the string under test.
TEST_P(HpackHuffmanStrategy, EncodesAndDecodesBack) {
    TvynHTTP2_HPACK encoder;
    // A zero-size table means no field is indexed, and the block opens with a size update.
    encoder.SetDynamicTableSize(0);
    encoder.HuffmanStrategy = GetParam().strategy;
    const Fields fields{{"www-authenticate", GetParam().value}};
    std::vector<std::uint8_t> block = EncodeBlock(encoder, fields);
    ASSERT_EQ(block.front(), 0x20);  // the size update to 0
    block.erase(block.begin());
    EXPECT_EQ(block, FromHex(GetParam().hex));
    TvynHTTP2_HPACK decoder;
    // The decoder gets the block with the size update removed and keeps its default table.
    EXPECT_EQ(decoder.DecodeFields(block), fields);
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, HpackHuffmanStrategy, ::testing::ValuesIn(kStrategies),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HpackHuffman, EverySymbolRoundTrips) {
    std::string all;
    // All 256 byte values, including those with the longest codes.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(detail::HuffmanDecode(detail::HuffmanEncode(all)), all);
}

// ---- tables and the encoder ----------------------------------------------------------------

TEST(HpackDynamicTable, EvictsOldestAndAnOversizedEntryEmptiesIt) {
    TvynHTTP2_DynamicTable table;
    table.SetMaxTableSize(100);
    // An entry's size is name + value + 32, so 1 + 20 + 32 = 53. A second 53 would make 106, which
    // is over 100.
    table.Add({"a", std::string(20, 'x')});  // 53
    table.Add({"b", std::string(20, 'y')});  // 53: evicts "a"
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Item(0).Name, "b");
    table.Add({"c", ""});  // 33
    EXPECT_EQ(table.UsedSize(), 86u);
    table.SetMaxTableSize(40);  // keeps only the newest
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Item(0).Name, "c");
    // RFC 7541 section 4.4: not an error; the table is left empty.
    EXPECT_NO_THROW(table.Add({"d", std::string(20, 'z')}));
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.UsedSize(), 0u);
    // At size 0 even an entry with an empty name and value (33) cannot fit.
    table.SetMaxTableSize(0);
    EXPECT_NO_THROW(table.Add({"e", ""}));
    EXPECT_EQ(table.Count(), 0u);
}

struct MatchCase {
    const char* name;
    const char* field;
    const char* value;
    std::size_t index;
    bool full;
};

// Dynamic entries take indexes from 62, newest first, so ":authority: example.org" is 62 and
// "x-custom: 1" is 63. A full match wins over a name-only one. Among name-only matches the static
// index wins (":authority" is 1), and for a name that appears more than once the first index is
// taken.
const MatchCase kMatches[] = {
    {"StaticFull", ":method", "GET", 2, true},
    {"StaticFirstNameMatch", ":method", "PUT", 2, false},
    {"ProxyAuthenticateByName", "proxy-authenticate", "Basic", 48, false},
    {"DynamicFullBeatsStaticName", ":authority", "example.org", 62, true},
    {"StaticNameBeatsDynamicName", ":authority", "other.org", 1, false},
    {"DynamicNameOnly", "x-custom", "2", 63, false},
    {"None", "x-none", "", 0, false},
    {"CaseSensitive", ":Method", "GET", 0, false},
};

class HpackBestMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HpackBestMatch, FindsTheSpecifiedEntry) {
    TvynHTTP2_HeaderTable table;
    // The order of these calls fixes the dynamic indexes used in kMatches.
    table.Dynamic().Add({"x-custom", "1"});
    table.Dynamic().Add({":authority", "example.org"});
    const TvynHTTP2_TableMatch match = table.BestMatch(GetParam().field, GetParam().value);
    EXPECT_EQ(match.Index, GetParam().index);
    EXPECT_EQ(match.Full, GetParam().full);
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, HpackBestMatch, ::testing::ValuesIn(kMatches),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HpackEncoder, RepresentationByMatchAndSensitivity) {
    TvynHTTP2_HPACK encoder;
    encoder.HuffmanStrategy = h2huNever;
    const Fields fields{{":method", "GET"},
                        {"password", "secret", true},
                        {"x", std::string(5000, 'v')}};
    const std::vector<std::uint8_t> block = EncodeBlock(encoder, fields);
    ASSERT_GT(block.size(), 20u);
    // 0x82 is static index 2, ":method: GET".
    EXPECT_EQ(block[0], 0x82);
    // 0x10 is a never-indexed literal with a new name, which is how sensitive fields are sent;
    // such a field leaves no table entry. The next 17 bytes end at offset 18.
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 1, block.begin() + 18),
              FromHex("10 08 70617373776f7264 06 736563726574"));
    EXPECT_EQ(block[18], 0x00);  // too big for the table: literal without indexing
    EXPECT_EQ(encoder.DynamicTableLength(), 0u);
    TvynHTTP2_HPACK decoder;
    const Fields decoded = decoder.DecodeFields(block);
    EXPECT_EQ(decoded, fields);
    // The never-indexed representation brings the sensitive flag back on decode.
    EXPECT_TRUE(decoded[1].Sensitive);
}

TEST(HpackEncoder, PendingSizeUpdatesSmallestThenFinal) {
    TvynHTTP2_HPACK encoder;
    encoder.SetDynamicTableSize(100);
    encoder.SetDynamicTableSize(4096);
    const Fields method{{":method", "GET"}};
    // The first 5-bit size update is 31 + 69 = 100, and the second is 31 + 97 + 31·128 = 4096.
    // Both pending sizes are sent, the smallest first and then the final one.
    EXPECT_EQ(EncodeBlock(encoder, method), FromHex("3f45 3fe11f 82"));
    // The updates are sent once, and the next block carries only the field.
    EXPECT_EQ(EncodeBlock(encoder, method), FromHex("82"));
    encoder.SetDynamicTableSize(4096);  // unchanged: nothing pending
    EXPECT_EQ(EncodeBlock(encoder, method), FromHex("82"));
}

TEST(HpackEncoder, StopsAtTheFirstFieldThatDoesNotFit) {
    TvynHTTP2_HPACK encoder;
    encoder.SetDynamicTableSize(256);
    const Fields fields{{":method", "GET"}, {"x-long", std::string(100, 'a')}, {":path", "/"}};
    std::vector<std::uint8_t> buffer(10);
    // The remaining buffer takes the 256 size update and ":method", but not a 100-byte value, so
    // encoding stops there and ":path" is not tried.
    const TvynHTTP2_EncodeResult result = encoder.Encode(buffer, 2, fields);
    EXPECT_EQ(result.FieldsWritten, 1u);
    EXPECT_EQ(result.BytesUsed, 4u);  // size update (3) and 0x82
    EXPECT_EQ(encoder.DynamicTableLength(), 0u);  // the field that did not fit left no entry
    std::vector<std::uint8_t> tiny(1);
    encoder.SetDynamicTableSize(4096);
    // The 4096 update needs 3 bytes, so a 1-byte buffer takes nothing at all, not even the update.
    EXPECT_EQ(encoder.Encode(tiny, 0, fields).BytesUsed, 0u);  // the size update does not fit
}

TEST(HpackEncoder, TextTravelsInTheAnsiCodePage) {
    TvynHTTP2_HPACK encoder;
    encoder.HuffmanStrategy = h2huNever;
    const std::vector<std::uint8_t> block = EncodeBlock(encoder, {{"x-city", "Z\xC3\xBCrich"}});
    // The UTF-8 pair C3 BC becomes the single byte 0xfc, so the value length is 6, not 7. 0x40 is
    // a literal with incremental indexing and a new name.
    EXPECT_EQ(block, FromHex("40 06 782d63697479 06 5afc72696368"));
}

// ---- RFC 7541 Appendix C -------------------------------------------------------------------

TEST(HpackAppendixC2, DecodesEachRepresentation) {
    TvynHTTP2_HPACK decoder;
    EXPECT_EQ(decoder.DecodeFields(FromHex("400a 637573746f6d2d6b6579 0d 637573746f6d2d686561646572")),
              (Fields{{"custom-key", "custom-header"}}));
    // The entry size is 10 + 13 + 32 = 55.
    EXPECT_EQ(decoder.DynamicTableUsedSize(), 55u);
    // 0x04 is a literal without indexing on static name 4, so the table is unchanged.
    EXPECT_EQ(decoder.DecodeFields(FromHex("040c 2f73616d706c652f70617468")), (Fields{{":path", "/sample/path"}}));
    EXPECT_EQ(decoder.DecodeFields(FromHex("1008 70617373776f7264 06 736563726574")),
              (Fields{{"password", "secret", true}}));
    EXPECT_EQ(decoder.DecodeFields(FromHex("82")), (Fields{{":method", "GET"}}));
    // Only the first literal was indexed; the other two representations add nothing.
    EXPECT_EQ(decoder.DynamicTableLength(), 1u);
}

// tableAfter lists the entries as they appear from index 62 on. usedAfter adds 32 to each name +
// value: 10 + 15 + 32 = 57 for ":authority", then 57 + 53 for "cache-control: no-cache" gives 110.
struct AppendixBlock {
    const char* hex;
    Fields fields;
    Fields tableAfter;  // newest first
    std::size_t usedAfter;
};

struct AppendixStory {
    const char* name;
    std::size_t tableSize;
    Th2HuffmanStrategy strategy;
    std::vector<AppendixBlock> blocks;
};

const Fields kRequest1{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
                       {"cache-control", "no-cache"}};
const Fields kRequest3{{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                       {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
const Fields kTable1{{":authority", "www.example.com"}};
const Fields kTable2{{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kTable3{{"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const char* const kDate21 = "Mon, 21 Oct 2013 20:13:21 GMT";
const char* const kDate22 = "Mon, 21 Oct 2013 20:13:22 GMT";
const char* const kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kResponse1{{":status", "302"}, {"cache-control", "private"}, {"date", kDate21},
                        {"location", "https://www.example.com"}};
const Fields kResponse2{{":status", "307"}, {"cache-control", "private"}, {"date", kDate21},
                        {"location", "https://www.example.com"}};
const Fields kResponse3{{":status", "200"}, {"cache-control", "private"}, {"date", kDate22},
                        {"location", "https://www.example.com"}, {"content-encoding", "gzip"}, {"set-cookie", kCookie}};
const Fields kRespTable1{{"location", "https://www.example.com"}, {"date", kDate21}, {"cache-control", "private"},
                         {":status", "302"}};
const Fields kRespTable2{{":status", "307"}, {"location", "https://www.example.com"}, {"date", kDate21},
                         {"cache-control", "private"}};
const Fields kRespTable3{{"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate22}};

const AppendixStory kAppendixStories[] = {
    {"C3_RequestsPlain", 4096, h2huNever,
     {{"828684410f7777772e6578616d706c652e636f6d", kRequest1, kTable1, 57},
      {"828684be58086e6f2d6361636865", kRequest2, kTable2, 110},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, kTable3, 164}}},
    {"C4_RequestsHuffman", 4096, h2huAlways,
     {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, kTable1, 57},
      {"828684be5886a8eb10649cbf", kRequest2, kTable2, 110},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, kTable3, 164}}},
    {"C5_ResponsesPlain", 256, h2huNever,
     {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768"
       "747470733a2f2f7777772e6578616d706c652e636f6d",
       kResponse1, kRespTable1, 222},
      {"4803333037c1c0bf", kResponse2, kRespTable2, 222},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153"
       "444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
       kResponse3, kRespTable3, 215}}},
    {"C6_ResponsesHuffman", 256, h2huAlways,
     {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3",
       kResponse1, kRespTable1, 222},
      {"4883640effc1c0bf", kResponse2, kRespTable2, 222},
      {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       kResponse3, kRespTable3, 215}}},
};

class HpackAppendixC : public ::testing::TestWithParam<AppendixStory> {};

void ExpectTable(const TvynHTTP2_HPACK& hpack, const AppendixBlock& block) {
    // ASSERT returns from this helper before Find is called past the table's end.
    ASSERT_EQ(hpack.DynamicTableLength(), block.tableAfter.size());
    for (std::size_t i = 0; i < block.tableAfter.size(); ++i) {
        EXPECT_EQ(*hpack.Table().Find(62 + i), block.tableAfter[i]) << "index " << 62 + i;
    }
    EXPECT_EQ(hpack.DynamicTableUsedSize(), block.usedAfter);
}

TEST_P(HpackAppendixC, DecodesWithTableStates) {
    TvynHTTP2_HPACK decoder;
    // The response examples assume a 256-byte table without an update in their bytes. The decoder
    // is first fed the update 31 + 97 + 128 = 256, and a 4096 story decodes an empty block
    // instead.
    decoder.DecodeFields(FromHex(GetParam().tableSize == 4096 ? "" : "3fe101"));  // 256
    for (const AppendixBlock& block : GetParam().blocks) {
        EXPECT_EQ(decoder.DecodeFields(FromHex(block.hex)), block.fields);
        ExpectTable(decoder, block);
    }
}

TEST_P(HpackAppendixC, EncodesTheRfcBytes) {
    TvynHTTP2_HPACK encoder;
    encoder.HuffmanStrategy = GetParam().strategy;
    encoder.SetDynamicTableSize(GetParam().tableSize);
    bool first = true;
    for (const AppendixBlock& block : GetParam().blocks) {
        std::vector<std::uint8_t> bytes = EncodeBlock(encoder, block.fields);
        // With a non-default size, the encoder's first block opens with the 3-byte update (3f e1
        // 01). That update is absent from the RFC bytes, so it is cut off; a 4096 setting leaves
        // nothing pending.
        if (first && GetParam().tableSize != 4096) bytes.erase(bytes.begin(), bytes.begin() + 3);
        first = false;
        EXPECT_EQ(bytes, FromHex(block.hex));
        ExpectTable(encoder, block);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, HpackAppendixC, ::testing::ValuesIn(kAppendixStories),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HpackDecodeLines, NameEqualsValueForTheRange) {
    TvynHTTP2_HPACK decoder;
    const std::vector<std::uint8_t> bytes = FromHex("ff 8286 ff");
    std::vector<std::string> list{"stale"};
    // The 0xff bytes outside the range would fail as truncated integers, so passing shows that
    // only the 3 bytes from offset 1 are read. The test also expects the list's old content to be
    // gone.
    decoder.Decode(bytes, 1, 3, list);
    EXPECT_EQ(list, (std::vector<std::string>{":method=GET", ":scheme=http"}));
}

}  // namespace
}  // namespace vyn
