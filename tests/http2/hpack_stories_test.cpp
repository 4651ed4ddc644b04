// The hpack-test-case interoperability stories (see hpack-test-case/SOURCE.md): every case of a
// story shares one compression context. Independent encoders' wire bytes are decoded by us,
// and our own encodings of the raw header lists are decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hpack_stories.h"
#include "hpack_test_util.h"
#include "http2/vynHTTP2_HPACK.h"

namespace vyn {
namespace {

using test::ReadStory;
using test::StoryCase;
using test::StoryFiles;

// Each parameter names a story directory that StoryFiles lists; every story in it was encoded by
// an encoder other than ours.
class HpackStoryWire : public ::testing::TestWithParam<const char*> {};

TEST_P(HpackStoryWire, DecodesEveryCaseInOrder) {
    const auto files = StoryFiles(GetParam());
    // At least 30 files are required, so a missing or mostly empty directory fails instead of
    // passing with nothing decoded.
    ASSERT_GE(files.size(), 30u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // One decoder per file, kept across all its cases: later cases index dynamic-table entries
        // added by earlier ones, so a fresh decoder per case would misdecode them.
        TvynHTTP2_HPACK decoder;
        std::size_t seqno = 0;
        for (const StoryCase& c : ReadStory(file)) {
            // A zero tableSize leaves the limit set by an earlier case, or the decoder's default,
            // in place.
            if (c.tableSize != 0) decoder.DynamicTableSizeLimit = c.tableSize;
            // The case number locates the failing block within the file named by the trace.
            ASSERT_EQ(decoder.DecodeFields(test::FromHex(c.wire)), c.headers) << "case " << seqno;
            ++seqno;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IndependentEncoders, HpackStoryWire,
                         ::testing::Values("nghttp2-change-table-size", "python-hpack"),
                         [](const auto& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "nghttp2-change-table-size" becomes "nghttp2_change_table_size".
                             std::string name = i.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class HpackStoryRoundTrip : public ::testing::TestWithParam<Th2HuffmanStrategy> {};

TEST_P(HpackStoryRoundTrip, OurEncodingDecodesBack) {
    std::size_t totalBytes = 0;
    for (const auto& file : StoryFiles("raw-data")) {
        SCOPED_TRACE(file.filename().string());
        // The encoder and the decoder each keep one compression context for the whole file, so
        // their dynamic tables must evolve identically case by case.
        TvynHTTP2_HPACK encoder;
        TvynHTTP2_HPACK decoder;
        encoder.HuffmanStrategy = GetParam();
        std::size_t seqno = 0;
        for (const StoryCase& c : ReadStory(file)) {
            const std::vector<std::uint8_t> block = test::EncodeBlock(encoder, c.headers);
            totalBytes += block.size();
            ASSERT_EQ(decoder.DecodeFields(block), c.headers) << "case " << seqno;
            // Equal used sizes after every block show that both tables took the same insertions
            // and evictions.
            EXPECT_EQ(decoder.DynamicTableUsedSize(), encoder.DynamicTableUsedSize());
            ++seqno;
        }
    }
    // Fails if StoryFiles("raw-data") found no files, which would otherwise pass silently.
    EXPECT_GT(totalBytes, 0u);
}

std::string StrategyName(const ::testing::TestParamInfo<Th2HuffmanStrategy>& info) {
    // kNames is indexed by the enum value, so its order must match the numeric values of
    // h2huNever, h2huAlways and h2huIfSmaller.
    static const char* const kNames[] = {"Never", "Always", "IfSmaller"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(RawData, HpackStoryRoundTrip, ::testing::Values(h2huNever, h2huAlways, h2huIfSmaller),
                         StrategyName);

}  // namespace
}  // namespace vyn
