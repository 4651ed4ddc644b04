// Cross-check of the HPACK encoder against Debian's python3-hpack (hpack_python_check.py): our
// encodings of the raw-data stories, under each Huffman strategy, decode there to the same
// header lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vynBase_Helpers.h"
#include "hpack_stories.h"
#include "hpack_test_util.h"
#include "http2/vynHTTP2_HPACK.h"

namespace vyn {
namespace {

// "x" and the hex digits, so that nothing is empty.
std::string Hex(std::span<const std::uint8_t> bytes) { return "x" + BytesToHexLower(bytes); }
std::string Hex(std::string_view bytes) { return Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }

struct Strategy {
    const char* name;
    Th2HuffmanStrategy strategy;
};

TEST(HpackCrossCheck, PythonHpackDecodesOurRawDataEncodings) {
    const auto dir = std::filesystem::temp_directory_path() / ("vyn-hpack-cross-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::size_t blocks = 0;
    std::size_t headers = 0;
    {
        std::ofstream out(dir / "blocks");
        for (const Strategy& s : {Strategy{"never", h2huNever}, Strategy{"always", h2huAlways},
                                  Strategy{"ifsmaller", h2huIfSmaller}}) {
            const auto files = test::StoryFiles("raw-data");
            ASSERT_GE(files.size(), 30u);
            for (const auto& file : files) {
                // One line per block: context, block, then each name and value as they travel
                // (the ANSI code page; the stories are ASCII).
                const std::string context = Hex(std::string(s.name) + "/" + file.filename().string());
                TvynHTTP2_HPACK encoder;
                encoder.HuffmanStrategy = s.strategy;
                for (const test::StoryCase& c : test::ReadStory(file)) {
                    const std::vector<std::uint8_t> block = test::EncodeBlock(encoder, c.headers);
                    out << context << ' ' << Hex(block);
                    for (const TvynHTTP2_TableEntry& field : c.headers) {
                        out << ' ' << Hex(Utf8ToAnsi(field.Name)) << ' ' << Hex(Utf8ToAnsi(field.Value));
                    }
                    out << '\n';
                    ++blocks;
                    headers += c.headers.size();
                }
            }
        }
    }
    const std::string command = "/usr/bin/python3 " VYN_HPACK_PYTHON_CHECK " " + (dir / "blocks").string() + " > " +
                                (dir / "result").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "result");
    const std::string result{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << "needs Debian's python3-hpack\n" << result;
    EXPECT_EQ(result, "decoded " + std::to_string(blocks) + " blocks, " + std::to_string(headers) + " headers\n");
}

}  // namespace
}  // namespace vyn
