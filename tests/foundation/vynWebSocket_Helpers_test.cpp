/*
 * Checks the stream helpers by their raw bytes. TvynStringStream keeps text in a chosen encoding,
 * and DataString gives it back as UTF-8. TvynMemoryStream is a growable buffer with a position.
 * Base64DecodeToBuffer, KeepLastBytes, WriteBinaryHeader and ReadBinaryHeader edit such a buffer
 * in place. Each test reads the bytes through Content, so both the layout and the position are
 * checked.
 */
#include "foundation/vynWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vyn {
namespace {

// Copies the whole buffer whatever the position is, so a check sees every byte, including those
// before the position.
std::string Content(const TvynMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

TEST(StringStream, HoldsTextInItsEncoding) {
    TvynStringStream ansi("caf\xC3\xA9 \xE2\x82\xAC");
    // The default encoding stores each multi-byte UTF-8 character as one byte, so these 9 input
    // bytes become 6.
    EXPECT_EQ(Content(ansi), "caf\xE9 \x80");
    EXPECT_EQ(ansi.DataString(), "caf\xC3\xA9 \xE2\x82\xAC");
    TvynStringStream utf8("caf\xC3\xA9", teUtf8);
    EXPECT_EQ(Content(utf8), "caf\xC3\xA9");
    utf8.Seek(0, soEnd);
    EXPECT_EQ(BufferToUtf8Text(utf8), "caf\xC3\xA9");  // whatever the position
}

TEST(MemoryStream, ReadWriteSeekAndSize) {
    TvynMemoryStream s;
    s.Write("hello", 5);
    EXPECT_EQ(s.Position(), 5u);
    EXPECT_EQ(s.Seek(-3, soCurrent), 2);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "llo");
    EXPECT_EQ(s.Read(buf, 1), 0u);
    s.Seek(7, soBeginning);
    s.Write("!", 1);
    // A seek past the end followed by a write fills the gap with zero bytes: a write at 7 after 5
    // bytes leaves two NULs in between.
    EXPECT_EQ(Content(s), std::string("hello\0\0!", 8));
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2u);
    // A seek to before the start is clamped to position 0.
    EXPECT_EQ(s.Seek(-10, soEnd), 0);
}

TEST(StringStream, Base64DecodeWritesAtThePosition) {
    TvynStringStream s("ab", teUtf8);
    s.Seek(0, soEnd);
    Base64DecodeToBuffer("TWFu", s);
    EXPECT_EQ(Content(s), "abMan");
    EXPECT_THROW(Base64DecodeToBuffer("not base64!", s), EConvertError);
}

TEST(KeepLastBytes, KeepsTheTail) {
    TvynMemoryStream s;
    s.Write("0123456789", 10);
    KeepLastBytes(s, 4);
    EXPECT_EQ(Content(s), "6789");
    EXPECT_EQ(s.Position(), 4u);
    KeepLastBytes(s, 10);  // shorter than the count: unchanged
    EXPECT_EQ(Content(s), "6789");
}

TEST(BinaryHeader, RoundTripAndLayout) {
    TvynMemoryStream s;
    s.Write("payload", 7);
    WriteBinaryHeader("chan\xC3\xA9", s);  // é is one ANSI byte
    // The header's ANSI byte length is written in ten decimal digits and placed before the
    // existing content: 5 bytes give "0000000005". The position is then 0.
    EXPECT_EQ(Content(s), "0000000005chan\xE9payload");
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_EQ(ReadBinaryHeader(s), "chan\xC3\xA9");
    EXPECT_EQ(Content(s), "payload");
    EXPECT_EQ(s.Position(), 0u);
}

TEST(BinaryHeader, MalformedPrefixGivesEmptyHeaderAndKeepsContent) {
    // Every malformed prefix must leave the buffer byte for byte as it was, so a failed parse
    // never consumes payload.
    const char* cases[] = {
        "0000000000rest",   // zero length
        "abcdefghijrest",   // not digits
        "00000000-1rest",   // sign
        "0000000099short",  // length past the end
        "000000001",        // fewer than ten bytes
        "",
    };
    for (const char* c : cases) {
        TvynMemoryStream s;
        s.Write(c, std::strlen(c));
        EXPECT_EQ(ReadBinaryHeader(s), "") << c;
        EXPECT_EQ(Content(s), c);
    }
}

}  // namespace
}  // namespace vyn
