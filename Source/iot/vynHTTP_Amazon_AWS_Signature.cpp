#include "iot/vynHTTP_Amazon_AWS_Signature.h"

#include <algorithm>
#include <vector>

namespace vyn {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool LessNoCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
}

// Sorts the parts ascending without regard to ASCII case and joins them. Header lines sort by
// their name first, as AWS does: "host-x:1" follows "host:h" although '-' sorts before ':'.
std::string SortedJoin(std::string_view text, char separator) {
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

}  // namespace

TSha256Digest TvynHTTP_Amazon_AWS_Signature::HmacSha256Bytes(std::string_view text,
                                                            std::span<const std::uint8_t> key) {
    try {
        return HmacSha256(key, AsBytes(text));
    } catch (const std::exception&) {  // OpenSSL's digest is unavailable
        return detail::HmacSha256Builtin(key, AsBytes(text));
    }
}

std::string TvynHTTP_Amazon_AWS_Signature::Sha256Hex(std::string_view text) {
    return Sha256IsAvailable() ? vyn::Sha256Hex(AsBytes(text)) : BytesToHexLower(detail::Sha256(AsBytes(text)));
}

void TvynHTTP_Amazon_AWS_Signature_V4::SignGET(std::string_view url, const TvynStringList* headers,
                                               std::string_view contentType) {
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
    DoSign(SignatureV4Options.Region, SignatureV4Options.Service, method, url, payload, headers, contentType);
}

std::string TvynHTTP_Amazon_AWS_Signature_V4::AuthorizationHeader() const {
    const auto& o = SignatureV4Options;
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
    FStringToSign = std::string(kAlgorithm) + "\n" + FRequestDate + "\n" + day + "/" + std::string(region) +
                    "/" + std::string(service) + "/aws4_request\n" + FHashedCanonicalRequest;
    // The key chain takes region and service from the options, as the credential scope does.
    const TBytes secret = TextToUtf8Bytes("AWS4" + SignatureV4Options.SecretKey);
    TSha256Digest key = HmacSha256Bytes(day, secret);
    key = HmacSha256Bytes(SignatureV4Options.Region, key);
    key = HmacSha256Bytes(SignatureV4Options.Service, key);
    key = HmacSha256Bytes("aws4_request", key);
    FSignature = BytesToHexLower(HmacSha256Bytes(FStringToSign, key));
}

void TvynHTTP_Amazon_AWS_Signature_V4::BuildCanonicalRequest(std::string_view method, std::string_view url,
                                                             std::string_view payload,
                                                             const TvynStringList* headers,
                                                             std::string_view contentType) {
    FHashedCanonicalRequest.clear();
    FRequestDate = UtcBasicTimestamp(RequestTime ? *RequestTime : LocalToUtc());
    std::string host, path;
    SplitUrl(url, nullptr, &host, nullptr, &path);
    std::string canonicalHeaders;
    if (Protocol == sv4pHTTP) {
        FRequestContentSHA256 = Sha256Hex(payload);
        std::string h = "content-type:" + std::string(contentType) + "\nhost:" + host +
                        "\nx-amz-content-sha256:" + FRequestContentSHA256 + "\nx-amz-date:" + FRequestDate;
        std::string names = "content-type;host;x-amz-content-sha256;x-amz-date";
        for (int i = 0; headers && i < headers->Count(); ++i) {
            const std::string& line = (*headers)[i];
            h += "\n" + line;
            names += ";" + line.substr(0, line.find(':'));
        }
        canonicalHeaders = SortedJoin(h, '\n') + "\n";
        FSignedHeaders = SortedJoin(names, ';');
    } else {
        FRequestContentSHA256 = Sha256Hex("");
        canonicalHeaders = "host:" + host + "\n";
        FSignedHeaders = "host";
    }
    const std::size_t mark = url.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view{} : url.substr(mark + 1);
    FCanonicalRequest = std::string(method) + "\n" + path + "\n" + std::string(query) + "\n" + canonicalHeaders +
                        "\n" + FSignedHeaders + "\n" + FRequestContentSHA256;
    FHashedCanonicalRequest = Sha256Hex(FCanonicalRequest);
}

}  // namespace vyn
