/*
 * Checks the vyn JSON reader and writer. Most cases read text and compare what GetText writes
 * back, so each expected string covers both sides at once. The other cases walk nodes by key or
 * index, or build an object with AddPair, AddObject and AddArray. The expected strings show a
 * lenient reader. It takes optional commas, any-case literals and # comments, and it keeps
 * whatever it read before a failure.
 */
#include "foundation/vynJSON.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

// Read's own result is dropped, so a failed read shows only in what the object kept.
TvynJSON Parsed(std::string_view text) {
    TvynJSON j;
    j.Read(text);
    return j;
}

// Pairs an input with the exact text the writer must give after reading it.
struct ReadCase {
    const char* text;
    const char* written;  // what the writer gives back
};

class JSONRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JSONRead, LenientReaderAndWriter) { EXPECT_EQ(Parsed(GetParam().text).GetText(), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONRead,
    ::testing::Values(ReadCase{R"({"a":1 "b":2,})", R"({"a":1,"b":2})"},  // commas optional, trailing accepted
                      ReadCase{R"({"a":TRUE,"b":False,"c":NULL})", R"({"a":true,"b":false,"c":null})"},
                      ReadCase{R"({"n":-1.5e+3,"m":+7})", R"({"n":-1.5e+3,"m":+7})"},
                      ReadCase{"{\n# a comment\n\"a\" : \"x\" # another\n}", R"({"a":"x"})"},
                      ReadCase{R"({"s":"q\"uote","t":"back\\","u":"\u00e9"})", R"({"s":"q\"uote","t":"back\\","u":"\u00e9"})"},
                      ReadCase{R"([1,"two",[3,{"four":4}],{}])", R"([1,"two",[3,{"four":4}],{}])"},
                      ReadCase{R"( [1,2])", "{}"},                           // a blank first: read as an object
                      ReadCase{R"({"a":1,"b":@,"c":3})", R"({"a":1})"},       // stops at the failure
                      ReadCase{R"({"a":"unterminated)", "{}"},
                      ReadCase{R"({"a":1.})", "{}"},
                      ReadCase{"", "{}"},
                      ReadCase{"[]", "[]"}));

TEST(JSON, NodesLookupsAndEscapedQuotes) {
    TvynJSON j = Parsed(R"({"status":"assigned","a":"say \"hi\"","o":{"k":[1,2]},"l":[true]})");
    ASSERT_EQ(j.Count(), 4);
    EXPECT_EQ(j.GetNode("status")->Value(), "assigned");
    EXPECT_EQ(j.GetNode("Status"), nullptr);  // case-sensitive
    EXPECT_EQ(j.GetNode("a")->Value(), R"(say \"hi\")");  // never unescaped
    EXPECT_EQ(j.GetNode("o")->JSONType, vynJSONObject);
    // Item is zero-based, so index 1 of [1,2] is "2".
    EXPECT_EQ(j.GetNode("o")->Node("k")->Item(1)->Value(), "2");
    // Value of an object or array node is its compact JSON text, not a scalar.
    EXPECT_EQ(j.GetNode("o")->Value(), R"({"k":[1,2]})");
    EXPECT_EQ(j.GetNode("l")->Value(), "[true]");
    // Four pairs hold indexes 0 to 3, so 4 and -1 both fall outside and give null.
    EXPECT_EQ(j.GetItem(4), nullptr);
    EXPECT_EQ(j.GetItem(-1), nullptr);
}

TEST(JSON, DeepNestingStopsTheReadingInsteadOfTheStack) {
    // Has 100000 unclosed brackets after "a". The reader must give up at some depth and return,
    // not overflow the stack, and it still reports one entry.
    const std::string deep = "{\"a\":" + std::string(100000, '[');
    TvynJSON j = Parsed(deep);
    EXPECT_EQ(j.Count(), 1);
}

TEST(JSON, AddingReplacesAndEscapes) {
    TvynJSON j;
    j.AddPair("alg", "HS256");
    j.AddPair("n", 3);
    // 1 << 40 is 1099511627776, which checks that 64-bit integers are written whole.
    j.AddPair("big", std::int64_t{1} << 40);
    j.AddPair("f", 1.5);
    j.AddPair("ok", true);
    j.AddPair("nothing");
    // JSON-looking text is written unquoted, the same as AddObject does.
    j.AddPair("raw", R"({"x":1})");
    j.AddObject("obj", R"({"y":2})");
    j.AddArray("arr", "[1,2]");
    j.AddPair("n", 4);  // replaces
    EXPECT_EQ(j.GetText(),
              R"({"alg":"HS256","n":4,"big":1099511627776,"f":1.5,"ok":true,"nothing":null,"raw":{"x":1},"obj":{"y":2},"arr":[1,2]})");
    TvynJSON e;
    e.EscapeStrings = true;
    e.AddPair("path", "a/b \"c\"\\\n\x01é");
    EXPECT_EQ(e.GetText(), R"({"path":"a\/b \"c\"\\\n\u0001\u00E9"})");
    EXPECT_EQ(TvynJSON().GetText(), "{}");
}

}  // namespace
}  // namespace vyn
