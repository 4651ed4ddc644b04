// Throwaway keys for the JWT tests, made with OpenSSL, and a JWT component set up for one of
// the nine algorithms.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/vynHTTP_JWT_Client.h"
#include "platform/vynPlatform_Base64.h"

namespace vyn::test {

struct JwtKey {
    std::string PrivatePem, PublicPem;
};

enum class PemForm { PKCS8, Traditional, Encrypted };

// "RSA" with `bits`, or "EC" on `curve` ("P-256", ...).
inline JwtKey NewJwtKey(const std::string& type, int bits, const char* curve = nullptr,
                        PemForm form = PemForm::PKCS8) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve),
        EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    auto pem = [](auto&& write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (write(bio.get()) != 1) throw std::runtime_error("PEM writing failed");
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    };
    JwtKey k;
    k.PublicPem = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
    k.PrivatePem = pem([&](BIO* b) {
        switch (form) {
        case PemForm::Traditional:
            return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        case PemForm::Encrypted: {
            static unsigned char pass[] = "testpass";
            return PEM_write_bio_PrivateKey(b, key.get(), EVP_aes_256_cbc(), pass, 8, nullptr, nullptr);
        }
        case PemForm::PKCS8: break;
        }
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return k;
}

struct JwtAlgorithm {
    TvynHTTP_JWT_Algorithm alg;
    const char* name;
    std::size_t signatureBytes;
};

inline const std::vector<JwtAlgorithm>& AllJwtAlgorithms() {
    static const std::vector<JwtAlgorithm> all = {
        {jwtHS256, "HS256", 32},  {jwtHS384, "HS384", 48},  {jwtHS512, "HS512", 64},
        {jwtRS256, "RS256", 256}, {jwtRS384, "RS384", 256}, {jwtRS512, "RS512", 256},
        {jwtES256, "ES256", 64},  {jwtES384, "ES384", 96},  {jwtES512, "ES512", 132},
    };
    return all;
}

// The keys of the nine algorithms: RS on one 2048-bit key (PKCS #1 form), ES on a key of each
// curve (P-256 in SEC 1 form, the others PKCS #8), HS on a secret.
struct JwtKeys {
    std::string Secret = "a shared secret of more than thirty-two bytes, for HS512 too";
    JwtKey Rsa = NewJwtKey("RSA", 2048, nullptr, PemForm::Traditional);
    JwtKey P256 = NewJwtKey("EC", 0, "P-256", PemForm::Traditional), P384 = NewJwtKey("EC", 0, "P-384"),
           P521 = NewJwtKey("EC", 0, "P-521");

    const JwtKey& Of(TvynHTTP_JWT_Algorithm alg) const {
        if (alg >= jwtES512) return P521;
        if (alg >= jwtES384) return P384;
        if (alg >= jwtES256) return P256;
        return Rsa;
    }
    // The component's signing material for `alg`.
    void Use(TvynHTTPComponentClient_JWT& jwt, TvynHTTP_JWT_Algorithm alg) const {
        jwt.JWTOptions().Header.alg = alg;
        jwt.JWTOptions().Algorithms.HS.Secret = Secret;
        jwt.JWTOptions().Algorithms.RS.PrivateKey.SetText(Rsa.PrivatePem);
        jwt.JWTOptions().Algorithms.ES.PrivateKey.SetText(Of(alg).PrivatePem);
    }
};

// The segments of a compact token.
inline std::vector<std::string> Segments(const std::string& token) {
    std::vector<std::string> out(1);
    for (char c : token) {
        if (c == '.') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

inline std::string FromBase64Url(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const TBytes bytes = Base64Decode(text);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace vyn::test
