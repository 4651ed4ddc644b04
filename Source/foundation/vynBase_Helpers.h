// String, byte and encoding helpers: text and bytes, hexadecimal, base64, percent-encoding,
// HMAC-SHA-256, time stamps, identifiers, URL splitting and tick counts.
//
// Text is UTF-8 in std::string. Every function here is pure and thread-safe, except
// SetTlsLibraryPath, which changes process-wide state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/vynPlatform_Crypto.h"
#include "platform/vynPlatform_Types.h"

namespace vyn {

// ---- text and bytes -------------------------------------------------------------------------

TBytes TextToUtf8Bytes(std::string_view text);

// Decodes UTF-8; every malformed sequence becomes U+FFFD, so the result is always valid UTF-8.
std::string Utf8BytesToText(std::span<const std::uint8_t> bytes);

// Grows `destination` by `source`.
void AppendBytes(std::span<const std::uint8_t> source, TBytes& destination);

// Copies the first `count` bytes of `source` to the start of `destination`; nothing for 0.
// @throws std::out_of_range when either buffer is shorter than `count`.
void CopyBytes(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::size_t count);

// The 8-bit ANSI code page (Windows-1252). Characters outside it become "?".
std::string Utf8ToAnsi(std::string_view text);
std::string AnsiToUtf8(std::string_view ansiBytes);

// UTF-16 code units of a UTF-8 text (malformed bytes count as U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);

// ---- hexadecimal and base64 -----------------------------------------------------------------

// One byte per pair of hex digits, either case; an odd last digit is ignored.
// @throws EConvertError on a pair that is not hexadecimal.
TBytes HexToBytes(std::string_view hex);

// One character per pair, the character's code being the pair's value (U+0000 to U+00FF).
// @throws EConvertError on a pair that is not hexadecimal.
std::string HexToChars(std::string_view hex);

// Base64 of the bytes the hex digits spell.
// @throws EConvertError on a pair that is not hexadecimal.
std::string HexToBase64(std::string_view hex);

// Two lower-case hex digits per byte.
std::string BytesToHexLower(std::span<const std::uint8_t> bytes);

// Base64 of the text's bytes: UTF-8 when `utf8` is set, else the ANSI code page.
std::string Base64EncodeText(std::string_view text, bool utf8);

// ---- percent-encoding -----------------------------------------------------------------------

// "A"-"Z", "a"-"z", "0"-"9", "-", ".", "_", "~".
bool IsUnreservedChar(char32_t code);

// Percent-encoding per UTF-16 code unit: U+00E9 gives %E9, U+20AC gives %20AC.
std::string PercentEncodeUnits(std::string_view text);

// Percent-encoding per UTF-8 byte: U+00E9 gives %C3%A9.
std::string PercentEncodeUtf8(std::string_view text);

// URL path encoding: blanks, control characters, bytes above 127 and * < > # % " { } | \ ^ [ ] `
// + become %XX (upper-case hex, per UTF-8 byte); a "%" already followed by two hex digits is
// kept with them; everything else is kept.
std::string PathEncode(std::string_view text);

// ---- HMAC -----------------------------------------------------------------------------------

// HMAC-SHA-256 of the text's UTF-8 bytes under `key`: base64 when `base64` is set, else 64
// lower-case hex digits. Uses OpenSSL, or the built-in SHA-256 when OpenSSL's is unavailable.
std::string HmacSha256Text(std::string_view text, std::span<const std::uint8_t> key, bool base64);

// ---- time -----------------------------------------------------------------------------------

// A wall-clock date-time of the local time zone; the zero value stands for "now" where a
// function says so.
using TvynLocalDateTime = std::chrono::local_time<std::chrono::milliseconds>;
using TvynUtcDateTime = std::chrono::sys_time<std::chrono::milliseconds>;

TvynLocalDateTime NowLocal();

// The date-time minus the UTC offset in force now (not at the given time); zero means now.
TvynUtcDateTime LocalToUtc(TvynLocalDateTime local = {});

// "yyyymmddThhnnssZ" of LocalToUtc(local), e.g. 20240131T235959Z; zero means now.
std::string UtcBasicTimestamp(TvynLocalDateTime local = {});
// The same for a UTC instant.
std::string UtcBasicTimestamp(TvynUtcDateTime utc);

// Whole seconds since 1970-01-01 00:00 UTC of the local date-time, as signed decimal text;
// with `milliseconds` the three millisecond digits are appended without separator.
std::string UnixTimeText(TvynLocalDateTime local, bool milliseconds);

// ---- identifiers, texts, URLs ---------------------------------------------------------------

// A fresh random (version 4) GUID as 32 upper-case hex digits.
std::string NewHexId();

// Every occurrence of `oldPattern` replaced, case-sensitive.
std::string ReplaceAllText(std::string_view text, std::string_view oldPattern, std::string_view newPattern);

// True when `sub` occurs in `text` ignoring case; an empty `sub` gives false.
bool ContainsTextNoCase(std::string_view text, std::string_view sub);

// True when both texts are equal with ASCII letters compared without case (names on the wire:
// subprotocols, broker channels).
bool SameTextNoCase(std::string_view a, std::string_view b);

// File-mask match, case-insensitive: "*" any run, "?" one character, "[abc]", "[a-z]" and
// "[!a-z]" sets. An unterminated "[" matches itself.
bool MatchesWildcard(std::string_view text, std::string_view mask);

// Splits a URL; each output given is cleared first. The port is text (empty when absent) and
// the path always starts with "/". See the tests for the exact rules.
void SplitUrl(std::string_view url, std::string* protocol, std::string* host = nullptr,
              std::string* port = nullptr, std::string* path = nullptr, std::string* query = nullptr);

// ---- ticks ----------------------------------------------------------------------------------

// A monotonic millisecond counter.
std::uint64_t TickCountMs();

// Milliseconds from `earlier` to `later`, wrap-safe: callers may keep only the low 32 bits
// of readings and result.
std::uint64_t TickElapsedMs(std::uint64_t earlier, std::uint64_t later);

// ---- process --------------------------------------------------------------------------------

// The directory of the running program, ending with "/".
std::string ProgramDirectory();

// The directory the TLS library is loaded from (empty: the system's search order). The stack
// links the system's OpenSSL, so the value is kept for the TLS set-up to report and compare.
void SetTlsLibraryPath(std::string directory);
std::string TlsLibraryPath();

// Clears the reference first, then destroys the object.
template <class T>
void FreeAndClear(std::unique_ptr<T>& ref) {
    std::unique_ptr<T> doomed(std::move(ref));
}

namespace detail {
// The built-in SHA-256 (FIPS 180-4) and its HMAC (RFC 2104), the fallback of HmacSha256Text.
TSha256Digest Sha256(std::span<const std::uint8_t> data);
TSha256Digest HmacSha256Builtin(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Decodes the UTF-8 sequence at `pos` and advances it; a malformed sequence gives U+FFFD and
// advances by one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos);
void AppendUtf8(std::string& out, char32_t code);
// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(std::string_view text);
}  // namespace detail

}  // namespace vyn
