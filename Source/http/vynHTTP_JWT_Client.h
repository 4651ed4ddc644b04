// A JSON Web Token (RFC 7519, compact JWS of RFC 7515) made and signed here, with HMAC, RSA
// (PKCS #1 v1.5) or ECDSA over SHA-2, and handed to its owner as a bearer token. Nothing goes
// to a server.
//
// Start signs on the calling thread and tells the outcome before it returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/vynHTTP_Token_Base.h"
#include "transport/vynSocket_Classes.h"

namespace vyn {

enum TvynHTTP_JWT_Algorithm {
    jwtNone,
    jwtHS256,
    jwtHS384,
    jwtHS512,
    jwtRS256,
    jwtRS384,
    jwtRS512,
    jwtES256,
    jwtES384,
    jwtES512
};

// Members written after the fixed ones. A value "true" or "false" goes out as a Boolean, one
// that reads as a 64-bit integer as a number, any other as a string.
class TvynHTTP_JWTClaims {
public:
    void AddKeyValue(const std::string& key, const std::string& value) {
        FKeyValues.emplace_back(key, value);
    }
    void AddKeyValue(const std::string& key, const char* value) { AddKeyValue(key, std::string(value)); }
    void AddKeyValue(const std::string& key, bool value) { AddKeyValue(key, value ? "true" : "false"); }
    void ClearKeyValues() { FKeyValues.clear(); }
    const std::vector<std::pair<std::string, std::string>>& KeyValues() const { return FKeyValues; }

private:
    std::vector<std::pair<std::string, std::string>> FKeyValues;
};

// The JOSE header. Assign leaves the extra members.
class TvynHTTP_JWTHeader : public TvynHTTP_JWTClaims {
public:
    TvynHTTP_JWT_Algorithm alg = jwtNone;
    std::string kid;
    std::string typ = "JWT";
    void Assign(const TvynHTTP_JWTHeader& source) {
        alg = source.alg;
        kid = source.kid;
        typ = source.typ;
    }
};

// The claims; the times are Unix seconds, 0 for none. Assign leaves the extra members.
class TvynHTTP_JWTPayload : public TvynHTTP_JWTClaims {
public:
    std::string iss, sub, aud, jti;
    std::int64_t iat = 0, exp = 0, nbf = 0;
    void Assign(const TvynHTTP_JWTPayload& source) {
        iss = source.iss;
        sub = source.sub;
        aud = source.aud;
        jti = source.jti;
        iat = source.iat;
        exp = source.exp;
        nbf = source.nbf;
    }
};

struct TvynHTTP_JWT_HS_Options {
    std::string Secret;  // HS256, HS384, HS512
    void Assign(const TvynHTTP_JWT_HS_Options& source) { Secret = source.Secret; }
};

struct TvynHTTP_JWT_PrivateKey_Options {
    TvynStringList PrivateKey;  // PEM lines, unencrypted
    void Assign(const TvynHTTP_JWT_PrivateKey_Options& source) { PrivateKey = source.PrivateKey; }
};

struct TvynHTTP_JWT_Algorithms {
    TvynHTTP_JWT_HS_Options HS;
    TvynHTTP_JWT_PrivateKey_Options RS;  // an RSA key of 2048 bits or more
    TvynHTTP_JWT_PrivateKey_Options ES;  // an EC key on P-256, P-384 or P-521 as the algorithm says
    void Assign(const TvynHTTP_JWT_Algorithms& source) {
        HS.Assign(source.HS);
        RS.Assign(source.RS);
        ES.Assign(source.ES);
    }
};

struct TvynHTTP_JWT_Client_Options {
    TvynHTTP_JWTHeader Header;
    TvynHTTP_JWTPayload Payload;
    TvynHTTP_JWT_Algorithms Algorithms;
    TvynOpenSSLClient_Options OpenSSL_Options;
    // Above 0: every signing stamps iat with now and exp with now plus this many seconds, and
    // the owners ask for a new token after this time.
    int RefreshTokenAfter = 0;
    void Assign(const TvynHTTP_JWT_Client_Options& source) {
        Header.Assign(source.Header);
        Payload.Assign(source.Payload);
        Algorithms.Assign(source.Algorithms);
        OpenSSL_Options.Assign(source.OpenSSL_Options);
        RefreshTokenAfter = source.RefreshTokenAfter;
    }
};

class TvynHTTPComponentClient_JWT : public TvynHTTPComponentClientAuthToken_Base {
public:
    TvynHTTP_JWT_Client_Options& JWTOptions() { return FJWTOptions; }
    void SetJWTOptions(const TvynHTTP_JWT_Client_Options& value) { FJWTOptions.Assign(value); }

    // Signs and tells the outcome: OnAuthToken("Bearer", token, ""), or OnAuthTokenError with
    // "JWT Error" and why (never a key or secret).
    void Start() override;
    // The compact token, or empty for jwtNone.
    // @throws std::runtime_error when the key or the secret does not fit the algorithm.
    std::string Sign();
    int RefreshAfter() const override { return FJWTOptions.RefreshTokenAfter; }

private:
    // A copy of the options for one signing, its time stamps written back to the options.
    TvynHTTP_JWT_Client_Options StampedOptions();

    TvynHTTP_JWT_Client_Options FJWTOptions;
    std::mutex FSignMutex;  // signings on several threads stamp one at a time
};

}  // namespace vyn
