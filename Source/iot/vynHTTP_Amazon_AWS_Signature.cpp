/*
 * Signs one request at a time with AWS Signature Version 4. BuildCanonicalRequest takes a single
 * timestamp, splits the URL as sent and builds the canonical URI, query and headers, then hashes
 * the result. DoSign builds the string to sign from that hash, derives the key through the day,
 * region, service and "aws4_request" steps, and keeps the hex HMAC as the signature. Every result
 * is held in F-fields that the next signing overwrites, so the getters and AuthorizationHeader
 * must be read after a Sign call. In HTTP mode the payload hash, date, content type and caller
 * headers are signed. In MQTT mode only host is signed, with the hash of an empty payload.
 */
#include "iot/vynHTTP_Amazon_AWS_Signature.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/vynPlatform_HTTP.h"

namespace vyn {

namespace {

// The same name opens the string to sign and the Authorization header, so both agree.
constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Always yields at least one part: "" gives one empty part, and "a,,b," gives "a", "", "b", "".
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Only ASCII A to Z are folded; every other byte compares as it is.
bool LessNoCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
}

// Sorts the parts ascending without regard to ASCII case and joins them. Header lines sort by
// their name first, as AWS does: "host-x:1" follows "host:h" although '-' sorts before ':'.
std::string SortedJoin(std::string_view text, char separator) {
    // With a stable sort, lines that compare equal even without regard to case keep their input
    // order.
    std::vector<std::string> parts = Split(text, separator);
    auto name = [](std::string_view line) { return line.substr(0, line.find(':')); };
    std::stable_sort(parts.begin(), parts.end(), [&](const std::string& a, const std::string& b) {
        if (LessNoCase(name(a), name(b))) return true;
        if (LessNoCase(name(b), name(a))) return false;
        return LessNoCase(a, b);
    });
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// "Host" as the HTTP client sends it: lower case, the port only when it is not the default.
std::string CanonicalHost(const std::string& host, const std::string& port) {
    // A host that contains ':' is an IPv6 literal and is bracketed, so the port suffix stays
    // unambiguous.
    const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return port.empty() ? name : name + ":" + port;
}

// What AWS computes from the path it receives: empty segments dropped, then every byte but
// unreserved characters and "/" percent-encoded again, so "$" is signed as %24 and a "%24"
// already in the path as %2524.
std::string CanonicalUri(std::string_view path) {
    std::string out;
    // Split keeps empty parts, so "/a//b/" gives "", "a", "", "b", "". Dropping them and then
    // adding the trailing "/" again yields "/a/b/".
    for (const std::string& segment : Split(path, '/')) {
        if (segment.empty()) continue;
        out += '/';
        out += PercentEncodeUtf8(segment);
    }
    // An empty or all-slash path still canonicalises to "/".
    if (out.empty() || path.ends_with('/')) out += '/';
    return out;
}

// The query's name=value pairs sorted by name, then value; they are signed as they are sent.
std::string CanonicalQuery(std::string_view query) {
    // An empty query still leaves its empty line in the canonical request.
    if (query.empty()) return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& pair : Split(query, '&')) {
        const std::size_t equals = pair.find('=');
        // A pair without '=' such as "flag" becomes ("flag", "") and is written back as "flag=".
        pairs.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
    }
    // Pairs compare bytewise by name, then by value. No decoding or re-encoding happens, so the
    // sent text must already be encoded.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

// The value trimmed and each inner run of blanks made one space, as AWS reads header values.
std::string TrimAll(std::string_view value) {
    // A space is written only before a later non-blank, and only after some output, so leading and
    // trailing blanks vanish: "  a \t b " gives "a b".
    std::string out;
    bool blank = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        out += c;
        blank = false;
    }
    return out;
}

// "Name: a  b " as "name:a b", as AWS canonicalises the headers it receives.
std::string CanonicalHeaderLine(std::string_view line) {
    // With no colon, the whole line is the name and the value is empty, so "Name" gives "name:".
    const std::size_t colon = std::min(line.find(':'), line.size());
    std::string name = TrimAll(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The std::min keeps the substr start within the line when no colon exists, where colon + 1
    // would exceed the size.
    return name + ":" + TrimAll(line.substr(std::min(colon + 1, line.size())));
}

}  // namespace

TSha256Digest TvynHTTP_Amazon_AWS_Signature::HmacSha256Bytes(std::string_view text,
                                                            std::span<const std::uint8_t> key) {
    // Any exception from the library HMAC falls back to the built-in one with the same key and
    // bytes.
    try {
        return HmacSha256(key, AsBytes(text));
    } catch (const std::exception&) {  // OpenSSL's digest is unavailable
        return detail::HmacSha256Builtin(key, AsBytes(text));
    }
}

std::string TvynHTTP_Amazon_AWS_Signature::Sha256Hex(std::string_view text) {
    // Both branches give lower-case hex of the same digest, so the choice does not change the
    // signature.
    return Sha256IsAvailable() ? vyn::Sha256Hex(AsBytes(text)) : BytesToHexLower(detail::Sha256(AsBytes(text)));
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignGET(std::string_view url, const TvynStringList* headers,
                                               std::string_view contentType) {
    // GET always signs an empty payload, so its content hash is that of "".
    Sign("GET", url, {}, headers, contentType);
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignPOST(std::string_view url, std::string_view payload,
                                                const TvynStringList* headers, std::string_view contentType) {
    Sign("POST", url, payload, headers, contentType);
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignPUT(std::string_view url, std::string_view payload,
                                               const TvynStringList* headers, std::string_view contentType) {
    Sign("PUT", url, payload, headers, contentType);
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignPATCH(std::string_view url, std::string_view payload,
                                                 const TvynStringList* headers, std::string_view contentType) {
    Sign("PATCH", url, payload, headers, contentType);
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignDELETE(std::string_view url, std::string_view payload,
                                                  const TvynStringList* headers, std::string_view contentType) {
    Sign("DELETE", url, payload, headers, contentType);
}

void TvynHTTP_Amazon_AWS_Signature_V4::Sign(std::string_view method, std::string_view url,
                                            std::string_view payload, const TvynStringList* headers,
                                            std::string_view contentType) {
    // Region and service come from the options, which is also where DoSign's key chain takes them.
    DoSign(SignatureV4Options.Region, SignatureV4Options.Service, method, url, payload, headers, contentType);
}

std::string TvynHTTP_Amazon_AWS_Signature_V4::AuthorizationHeader() const {
    const auto& o = SignatureV4Options;
    // The first eight characters of the request date are the day of the credential scope, and it
    // must match the day used in the key chain.
    return std::string("Authorization: ") + kAlgorithm + " Credential=" + o.AccessKey + "/" +
           FRequestDate.substr(0, 8) + "/" + o.Region + "/" + o.Service + "/aws4_request, SignedHeaders=" +
           FSignedHeaders + ", Signature=" + FSignature;
}

void TvynHTTP_Amazon_AWS_Signature_V4::DoSign(std::string_view region, std::string_view service,
                                              std::string_view method, std::string_view url,
                                              std::string_view payload, const TvynStringList* headers,
                                              std::string_view contentType) {
    BuildCanonicalRequest(method, url, payload, headers, contentType);
    const std::string day = FRequestDate.substr(0, 8);
    // The four lines are the algorithm, the timestamp, the scope and the canonical request hash.
    // The scope here uses the parameters, while the key chain uses the options.
    FStringToSign = std::string(kAlgorithm) + "\n" + FRequestDate + "\n" + day + "/" + std::string(region) +
                    "/" + std::string(service) + "/aws4_request\n" + FHashedCanonicalRequest;
    // The key chain takes region and service from the options, as the credential scope does.
    const TBytes secret = TextToUtf8Bytes("AWS4" + SignatureV4Options.SecretKey);
    // Each HMAC step keys the next one, so a different day, region or service produces an
    // unrelated signing key.
    TSha256Digest key = HmacSha256Bytes(day, secret);
    key = HmacSha256Bytes(SignatureV4Options.Region, key);
    key = HmacSha256Bytes(SignatureV4Options.Service, key);
    key = HmacSha256Bytes("aws4_request", key);
    // The final HMAC over the string to sign, in lower-case hex, is what Signature() and the
    // Authorization header carry.
    FSignature = BytesToHexLower(HmacSha256Bytes(FStringToSign, key));
}

void TvynHTTP_Amazon_AWS_Signature_V4::BuildCanonicalRequest(std::string_view method, std::string_view url,
                                                             std::string_view payload,
                                                             const TvynStringList* headers,
                                                             std::string_view contentType) {
    // Clearing the hash first means a failure further down leaves no hash from an earlier signing
    // behind.
    FHashedCanonicalRequest.clear();
    // The timestamp is taken once, so x-amz-date, the scope and the key day all name the same
    // instant.
    FRequestDate = UtcBasicTimestamp(RequestTime ? *RequestTime : LocalToUtc());
    std::string host, port, path, query;
    SplitUrl(UrlAsSent(url), nullptr, &host, &port, &path, &query);
    // The host line is signed in both modes, with the port included only when the URL carries one.
    const std::string hostLine = "host:" + CanonicalHost(host, port);
    std::string canonicalHeaders;
    if (Protocol == sv4pHTTP) {
        FRequestContentSHA256 = Sha256Hex(payload);
        // A header the request will not carry cannot be signed: the HTTP client sends no empty
        // Content-Type.
        std::string h = hostLine + "\nx-amz-content-sha256:" + FRequestContentSHA256 + "\nx-amz-date:" + FRequestDate;
        std::string names = "host;x-amz-content-sha256;x-amz-date";
        if (!contentType.empty()) {
            h += "\ncontent-type:" + TrimAll(contentType);
            names += ";content-type";
        }
        // Each caller header's canonical name is added to the signed list, and the full line to
        // the canonical headers.
        for (int i = 0; headers && i < headers->Count(); ++i) {
            const std::string line = CanonicalHeaderLine((*headers)[i]);
            h += "\n" + line;
            names += ";" + line.substr(0, line.find(':'));
        }
        // The canonical headers end in a newline, and the join below adds another, leaving the
        // blank line the format needs before the signed header names.
        canonicalHeaders = SortedJoin(h, '\n') + "\n";
        // For example, "host;x-amz-content-sha256;x-amz-date;content-type" becomes
        // "content-type;host;x-amz-content-sha256;x-amz-date".
        FSignedHeaders = SortedJoin(names, ';');
    } else {
        // In MQTT mode the date and credential travel in the query, so only host is signed and the
        // payload is hashed as empty.
        FRequestContentSHA256 = Sha256Hex("");
        canonicalHeaders = hostLine + "\n";
        FSignedHeaders = "host";
    }
    // There are six newline-joined parts: method, URI, query, headers (with their blank line),
    // signed names and payload hash.
    FCanonicalRequest = std::string(method) + "\n" + CanonicalUri(path) + "\n" + CanonicalQuery(query) + "\n" +
                        canonicalHeaders + "\n" + FSignedHeaders + "\n" + FRequestContentSHA256;
    FHashedCanonicalRequest = Sha256Hex(FCanonicalRequest);
}

}  // namespace vyn
