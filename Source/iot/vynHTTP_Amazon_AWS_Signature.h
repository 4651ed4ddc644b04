// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for one request at a time: an ordinary HTTP
// request (with its Authorization header line) or the presigned WebSocket URL of the AWS IoT
// MQTT endpoint (the signature alone).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/vynBase_Classes.h"
#include "foundation/vynBase_Helpers.h"

namespace vyn {

enum TvynHTTP_SignatureV4_Protocol { sv4pHTTP, sv4pMQTT };

struct TvynHTTP_Amazon_AWS_Signature_V4_Options {
    std::string AccessKey, Region, SecretKey, Service;
    void Assign(const TvynHTTP_Amazon_AWS_Signature_V4_Options& source) { *this = source; }
};

// The two hash primitives: OpenSSL's SHA-256, or the built-in one when OpenSSL's is unavailable.
class TvynHTTP_Amazon_AWS_Signature : public TvynComponent_Base {
public:
    // HMAC-SHA-256 of the text's UTF-8 bytes under `key`.
    virtual TSha256Digest HmacSha256Bytes(std::string_view text, std::span<const std::uint8_t> key);
    // Lower-case hex SHA-256 of the text's UTF-8 bytes.
    virtual std::string Sha256Hex(std::string_view text);
};

class TvynHTTP_Amazon_AWS_Signature_V4 : public TvynHTTP_Amazon_AWS_Signature {
public:
    TvynHTTP_Amazon_AWS_Signature_V4_Options SignatureV4Options;
    TvynHTTP_SignatureV4_Protocol Protocol = sv4pHTTP;
    // The instant the next signings are made at; unset: the clock at each signing. A presigned
    // URL sets it to the instant its X-Amz-Date was written from, so both are the same second.
    std::optional<TvynUtcDateTime> RequestTime;

    // `headers`: lines "name:value" (may be null). The query of `url` is signed verbatim, so
    // it must already be percent-encoded and sorted by parameter name.
    void SignGET(std::string_view url, const TvynStringList* headers, std::string_view contentType);
    void SignPOST(std::string_view url, std::string_view payload, const TvynStringList* headers,
                  std::string_view contentType);
    void SignPUT(std::string_view url, std::string_view payload, const TvynStringList* headers,
                 std::string_view contentType);
    void SignPATCH(std::string_view url, std::string_view payload, const TvynStringList* headers,
                   std::string_view contentType);
    void SignDELETE(std::string_view url, std::string_view payload, const TvynStringList* headers,
                    std::string_view contentType);

    // Results of the last signing.
    const std::string& Signature() const { return FSignature; }
    const std::string& RequestDate() const { return FRequestDate; }
    const std::string& RequestContentSHA256() const { return FRequestContentSHA256; }
    const std::string& SignedHeaders() const { return FSignedHeaders; }
    const std::string& CanonicalRequest() const { return FCanonicalRequest; }
    const std::string& StringToSign() const { return FStringToSign; }
    // "Authorization: AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."; the
    // request must also carry x-amz-date (RequestDate) and, in HTTP mode,
    // x-amz-content-sha256 (RequestContentSHA256).
    std::string AuthorizationHeader() const;

protected:
    virtual void DoSign(std::string_view region, std::string_view service, std::string_view method,
                        std::string_view url, std::string_view payload, const TvynStringList* headers,
                        std::string_view contentType);

private:
    void Sign(std::string_view method, std::string_view url, std::string_view payload,
              const TvynStringList* headers, std::string_view contentType);
    void BuildCanonicalRequest(std::string_view method, std::string_view url, std::string_view payload,
                               const TvynStringList* headers, std::string_view contentType);

    std::string FSignature, FRequestDate, FRequestContentSHA256, FSignedHeaders, FHashedCanonicalRequest;
    std::string FCanonicalRequest, FStringToSign;
};

}  // namespace vyn
