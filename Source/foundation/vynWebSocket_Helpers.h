// In-memory byte streams and the stream helpers of the transport: text streams, base64 into a
// stream, dictionary trimming, binary header framing; and the main-thread hand-off.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/vynPlatform_Thread.h"
#include "platform/vynPlatform_Types.h"

namespace vyn {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// A growable in-memory byte stream with a current position. Not thread-safe.
class TvynMemoryStream {
public:
    TvynMemoryStream() = default;
    virtual ~TvynMemoryStream() = default;
    TvynMemoryStream(const TvynMemoryStream&) = default;
    TvynMemoryStream& operator=(const TvynMemoryStream&) = default;
    // Moves take the bytes without copying them and leave the source empty.
    TvynMemoryStream(TvynMemoryStream&& other) noexcept
        : FData(std::exchange(other.FData, {})), FPosition(std::exchange(other.FPosition, 0)) {}
    TvynMemoryStream& operator=(TvynMemoryStream&& other) noexcept {
        FData = std::exchange(other.FData, {});
        FPosition = std::exchange(other.FPosition, 0);
        return *this;
    }

    // Reads up to `count` bytes at the position; returns how many were read.
    std::size_t Read(void* buffer, std::size_t count);
    // Writes at the position, growing the stream as needed.
    void Write(const void* buffer, std::size_t count);
    void Write(std::span<const std::uint8_t> bytes) { Write(bytes.data(), bytes.size()); }

    // Moves the position (clamped at 0) and returns it; a position past the end is allowed
    // and a later write fills the gap with zeros.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);
    std::size_t Position() const { return FPosition; }
    void SetPosition(std::size_t position) { FPosition = position; }
    std::size_t Size() const { return FData.size(); }
    // Truncates or extends (with zeros); the position is kept within the new size.
    void SetSize(std::size_t size);
    void Clear();
    // Takes the bytes as the whole content, without copying; position at the end.
    void Adopt(TBytes&& bytes) {
        FData = std::move(bytes);
        FPosition = FData.size();
    }

    // Gives the bytes up without copying; the stream is left empty.
    TBytes Release() {
        FPosition = 0;
        return std::exchange(FData, {});
    }

    const TBytes& Bytes() const { return FData; }

private:
    TBytes FData;
    std::size_t FPosition = 0;
};

enum TvynTextEncoding { teAnsi, teUtf8 };

// A memory stream made from a text, which it holds in the ANSI code page (the default) or in
// UTF-8, and which it gives back in the same encoding.
class TvynStringStream : public TvynMemoryStream {
public:
    TvynStringStream() = default;
    explicit TvynStringStream(std::string_view text, TvynTextEncoding encoding = teAnsi);

    TvynTextEncoding Encoding() const { return FEncoding; }
    // The whole content as text, decoded with the stream's encoding.
    std::string DataString() const;

private:
    TvynTextEncoding FEncoding = teAnsi;
};

// All bytes of the stream, whatever its position, decoded as UTF-8.
std::string BufferToUtf8Text(const TvynStringStream& stream);

// Writes the decoded bytes into the stream at its position.
// @throws EConvertError on text that is not base64.
void Base64DecodeToBuffer(std::string_view base64, TvynStringStream& stream);

// Reduces the stream to its last `count` bytes, position at the end.
void KeepLastBytes(TvynMemoryStream& stream, std::size_t count);

// Prefixes the stream with the header: its ANSI byte length as ten decimal digits, the
// header bytes, then the previous content; position 0.
void WriteBinaryHeader(std::string_view header, TvynMemoryStream& stream);

// Takes the header written by WriteBinaryHeader off the stream, leaving only the payload at
// position 0. A prefix that is not ten digits of a positive length that fits the stream gives
// an empty header and leaves the stream as it is.
std::string ReadBinaryHeader(TvynMemoryStream& stream);

}  // namespace vyn
