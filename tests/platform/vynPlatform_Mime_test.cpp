/*
 * Checks that file names map to media types by extension, case-insensitively, falling back to
 * application/octet-stream for unknown extensions, for names without one, and for a dot only in a
 * directory.
 */
#include "platform/vynPlatform_Mime.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

TEST(MimeTable, ExtensionsToMediaTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"report 1.txt", "text/plain"},
        {"DATA.JSON", "application/json"},
        {"photo.jpeg", "image/jpeg"},
        {"archive.unknownext", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},  // a dot in a directory is no extension
    };
    for (const auto& [file, type] : cases) EXPECT_EQ(MimeTypeForFile(file), type) << file;
}

}  // namespace
}  // namespace vyn
