/*
 * Implements a growable in-memory byte stream with a position that may pass the end, and a string
 * stream that stores text as UTF-8 or ANSI bytes. Also provides helpers that decode base64 into a
 * stream, trim a stream to its last bytes, and add or strip a header. That header is a text part
 * written in front of the data with its length as ten decimal digits.
 */
#include "foundation/vynWebSocket_Helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_Base64.h"

namespace vyn {

std::size_t TvynMemoryStream::Read(void* buffer, std::size_t count) {
    // A position at or past the end reads nothing and leaves the position as it is.
    if (FPosition >= FData.size()) return 0;
    const std::size_t n = std::min(count, FData.size() - FPosition);
    if (n > 0) std::memcpy(buffer, FData.data() + FPosition, n);
    FPosition += n;
    return n;
}

void TvynMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (FPosition > FData.size()) FData.resize(FPosition);  // a gap is filled with zeros
    // Overwrites what lies under the position and appends the rest, without zero-filling first.
    const std::size_t over = std::min(count, FData.size() - FPosition);
    if (over > 0) std::memcpy(FData.data() + FPosition, bytes, over);
    FData.insert(FData.end(), bytes + over, bytes + count);
    FPosition += count;
}

std::int64_t TvynMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == soCurrent) base = static_cast<std::int64_t>(FPosition);
    if (origin == soEnd) base = static_cast<std::int64_t>(FData.size());
    // A target before the start is clamped to 0; one past the end is kept, and the next Write
    // fills the gap.
    FPosition = static_cast<std::size_t>(std::max<std::int64_t>(0, base + offset));
    return static_cast<std::int64_t>(FPosition);
}

void TvynMemoryStream::SetSize(std::size_t size) {
    FData.resize(size);
    FPosition = std::min(FPosition, size);
}

void TvynMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

TvynStringStream::TvynStringStream(std::string_view text, TvynTextEncoding encoding) : FEncoding(encoding) {
    // Text is stored as UTF-8 as given, or converted to ANSI; the position is reset to 0 so the
    // text can be read at once.
    const std::string bytes = encoding == teUtf8 ? std::string(text) : Utf8ToAnsi(text);
    Write(bytes.data(), bytes.size());
    SetPosition(0);
}

std::string TvynStringStream::DataString() const {
    const std::string_view raw(reinterpret_cast<const char*>(Bytes().data()), Size());
    return FEncoding == teUtf8 ? Utf8BytesToText(Bytes()) : AnsiToUtf8(raw);
}

std::string BufferToUtf8Text(const TvynStringStream& stream) { return Utf8BytesToText(stream.Bytes()); }

void Base64DecodeToBuffer(std::string_view base64, TvynStringStream& stream) {
    stream.Write(Base64Decode(base64));
}

void KeepLastBytes(TvynMemoryStream& stream, std::size_t count) {
    if (stream.Size() <= count) return;
    // With size 10 and count 4, bytes 6 to 9 are copied, the stream is cut to 4 bytes and those
    // are overwritten, so the position ends at 4.
    const TBytes last(stream.Bytes().end() - static_cast<std::ptrdiff_t>(count), stream.Bytes().end());
    stream.SetSize(count);
    stream.SetPosition(0);
    stream.Write(last);
}

void WriteBinaryHeader(std::string_view header, TvynMemoryStream& stream) {
    const std::string ansi = Utf8ToAnsi(header);
    char length[16];
    // The length is zero-padded to ten digits, so 37 header bytes become "0000000037".
    std::snprintf(length, sizeof length, "%.10zu", ansi.size());
    // The existing content is copied first because Clear() empties the stream before the header is
    // written in front of it.
    TBytes content(stream.Bytes());
    stream.Clear();
    stream.Write(length, 10);
    stream.Write(ansi.data(), ansi.size());
    stream.Write(content);
    stream.SetPosition(0);
}

std::string ReadBinaryHeader(TvynMemoryStream& stream) {
    constexpr std::size_t kDigits = 10;
    const TBytes& data = stream.Bytes();
    if (data.size() < kDigits) return {};
    std::size_t length = 0;
    for (std::size_t i = 0; i < kDigits; ++i) {
        if (data[i] < '0' || data[i] > '9') return {};
        length = length * 10 + (data[i] - '0');
    }
    // On an empty header or a length longer than the remaining data, the stream is left unchanged
    // and the result is empty.
    if (length == 0 || length > data.size() - kDigits) return {};
    const std::string header(data.begin() + kDigits,
                             data.begin() + static_cast<std::ptrdiff_t>(kDigits + length));
    const TBytes payload(data.begin() + static_cast<std::ptrdiff_t>(kDigits + length), data.end());
    stream.Clear();
    stream.Write(payload);
    stream.SetPosition(0);
    return AnsiToUtf8(header);
}

}  // namespace vyn
