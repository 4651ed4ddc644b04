// The hpack-test-case stories (see hpack-test-case/SOURCE.md), read for the HPACK tests: every
// case of a story shares one compression context. Needs VYN_HPACK_STORIES_DIR.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http2/vynHTTP2_HPACK.h"

namespace vyn::test {

// One case of a story; cases are returned in file order.
struct StoryCase {
    // An explicit header_table_size of 0 reads the same as an absent one.
    std::size_t tableSize = 0;  // 0 when the case does not set one
    // Kept as the hex text from the file; nothing here decodes it.
    std::string wire;           // hex
    std::vector<TvynHTTP2_TableEntry> headers;
};

// Just enough JSON for the stories: objects, arrays, strings, numbers.
class StoryReader {
public:
    explicit StoryReader(std::string text) : FText(std::move(text)) {}

    // Only the top-level "cases" member is collected, and every other member is skipped. Each
    // array item is parsed by ReadCase.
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
                // ReadNumber takes a run of digits only. A sign, fraction or missing number leaves
                // stoul with text it cannot fully use, and an empty run throws
                // std::invalid_argument.
                c.tableSize = std::stoul(ReadNumber());
            } else if (key == "wire") {
                c.wire = ReadString();
            } else if (key == "headers") {
                ReadArray([&] {
                    // Each header is an object whose member name is the field name. Every member
                    // becomes its own field, in order.
                    ReadObject([&](const std::string& name) { c.headers.push_back({name, ReadString()}); });
                });
            } else {
                SkipValue();
            }
        });
        return c;
    }

    // Loops until '}' and swallows at most one comma after each member. Commas are not required,
    // and a trailing one is accepted. The final increment consumes the '}'.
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
        // at() throws std::out_of_range on an unterminated string instead of reading past the
        // text.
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

    // Four hex digits never exceed 0xFFFF, so at most three bytes are needed. For example, 0xE9
    // gives C3 A9.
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
        // Picks the value's kind by its first non-space character, and treats anything that is not
        // a string, object or array as a number.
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

    // Skipping whitespace moves FPos for good. At the end of the text, at() throws
    // std::out_of_range.
    char Peek() {
        while (std::isspace(static_cast<unsigned char>(FText.at(FPos)))) ++FPos;
        return FText[FPos];
    }

    void Expect(char c) {
        // ASSERT_EQ returns only from Expect on a mismatch. The position is then not advanced, and
        // the caller goes on parsing.
        ASSERT_EQ(Peek(), c) << "at " << FPos;
        ++FPos;
    }

    std::string FText;
    std::size_t FPos = 0;
};

// The story files of one encoder directory (or raw-data), in name order.
inline std::vector<std::filesystem::path> StoryFiles(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path root = VYN_HPACK_STORIES_DIR;
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) files.push_back(entry.path());
    // directory_iterator gives no set order, so the sort makes the order of stories repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

inline std::vector<StoryCase> ReadStory(const std::filesystem::path& file) {
    // A missing file leaves the text empty, and the first Peek then throws std::out_of_range.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return StoryReader(text.str()).Cases();
}

}  // namespace vyn::test
