// Decoders of outside text: URL splitting and the form a URL is sent and signed in, base64, hexadecimal, UTF-8, binary header framing,
// delimited lists and wildcard masks. The first byte picks the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../fuzz_check.h"
#include "foundation/vynBase_Classes.h"
#include "foundation/vynBase_Helpers.h"
#include "foundation/vynWebSocket_Helpers.h"
#include "iot/vynHTTP_Amazon_AWS_Signature.h"
#include "platform/vynPlatform_HTTP.h"
#include "platform/vynPlatform_Base64.h"

namespace {


// Rejects a byte only when DecodeUtf8 yields U+FFFD while advancing one byte. A correctly encoded
// U+FFFD spans more than one byte, so it is not taken for an error.
bool IsValidUtf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        if (vyn::detail::DecodeUtf8(s, pos) == 0xFFFD && pos - start == 1) return false;
    }
    return true;
}

}  // namespace

using vyn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte.
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Same bytes as `text`, for the decoders that take bytes.
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch (selector % 7) {
    case 0: {
        std::string protocol, host, port, path, query;
        vyn::SplitUrl(text, &protocol, &host, &port, &path, &query);
        // For any input, SplitUrl must give a path that starts with '/'.
        Check(!path.empty() && path[0] == '/');
        // A URL from a redirect is sent, and signed, in the form UrlAsSent gives it: its path and
        // query are plain printable ASCII.
        const std::string sent = vyn::UrlAsSent(text);
        if (const std::size_t scheme = sent.find("://"); scheme != std::string::npos) {
            // With no '/' or '?', the target starts at the end, and nothing after it is checked.
            const std::size_t target = std::min(sent.find_first_of("/?", scheme + 3), sent.size());
            for (std::size_t i = target; i < sent.size(); ++i) Check(sent[i] > ' ' && sent[i] < 0x7F);
        }
        vyn::TvynHTTP_Amazon_AWS_Signature_V4 signer;
        signer.Protocol = vyn::sv4pMQTT;
        // The result is unused; the call runs for its failure behaviour on arbitrary URLs.
        signer.SignGET(text, nullptr, "");
        break;
    }
    case 1:
        // Malformed base64 may throw EConvertError. Whatever does decode must survive an
        // encode-decode round trip.
        try {
            const vyn::TBytes decoded = vyn::Base64Decode(text);
            Check(vyn::Base64Decode(vyn::Base64Encode(decoded)) == decoded);
        } catch (const vyn::EConvertError&) {}
        // Encoding raw bytes and decoding them must always give the same bytes back.
        Check(vyn::Base64Decode(vyn::Base64Encode(bytes)) == vyn::TBytes(bytes.begin(), bytes.end()));
        break;
    case 2:
        try {
            // When the hex decodes without throwing, it yields half as many bytes as characters,
            // rounded down.
            Check(vyn::HexToBytes(text).size() == text.size() / 2);
            vyn::HexToBase64(text);
        } catch (const vyn::EConvertError&) {}
        break;
    case 3: {
        Check(IsValidUtf8(text) == vyn::detail::IsValidUtf8(text));  // fast validator against the plain walk
        const std::string decoded = vyn::Utf8BytesToText(bytes);
        // Whatever bytes come in, the produced text must be valid UTF-8 and survive a round trip
        // through bytes.
        Check(IsValidUtf8(decoded));
        Check(vyn::Utf8BytesToText(vyn::TextToUtf8Bytes(decoded)) == decoded);
        vyn::PercentEncodeUnits(text);
        vyn::AnsiToUtf8(vyn::Utf8ToAnsi(text));
        break;
    }
    case 4: {
        vyn::TvynMemoryStream stream;
        stream.Write(bytes);
        const std::size_t before = stream.Size();
        const std::string header = vyn::ReadBinaryHeader(stream);
        // An empty header must leave the stream untouched; a non-empty one must have consumed
        // bytes.
        Check(header.empty() ? stream.Size() == before : stream.Size() < before);
        break;
    }
    case 5: {
        vyn::TvynStringList list;
        // Higher selector bits pick the strictness and the delimiter, so one decoder covers four
        // list settings.
        list.StrictDelimiter = (selector & 0x80) != 0;
        list.Delimiter = (selector & 0x40) ? ';' : ',';
        list.SetDelimitedText(text);
        vyn::TvynStringList again;
        again.StrictDelimiter = list.StrictDelimiter;
        again.Delimiter = list.Delimiter;
        again.SetDelimitedText(list.DelimitedText());
        // Re-parsing the list's own delimited text must give the same count, unless the list is
        // empty.
        Check(list.Count() == 0 || again.Count() == list.Count());
        break;
    }
    case 6: {
        // The input splits at the first newline into the two arguments. Input without a newline is
        // skipped.
        const std::size_t cut = text.find('\n');
        if (cut != std::string_view::npos) vyn::MatchesWildcard(text.substr(0, cut), text.substr(cut + 1));
        break;
    }
    }
    return 0;
}
