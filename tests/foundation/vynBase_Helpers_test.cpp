/*
 * Checks the helper functions against tables of known answers. It covers percent-encoding by
 * UTF-16 units and by UTF-8 bytes, hex and base64 conversion, HMAC-SHA-256 with OpenSSL digests on
 * and off, SHA-1, timestamps under fixed time zones, GUID-style ids, text search and wildcards,
 * URL splitting, tick arithmetic, UTF-8 repair, code-page conversion, byte copying and process
 * helpers. The HMAC tests run twice through a bool parameter, and their fixture turns OpenSSL back
 * on afterwards. The time tests use a fixture that saves and restores TZ.
 */
#include "foundation/vynBase_Helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "platform/vynPlatform_Base64.h"

namespace vyn {
namespace {

// Renders bytes as lower-case hex, two digits per byte with the high nibble first, so 0xAB gives
// "ab".
std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Copies each char of s into one byte, so the result holds exactly the bytes of the literal.
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// ---- percent-encoding -------------------------------------------------------------------------

struct PercentCase {
    const char* text;
    const char* units;
    const char* utf8;
};

TEST(PercentEncoding, BothRulesOnTable) {
    // PercentEncodeUnits writes a UTF-16 unit below 0x100 as %XX and a larger one as %XXXX, so a
    // character beyond the BMP yields two four-digit escapes. PercentEncodeUtf8 escapes each UTF-8
    // byte instead. Both keep unreserved characters and use upper-case digits.
    const PercentCase cases[] = {
        {"a b/c", "a%20b%2Fc", "a%20b%2Fc"},
        {"~-._", "~-._", "~-._"},
        {"AZaz09", "AZaz09", "AZaz09"},
        {"k=v&x+y", "k%3Dv%26x%2By", "k%3Dv%26x%2By"},
        {"\xC3\xA9", "%E9", "%C3%A9"},                       // U+00E9
        {"\xE2\x82\xAC", "%20AC", "%E2%82%AC"},              // U+20AC
        {"\xF0\x9F\x99\x82", "%D83D%DE42", "%F0%9F%99%82"},  // U+1F642: two UTF-16 units
        {"\x01\x7F", "%01%7F", "%01%7F"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentEncodeUnits(c.text), c.units) << c.text;
        EXPECT_EQ(PercentEncodeUtf8(c.text), c.utf8) << c.text;
    }
}

TEST(PercentEncoding, UnreservedCharactersAreExactlyTheSixtySix) {
    int count = 0;
    // The scan runs past ASCII: 52 letters, 10 digits and -._~ give 66, so no non-ASCII letter may
    // count.
    for (char32_t c = 0; c < 0x300; ++c) count += IsUnreservedChar(c);
    EXPECT_EQ(count, 66);
    EXPECT_FALSE(IsUnreservedChar(U'\u00E9'));
}

// ---- hexadecimal and base64 -------------------------------------------------------------------

TEST(Hex, HexToBase64Examples) {
    // An odd trailing hex digit is dropped, so "4D6" encodes like "4D", and lower-case digits are
    // accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"4D", "TQ=="},
        {"4D61", "TWE="},
        {"4D616E", "TWFu"},
        {"4D6", "TQ=="},
        {"4d616e", "TWFu"},
        // SHA-1 of the RFC 6455 sample key + GUID, as hex, gives the sample accept value.
        {"b37a4f2cc0624f1690f64606cf385945b2bec4ea", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
    };
    for (const auto& [hex, b64] : cases) EXPECT_EQ(HexToBase64(hex), b64) << hex;
}

TEST(Hex, BytesCharsAndErrors) {
    EXPECT_EQ(HexToBytes("00ff7F8a"), (TBytes{0x00, 0xFF, 0x7F, 0x8A}));
    // As in the base64 table, the unpaired last digit c is ignored.
    EXPECT_EQ(HexToBytes("abc"), (TBytes{0xAB}));
    EXPECT_EQ(HexToChars("41e9"), "A\xC3\xA9");  // one character per pair: U+0041, U+00E9
    // A non-hex letter, a blank or a sign is rejected by both converters.
    for (const char* bad : {"zz", "0g", "1 ", "-1"}) {
        EXPECT_THROW(HexToBytes(bad), EConvertError) << bad;
        EXPECT_THROW(HexToBase64(bad), EConvertError) << bad;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    TBytes data;
    // Lengths 0 to 69 cover every remainder mod 3 and so every padding form. n*37+200 is truncated
    // to a byte, so n=2 gives 274-256=18.
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
        data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
}

TEST(Base64, DecodeTable) {
    // Decoding accepts missing padding and skips CR, LF and blanks, so " TWFu TQ== " joins two
    // groups into ManM.
    const std::pair<const char*, const char*> good[] = {
        {"", ""},    {"TQ==", "M"}, {"TWE=", "Ma"},      {"TWFu", "Man"},
        {"TQ", "M"}, {"TWE", "Ma"}, {"TW\r\nFu", "Man"}, {" TWFu TQ== ", "ManM"},
    };
    for (const auto& [text, plain] : good) EXPECT_EQ(Base64Decode(text), Bytes(plain)) << text;
    // Rejected are a lone leftover character, partial or extra padding, leading padding, data
    // after padding, the '-' alphabet variant, a non-ASCII byte and '=' inside a group.
    for (const char* bad : {"T", "TQ=", "TQ===", "=TQ", "TQ==TQ==", "TW-u", "TWFu\x80", "TW=u"}) {
        EXPECT_THROW(Base64Decode(bad), EConvertError) << bad;
    }
}

TEST(Base64, ErrorDoesNotEchoTheInput) {
    try {
        // The test requires that no part of the input text appears in the error message.
        Base64Decode("c2VjcmV0!!");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()).find("c2Vj"), std::string::npos);
    }
}

TEST(Base64, EncodeTextInAnsiOrUtf8) {
    // Values from Python: base64.b64encode("Grüße €".encode("cp1252" / "utf-8")).
    EXPECT_EQ(Base64EncodeText("Gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC",
                               false),
              "R3L832UggA==");
    EXPECT_EQ(Base64EncodeText("Gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC",
                               true),
              "R3LDvMOfZSDigqw=");
}

// ---- HMAC and SHA-256 -------------------------------------------------------------------------

struct HmacCase {
    std::string text;
    TBytes key;
    const char* hex;
    const char* b64;
};

// Expected values computed with Python's hmac and hashlib.
const TBytes kHighKey = {0x00, 0x7f, 0x80, 0xff, 0xc3, 0xa9, 0x10, 0x20};
// The cases cover an empty message, key bytes at and above 0x80, a message spanning several
// 64-byte blocks, multibyte text, and a 256-byte key longer than the block, which HMAC hashes
// first. A null b64 means only the hex form is checked.
const HmacCase kHmacCases[] = {
    {"Hi There", TBytes(20, 0x0b), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     nullptr},
    {"", kHighKey, "2b28ca3a7eeb1113ab07a9fbe3039c924892e64e845fac1e7508c28911cf64d8",
     "KyjKOn7rEROrB6n74wOckkiS5k6EX6wedQjCiRHPZNg="},
    {"hello", kHighKey, "256772e9185123c0c3ac8ef580a148baad05e25d4c18cc894e5c8fa1b89da76a",
     "JWdy6RhRI8DDrI71gKFIuq0F4l1MGMyJTlyPobidp2o="},
    {"Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x99\x82",
     kHighKey, "fe69d5adf06b248748a7d107c6f74543e3a6f1ddae87e63e6e9b2c3b60bb8873",
     "/mnVrfBrJIdIp9EHxvdFQ+Om8d2uh+Y+bpssO2C7iHM="},
    {std::string(200, 'a'), kHighKey, "8a6a68e562989ddfe3d45b895347a891ceaf31d5a62edd6da119d166daedc331",
     "impo5WKYnd/j1FuJU0eokc6vMdWmLt1toRnRZtrtwzE="},
    {"long key",
     [] {
         TBytes k(256);
         for (int i = 0; i < 256; ++i) k[i] = static_cast<std::uint8_t>(i);
         return k;
     }(),
     "be5c32fc41bd109a5d9da9bf8432c26eb735f97963f0ca268cd27fbf54e66265", nullptr},
};

class HmacPaths : public ::testing::TestWithParam<bool> {
protected:
    // true turns off the OpenSSL digests so the built-in code runs, and TearDown turns them back
    // on so later tests see the default path.
    void SetUp() override { SetOpenSslDigestsDisabled(GetParam()); }
    void TearDown() override { SetOpenSslDigestsDisabled(false); }
};

TEST_P(HmacPaths, KnownAnswersWithAndWithoutOpenSsl) {
    // Sha256IsAvailable reports false exactly while the digests are turned off.
    EXPECT_EQ(Sha256IsAvailable(), !GetParam());
    for (const auto& c : kHmacCases) {
        // The bool argument selects base64 output instead of lower-case hex.
        EXPECT_EQ(HmacSha256Text(c.text, c.key, false), c.hex) << c.text.substr(0, 10);
        if (c.b64) {
            EXPECT_EQ(HmacSha256Text(c.text, c.key, true), c.b64) << c.text.substr(0, 10);
        }
    }
}

// Parameter true, the disabled OpenSSL path, is named BuiltIn.
INSTANTIATE_TEST_SUITE_P(Digest, HmacPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BuiltIn" : "OpenSsl"; });

TEST(Sha256, BuiltInMatchesOpenSslAcrossBlockBoundaries) {
    EXPECT_EQ(Hex(detail::Sha256(Bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(detail::Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One block holds at most 55 data bytes, since the 0x80 marker and the 8-byte length take the
    // other 9 of 64. Lengths 56 and 63 force a second block, and 119 and 120 test the same edge at
    // two blocks.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        const TBytes data(n, 'x');
        // Each length is hashed by the built-in detail::Sha256 and by Sha256Hex, and the results
        // must agree.
        EXPECT_EQ(Hex(detail::Sha256(data)), Sha256Hex(data)) << n;
    }
}

TEST(Sha1, KnownAnswer) {
    // The expected digest is the hex that the HexToBase64 table above encodes.
    EXPECT_EQ(Sha1Hex(Bytes("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
}

// ---- time ---------------------------------------------------------------------------------------

// Runs a test body in a fixed time zone and restores the previous one.
class TimeZone : public ::testing::Test {
protected:
    // tzset makes the C library reread TZ, and without it conversions keep using the old zone.
    void Use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        // An unset TZ is kept apart from an empty one, so TearDown can unset it rather than set it
        // to empty.
        const char* old = std::getenv("TZ");
        FOld = old ? old : "";
        FHadTz = old != nullptr;
    }
    void TearDown() override {
        if (FHadTz) {
            setenv("TZ", FOld.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string FOld;
    bool FHadTz = false;
};

// Builds a local wall-clock time, with ms defaulting to 0.
TvynLocalDateTime Local(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    const local_days date{year{y} / month{mo} / day{d}};
    return TvynLocalDateTime(date + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms});
}

TEST_F(TimeZone, UtcBasicTimestampPadsAndConvertsWithTheCurrentOffset) {
    Use("UTC0");
    EXPECT_EQ(UtcBasicTimestamp(Local(2025, 5, 4, 1, 2, 3)), "20250504T010203Z");
    // Milliseconds are dropped, not rounded, so 23:59:59.999 stays 235959.
    EXPECT_EQ(UtcBasicTimestamp(Local(2024, 1, 31, 23, 59, 59, 999)), "20240131T235959Z");
    Use("EST5");  // fixed UTC-5: local 20:02:03 on 3 May is 01:02:03 UTC on 4 May
    EXPECT_EQ(UtcBasicTimestamp(Local(2025, 5, 3, 20, 2, 3)), "20250504T010203Z");
    Use("XYZ-9");  // UTC+9 across midnight backwards
    EXPECT_EQ(UtcBasicTimestamp(Local(2025, 1, 1, 8, 0, 0)), "20241231T230000Z");
}

TEST_F(TimeZone, UnixTimeText) {
    Use("UTC0");
    EXPECT_EQ(UnixTimeText(Local(1970, 1, 1, 0, 0, 0), false), "0");
    // With millis the text is the seconds followed by three millisecond digits, so 0 becomes 0000
    // and 1706745599 with 42 ms becomes 1706745599042.
    EXPECT_EQ(UnixTimeText(Local(1970, 1, 1, 0, 0, 0), true), "0000");
    EXPECT_EQ(UnixTimeText(Local(2024, 1, 31, 23, 59, 59, 42), false), "1706745599");
    EXPECT_EQ(UnixTimeText(Local(2024, 1, 31, 23, 59, 59, 42), true), "1706745599042");
    // One second before the epoch gives a negative count.
    EXPECT_EQ(UnixTimeText(Local(1969, 12, 31, 23, 59, 59), false), "-1");
    Use("EST5");
    // In UTC-5, 19:00 on 31 Dec 1969 is the epoch.
    EXPECT_EQ(UnixTimeText(Local(1969, 12, 31, 19, 0, 0), false), "0");
}

TEST_F(TimeZone, ZeroMeansNow) {
    Use("EST5");
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // With no argument LocalToUtc takes the current time, and the 5 s bound allows for delay
    // between the two clock reads.
    const auto utc = LocalToUtc();
    EXPECT_LT(abs(duration_cast<milliseconds>(utc - now).count()), 5000);
    const auto local = NowLocal();
    EXPECT_EQ(local.time_since_epoch() - LocalToUtc(local).time_since_epoch(), -hours{5});  // EST5 is UTC-5
}

// ---- identifiers, texts, URLs ---------------------------------------------------------------

TEST(NewHexId, FreshUpperCaseVersion4Guids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewHexId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        // Index 12 is the first digit of the third group, the version nibble of a version 4 GUID.
        EXPECT_EQ(id[12], '4') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Texts, ReplaceAndContains) {
    EXPECT_EQ(ReplaceAllText("a-b-c", "-", "--"), "a--b--c");
    // Matches are replaced left to right without overlap, so "aaa" gives one match and then a
    // leftover a.
    EXPECT_EQ(ReplaceAllText("aaa", "aa", "b"), "ba");
    // Replacement is case-sensitive, unlike ContainsTextNoCase below.
    EXPECT_EQ(ReplaceAllText("Abc", "a", "x"), "Abc");
    // An empty pattern leaves the text unchanged.
    EXPECT_EQ(ReplaceAllText("abc", "", "x"), "abc");
    EXPECT_TRUE(ContainsTextNoCase("Sec-WebSocket-Protocol", "websocket"));
    EXPECT_TRUE(ContainsTextNoCase("\xC3\x89T\xC3\x89", "\xC3\xA9t"));  // ÉTÉ contains ét
    // An empty needle is never reported as found.
    EXPECT_FALSE(ContainsTextNoCase("abc", ""));
    EXPECT_FALSE(ContainsTextNoCase("abc", "abcd"));
}

TEST(Texts, MatchesWildcardTable) {
    // Matching ignores case, including inside sets. [!...] negates a set, and an unclosed [ is
    // matched literally. The last case has many stars and a letter that the text lacks.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"report.TXT", "*.txt", true},
        {"report.txt", "*.doc", false},
        {"a", "?", true},
        {"", "?", false},
        {"", "*", true},
        {"abc", "a*c", true},
        {"abcbc", "a*bc", true},
        {"abcd", "a*c", false},
        {"b1", "[abc]?", true},
        {"d1", "[a-c]1", false},
        {"d1", "[!a-c]1", true},
        {"B", "[a-c]", true},
        {"[x", "[x", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
    };
    for (const auto& [text, mask, want] : cases)
        EXPECT_EQ(MatchesWildcard(text, mask), want) << text << " " << mask;
}

struct UrlCase {
    const char* url;
    const char* protocol;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
};

TEST(SplitUrl, Table) {
    // When a part is absent the port and query are empty and the path is /. User info and the
    // fragment are dropped, IPv6 brackets are removed, and backslashes in the path, but not in the
    // query, become slashes.
    const UrlCase cases[] = {
        {"wss://h:8883/mqtt?x=1#f", "wss", "h", "8883", "/mqtt", "x=1"},
        {"wss://h", "wss", "h", "", "/", ""},
        {"HTTPS://user:pw@host.example:443/a/b/", "HTTPS", "host.example", "443", "/a/b/", ""},
        {"ws://[::1]:9001/mqtt", "ws", "::1", "9001", "/mqtt", ""},
        {"ws://[fe80::1]/", "ws", "fe80::1", "", "/", ""},
        {"http://h\\a\\b?q=\\x", "http", "h", "", "/a/b", "q=\\x"},
        {"http://h/p#frag", "http", "h", "", "/p", ""},
        {"http://h:1?x=1", "http", "h", "1", "/", "x=1"},
        {"host:80/path", "", "host", "80", "/path", ""},
        {"", "", "", "", "/", ""},
    };
    for (const auto& c : cases) {
        // Prefilling with stale shows that every requested part is overwritten, with empty text
        // where the part is absent.
        std::string protocol = "stale", host = "stale", port = "stale", path = "stale", query = "stale";
        SplitUrl(c.url, &protocol, &host, &port, &path, &query);
        EXPECT_EQ(protocol, c.protocol) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(query, c.query) << c.url;
    }
    std::string host;
    // A null pointer skips that output, and trailing outputs may be left out.
    SplitUrl("wss://only.host:1/", nullptr, &host);
    EXPECT_EQ(host, "only.host");
}

// ---- ticks --------------------------------------------------------------------------------------

TEST(Ticks, ElapsedIsWrapSafeInThe32BitRange) {
    EXPECT_EQ(TickElapsedMs(100, 350), 250u);
    // The difference is taken modulo 2^64, so 0x10 - 0xFFFFFFFFFFFFFFF0 wraps to 0x20.
    EXPECT_EQ(TickElapsedMs(0xFFFFFFFFFFFFFFF0ull, 0x10), 0x20u);
    // Readings kept to 32 bits across a wrap: the low 32 bits of the result are right.
    EXPECT_EQ(static_cast<std::uint32_t>(TickElapsedMs(0xFFFFFFF0u, 0x10u)), 0x20u);
    const std::uint64_t a = TickCountMs();
    // Successive readings never go backwards.
    EXPECT_GE(TickCountMs(), a);
}

// ---- text and bytes -----------------------------------------------------------------------------

TEST(Utf8, MalformedSequencesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // truncated
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    // Each invalid byte becomes U+FFFD, so an overlong pair gives two and a surrogate three.
    for (const auto& [in, want] : cases) EXPECT_EQ(Utf8BytesToText(Bytes(in)), want);
    // A bad byte anywhere in a long ASCII run, which the validator skips a word at a time.
    for (std::size_t at = 0; at < 24; ++at) {
        std::string text(24, 'a');
        text[at] = '\xFF';
        EXPECT_FALSE(detail::IsValidUtf8(text)) << at;
        EXPECT_EQ(Utf8BytesToText(Bytes(text)),
                  std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(23 - at, 'a'));
    }
    EXPECT_EQ(TextToUtf8Bytes("\xC3\xA9"), (TBytes{0xC3, 0xA9}));
}

TEST(Utf8, AnsiCodePageRoundTrip) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xC5\x92\xE2\x84\xA2";  // aé€Œ™
    // Each character maps to one code-page byte, and converting back restores the text exactly.
    EXPECT_EQ(Utf8ToAnsi(text), "a\xE9\x80\x8C\x99");
    EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(text)), text);
    EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");  // not in the code page
}

TEST(Bytes, AppendAndCopy) {
    TBytes dst{1, 2};
    // Appending an empty source leaves the destination unchanged.
    AppendBytes(TBytes{}, dst);
    AppendBytes(TBytes{3}, dst);
    EXPECT_EQ(dst, (TBytes{1, 2, 3}));
    TBytes to(3, 0);
    // The first 2 source bytes are copied to the start of the destination, and the rest of it is
    // left as it was.
    CopyBytes(TBytes{7, 8, 9}, to, 2);
    EXPECT_EQ(to, (TBytes{7, 8, 0}));
    CopyBytes(TBytes{}, to, 0);
    // A count beyond the source's size throws out_of_range instead of copying part of it.
    EXPECT_THROW(CopyBytes(TBytes{1}, to, 2), std::out_of_range);
}

TEST(Process, ProgramDirectory) {
    const std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    // The directory text ends with a slash, so a file name can be appended directly.
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(Process, FreeAndClearClearsTheReferenceBeforeDestroying) {
    struct Probe {
        std::unique_ptr<Probe>* ref;
        bool* clearedFirst;
        // The destructor records whether the owning pointer was already null when it ran.
        ~Probe() { *clearedFirst = (*ref == nullptr); }
    };
    std::unique_ptr<Probe> p;
    bool clearedFirst = false;
    p.reset(new Probe{&p, &clearedFirst});
    // FreeAndClear must null the pointer before destroying the object, so the destructor sees no
    // live reference to itself.
    FreeAndClear(p);
    EXPECT_TRUE(clearedFirst);
}

}  // namespace
}  // namespace vyn
