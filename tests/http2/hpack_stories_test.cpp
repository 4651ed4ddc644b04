// The hpack-test-case interoperability stories (see hpack-test-case/SOURCE.md): every case of a
// story shares one compression context. Independent encoders' wire bytes are decoded by us,
// and our own encodings of the raw header lists are decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hpack_test_util.h"
#include "http2/vynHTTP2_HPACK.h"

namespace vyn {
namespace {

using Fields = std::vector<TvynHTTP2_TableEntry>;

struct StoryCase {
    std::size_t tableSize = 0;  // 0 when the case does not set one
    std::string wire;           // hex
    Fields headers;
};

// Just enough JSON for the stories: objects, arrays, strings, numbers.
class StoryReader {
public:
    explicit StoryReader(std::string text) : FText(std::move(text)) {}

    std::vector<StoryCase> Cases() {
        std::vector<StoryCase> cases;
        ReadObject([&](const std::string& key) {
            if (key != "cases") return SkipValue();
            ReadArray([&] { cases.push_back(ReadCase()); });
        });
        return cases;
    }

private:
    StoryCase ReadCase() {
        StoryCase c;
        ReadObject([&](const std::string& key) {
            if (key == "header_table_size") {
                c.tableSize = std::stoul(ReadNumber());
            } else if (key == "wire") {
                c.wire = ReadString();
            } else if (key == "headers") {
                ReadArray([&] {
                    ReadObject([&](const std::string& name) { c.headers.push_back({name, ReadString()}); });
                });
            } else {
                SkipValue();
            }
        });
        return c;
    }

    template <typename OnMember>
    void ReadObject(OnMember onMember) {
        Expect('{');
        while (Peek() != '}') {
            const std::string key = ReadString();
            Expect(':');
            onMember(key);
            if (Peek() == ',') ++FPos;
        }
        ++FPos;
    }

    template <typename OnItem>
    void ReadArray(OnItem onItem) {
        Expect('[');
        while (Peek() != ']') {
            onItem();
            if (Peek() == ',') ++FPos;
        }
        ++FPos;
    }

    std::string ReadString() {
        Expect('"');
        std::string out;
        while (FText.at(FPos) != '"') {
            char c = FText[FPos++];
            if (c == '\\') {
                c = FText.at(FPos++);
                if (c == 'u') {
                    const unsigned code = std::stoul(FText.substr(FPos, 4), nullptr, 16);
                    FPos += 4;
                    AppendUtf8(out, code);
                    continue;
                }
                c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            }
            out.push_back(c);
        }
        ++FPos;
        return out;
    }

    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    std::string ReadNumber() {
        const std::size_t start = FPos;
        while (std::isdigit(static_cast<unsigned char>(FText.at(FPos)))) ++FPos;
        return FText.substr(start, FPos - start);
    }

    void SkipValue() {
        const char c = Peek();
        if (c == '"') {
            ReadString();
        } else if (c == '{') {
            ReadObject([&](const std::string&) { SkipValue(); });
        } else if (c == '[') {
            ReadArray([&] { SkipValue(); });
        } else {
            ReadNumber();
        }
    }

    char Peek() {
        while (std::isspace(static_cast<unsigned char>(FText.at(FPos)))) ++FPos;
        return FText[FPos];
    }

    void Expect(char c) {
        ASSERT_EQ(Peek(), c) << "at " << FPos;
        ++FPos;
    }

    std::string FText;
    std::size_t FPos = 0;
};

const std::filesystem::path kStories = VYN_HPACK_STORIES_DIR;

std::vector<std::filesystem::path> StoryFiles(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kStories / dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<StoryCase> ReadStory(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return StoryReader(text.str()).Cases();
}

class HpackStoryWire : public ::testing::TestWithParam<const char*> {};

TEST_P(HpackStoryWire, DecodesEveryCaseInOrder) {
    const auto files = StoryFiles(GetParam());
    ASSERT_GE(files.size(), 30u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        TvynHTTP2_HPACK decoder;
        std::size_t seqno = 0;
        for (const StoryCase& c : ReadStory(file)) {
            if (c.tableSize != 0) decoder.DynamicTableSizeLimit = c.tableSize;
            ASSERT_EQ(decoder.DecodeFields(test::FromHex(c.wire)), c.headers) << "case " << seqno;
            ++seqno;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IndependentEncoders, HpackStoryWire,
                         ::testing::Values("nghttp2-change-table-size", "python-hpack"),
                         [](const auto& i) {
                             std::string name = i.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class HpackStoryRoundTrip : public ::testing::TestWithParam<Th2HuffmanStrategy> {};

TEST_P(HpackStoryRoundTrip, OurEncodingDecodesBack) {
    std::size_t totalBytes = 0;
    for (const auto& file : StoryFiles("raw-data")) {
        SCOPED_TRACE(file.filename().string());
        TvynHTTP2_HPACK encoder;
        TvynHTTP2_HPACK decoder;
        encoder.HuffmanStrategy = GetParam();
        std::size_t seqno = 0;
        for (const StoryCase& c : ReadStory(file)) {
            const std::vector<std::uint8_t> block = test::EncodeBlock(encoder, c.headers);
            totalBytes += block.size();
            ASSERT_EQ(decoder.DecodeFields(block), c.headers) << "case " << seqno;
            EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
            ++seqno;
        }
    }
    EXPECT_GT(totalBytes, 0u);
}

std::string StrategyName(const ::testing::TestParamInfo<Th2HuffmanStrategy>& info) {
    static const char* const kNames[] = {"Never", "Always", "IfSmaller"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(RawData, HpackStoryRoundTrip, ::testing::Values(h2huNever, h2huAlways, h2huIfSmaller),
                         StrategyName);

}  // namespace
}  // namespace vyn
