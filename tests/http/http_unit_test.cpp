// The HTTP helpers that need no peer: header lookup, Retry-After, bodies read from a file.
#include <gtest/gtest.h>

#include <fstream>

#include "peers.h"
#include "platform/vynPlatform_HTTP.h"

namespace vyn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The first header whose whole name matches, ignoring case, wins, and its value is trimmed.
// "retry-after:   3  " gives "3" and the later 4 is ignored, while X-Retry-After and the partial
// name After do not match.
TEST(HttpHeaders, ValueByNameWithoutRegardToCase) {
    const std::vector<std::string> headers = {"X-Retry-After: 9", "retry-after:   3  ", "Retry-After: 4",
                                              "Empty:"};
    EXPECT_EQ(HttpHeaderValue(headers, "Retry-After"), "3");
    EXPECT_EQ(HttpHeaderValue(headers, "EMPTY"), "");
    EXPECT_EQ(HttpHeaderValue(headers, "After"), "");
    EXPECT_EQ(HttpHeaderValue({}, "Retry-After"), "");
}

// Only a whole, non-negative count of seconds is accepted. It is capped at the maximum even when
// it overflows any integer, and anything else gives the fallback.
TEST(HttpHeaders, RetryAfterIsBoundedAndFallsBackOnAnythingButSeconds) {
    const struct {
        std::string value;
        milliseconds pause;
    } cases[] = {
        {"3", seconds(3)},
        {"0", seconds(0)},
        {"60", seconds(60)},
        {"61", seconds(60)},
        {"99999999999999999999999", seconds(60)},
        {"", milliseconds(500)},
        {"-1", milliseconds(500)},
        {"1.5", milliseconds(500)},
        {"soon", milliseconds(500)},
        {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(500)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryAfterDelay(c.value, milliseconds(500), seconds(60)), c.pause) << c.value;
}

TEST(HttpFileBody, ReadsFromAnyOffsetAndRefusesWhatIsNoFile) {
    const std::string dir = test::TempDir("filebody");
    std::ofstream(dir + "/f.bin") << "0123456789";
    const TvynHttpFileBody body = FileBody(dir + "/f.bin");
    EXPECT_EQ(body.Size, 10);
    char buffer[8] = {};
    // Eight bytes are asked for from offset 6 of a 10-byte file, but only the 4 remaining bytes
    // come back.
    EXPECT_EQ(body.Read(6, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(body.Read(0, buffer, 3), 3u);  // again from the start, as a resend does
    EXPECT_EQ(std::string(buffer, 3), "012");
    // A missing path and a directory are both refused with the same open error.
    for (const std::string& bad : {dir + "/missing", dir}) {
        try {
            FileBody(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Cannot open file \"" + bad + "\".");
        }
    }
}

}  // namespace
}  // namespace vyn
