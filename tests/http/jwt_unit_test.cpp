// The JWT component on its own: the JSON texts it signs, the signature sizes (ECDSA's R and S
// with leading zero bytes included, checked by OpenSSL's verifier), the time stamps, every
// refusal and its text, and how it tells its owners.
#include "http/vynHTTP_JWT_Client.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include <cctype>
#include <chrono>

#include "jwt_test_util.h"
#include "platform/vynPlatform_Crypto.h"

namespace vyn {
namespace {

using test::FromBase64Url;
using test::Segments;

const test::JwtKeys& Keys() {
    static const test::JwtKeys keys;
    return keys;
}

struct Outcome {
    std::string type, token, error, description;
};

Outcome StartAndHear(TvynHTTPComponentClient_JWT& jwt) {
    Outcome o;
    jwt.OnAuthToken = [&](TvynHTTPComponentClientAuthToken_Base&, const std::string& type,
                          const std::string& token, const std::string& data) {
        o.type = type;
        o.token = token;
        EXPECT_EQ(data, "");
    };
    jwt.OnAuthTokenError = [&](TvynHTTPComponentClientAuthToken_Base&, const std::string& error,
                               const std::string& description, const std::string& data) {
        o.error = error;
        o.description = description;
        EXPECT_EQ(data, "");
    };
    jwt.Start();  // tells before it returns
    return o;
}

std::string HeaderOf(const std::string& token) { return FromBase64Url(Segments(token).at(0)); }
std::string PayloadOf(const std::string& token) { return FromBase64Url(Segments(token).at(1)); }

TEST(JWT, HS256WithoutClaimsIsTheTwoMemberHeaderAndAnEmptyPayload) {
    TvynHTTPComponentClient_JWT jwt;
    jwt.JWTOptions().Header.alg = jwtHS256;
    jwt.JWTOptions().Algorithms.HS.Secret = "any";
    const Outcome o = StartAndHear(jwt);
    EXPECT_EQ(o.type, "Bearer");
    const auto segments = Segments(o.token);
    ASSERT_EQ(segments.size(), 3u) << o.token;
    EXPECT_EQ(HeaderOf(o.token), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(PayloadOf(o.token), "{}");
    EXPECT_EQ(segments[2].size(), 43u);
    // The known answer: HMAC-SHA-256 of the signing input under the secret.
    const std::string input = segments[0] + "." + segments[1];
    const TSha256Digest mac = HmacSha256({reinterpret_cast<const std::uint8_t*>("any"), 3},
                                         {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(FromBase64Url(segments[2]), std::string(mac.begin(), mac.end()));
}

TEST(JWT, MembersInOrderTypedAndEscapedSoNothingLeavesItsString) {
    TvynHTTPComponentClient_JWT jwt;
    TvynHTTP_JWT_Client_Options& o = jwt.JWTOptions();
    o.Header.alg = jwtHS384;
    o.Header.kid = "key\r\nX-Injected: 1";
    o.Header.AddKeyValue("x5t", "t");
    o.Algorithms.HS.Secret = "s";
    o.Payload.iss = "issuer";
    o.Payload.aud = R"({"role":"admin"})";  // looks like an object: stays a string
    o.Payload.nbf = 5;
    o.Payload.AddKeyValue("admin", true);
    o.Payload.AddKeyValue("count", "5");
    o.Payload.AddKeyValue("neg", "-12");
    o.Payload.AddKeyValue("name", "x");
    o.Payload.AddKeyValue("huge", "99999999999999999999");  // past 64 bits: a string
    o.Payload.AddKeyValue("quote\"", "\"/\\\b\f\t\x01\x7f\xC3\xA9");
    const std::string token = jwt.Sign();
    EXPECT_EQ(HeaderOf(token), R"({"alg":"HS384","typ":"JWT","kid":"key\r\nX-Injected: 1","x5t":"t"})");
    EXPECT_EQ(PayloadOf(token),
              R"({"iss":"issuer","aud":"{\"role\":\"admin\"}","nbf":5,"admin":true,"count":5,"neg":-12,)"
              R"("name":"x","huge":"99999999999999999999","quote\"":"\"\/\\\b\f\t\u0001)"
              "\x7f"
              R"(\u00E9"})");
    for (char c : token)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');

    o.Payload.ClearKeyValues();
    o.Header.AddKeyValue("alg", "none");  // would say another algorithm than the one signed with
    EXPECT_EQ(StartAndHear(jwt).description, "JWT member \"alg\" is given twice.");
}

TEST(JWT, RefreshTokenAfterStampsIatAndExpApart) {
    TvynHTTPComponentClient_JWT jwt;
    jwt.JWTOptions().Header.alg = jwtHS256;
    jwt.JWTOptions().Algorithms.HS.Secret = "s";
    jwt.JWTOptions().Payload.exp = 42;  // by hand, kept without RefreshTokenAfter
    EXPECT_EQ(PayloadOf(jwt.Sign()), R"({"exp":42})");
    jwt.JWTOptions().RefreshTokenAfter = 3600;
    EXPECT_EQ(jwt.RefreshAfter(), 3600);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string payload = PayloadOf(jwt.Sign());
    const std::int64_t iat = jwt.JWTOptions().Payload.iat;
    EXPECT_NEAR(static_cast<double>(iat), static_cast<double>(now), 5);
    EXPECT_EQ(jwt.JWTOptions().Payload.exp, iat + 3600);
    EXPECT_EQ(payload, R"({"iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(iat + 3600) + "}");
}

// R||S from JWS back into DER for OpenSSL's verifier.
bool VerifiesAsEcdsa(const std::string& publicPem, const std::string& input, const std::string& rs,
                     const EVP_MD* md) {
    const std::size_t half = rs.size() / 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(rs.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(bytes, static_cast<int>(half), nullptr),
                   BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLength),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
    OPENSSL_free(der);
    return ok;
}

TEST(JWT, EcdsaSignaturesKeepTheirFixedSizeWhenROrSStartsWithZeroBytes) {
    const struct {
        TvynHTTP_JWT_Algorithm alg;
        const EVP_MD* md;
        std::size_t bytes;
    } cases[] = {{jwtES256, EVP_sha256(), 64}, {jwtES384, EVP_sha384(), 96}, {jwtES512, EVP_sha512(), 132}};
    for (const auto& c : cases) {
        TvynHTTPComponentClient_JWT jwt;
        Keys().Use(jwt, c.alg);
        const std::size_t half = c.bytes / 2;
        // P-521 values fill 521 of 528 bits: R or S has a zero first byte about every other
        // signature there, and one in 128 on the other curves.
        bool leadingZero = false;
        for (int i = 0; i < 4000 && !leadingZero; ++i) {
            jwt.JWTOptions().Payload.jti = std::to_string(i);
            const std::string token = jwt.Sign();
            const auto segments = Segments(token);
            const std::string rs = FromBase64Url(segments.at(2));
            ASSERT_EQ(rs.size(), c.bytes) << token;
            ASSERT_EQ(segments[2].size(), (c.bytes * 4 + 2) / 3);
            leadingZero = rs[0] == 0 || rs[half] == 0;
            if (leadingZero || i == 0) {
                EXPECT_TRUE(
                    VerifiesAsEcdsa(Keys().Of(c.alg).PublicPem, segments[0] + "." + segments[1], rs, c.md))
                    << token;
            }
        }
        EXPECT_TRUE(leadingZero) << "no R or S with a leading zero byte came up";
    }
}

TEST(JWT, SignatureSizesOfAllNineAlgorithms) {
    for (const auto& a : test::AllJwtAlgorithms()) {
        TvynHTTPComponentClient_JWT jwt;
        Keys().Use(jwt, a.alg);
        const std::string token = jwt.Sign();
        EXPECT_EQ(HeaderOf(token), std::string(R"({"alg":")") + a.name + R"(","typ":"JWT"})");
        EXPECT_EQ(FromBase64Url(Segments(token).at(2)).size(), a.signatureBytes) << a.name;
        EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << a.name;
    }
}

// Every refusal reaches the owner as "JWT Error" and a text that names no key or secret.
TEST(JWT, RefusalsAndTheirTexts) {
    const test::JwtKey rsa1024 = test::NewJwtKey("RSA", 1024);
    const test::JwtKey encrypted = test::NewJwtKey("EC", 0, "P-256", test::PemForm::Encrypted);
    const std::string garbage =
        "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleS1ieXRlcw==\n-----END PRIVATE KEY-----\n";
    const struct {
        const char* name;
        TvynHTTP_JWT_Algorithm alg;
        std::string secret, rsKey, esKey;
        const char* description;
    } cases[] = {
        {"none", jwtNone, "s", "", "", "JWT Token cannot be empty."},
        {"empty secret", jwtHS256, "", "", "", "The HS secret is empty."},
        {"garbage RSA key", jwtRS256, "", garbage, "", "Unable to load private key"},
        {"EC key for RS", jwtRS384, "", Keys().P256.PrivatePem, "", "Unable to extract private key"},
        {"short RSA key", jwtRS512, "", rsa1024.PrivatePem, "",
         "RS512 needs an RSA key of 2048 bits or more."},
        {"RSA key for ES", jwtES256, "", "", Keys().Rsa.PrivatePem, "Unable to get EC Key"},
        {"P-384 key for ES256", jwtES256, "", "", Keys().P384.PrivatePem, "ES256 needs an EC key on P-256."},
        {"P-256 key for ES512", jwtES512, "", "", Keys().P256.PrivatePem, "ES512 needs an EC key on P-521."},
        {"encrypted key, no prompt", jwtES256, "", "", encrypted.PrivatePem, "Unable to load private key"},
        {"public key", jwtES256, "", "", Keys().P256.PublicPem, "Unable to load private key"},
        {"no key", jwtRS256, "", "", "", "Unable to load private key"},
    };
    for (const auto& c : cases) {
        TvynHTTPComponentClient_JWT jwt;
        jwt.JWTOptions().Header.alg = c.alg;
        jwt.JWTOptions().Algorithms.HS.Secret = c.secret;
        jwt.JWTOptions().Algorithms.RS.PrivateKey.SetText(c.rsKey);
        jwt.JWTOptions().Algorithms.ES.PrivateKey.SetText(c.esKey);
        const Outcome o = StartAndHear(jwt);
        EXPECT_EQ(o.token, "") << c.name;
        EXPECT_EQ(o.error, "JWT Error") << c.name;
        EXPECT_EQ(o.description, c.description) << c.name;
    }
}

TEST(JWT, OptionGroupsCopyTheirFieldsButNotTheExtraMembers) {
    TvynHTTPComponentClient_JWT source;
    TvynHTTP_JWT_Client_Options& o = source.JWTOptions();
    o.Header.alg = jwtES384;
    o.Header.kid = "k";
    o.Header.AddKeyValue("h", "1");
    o.Payload.sub = "device";
    o.Payload.nbf = 7;
    o.Payload.AddKeyValue("p", "1");
    o.Algorithms.ES.PrivateKey.SetText(Keys().P384.PrivatePem);
    o.OpenSSL_Options.LibPathCustom = "/opt/ssl";
    o.RefreshTokenAfter = 60;
    TvynHTTPComponentClient_JWT copy;
    copy.SetJWTOptions(o);
    const TvynHTTP_JWT_Client_Options& c = copy.JWTOptions();
    EXPECT_EQ(std::make_tuple(c.Header.alg, c.Header.kid, c.Payload.sub, c.Payload.nbf, c.RefreshTokenAfter,
                              c.OpenSSL_Options.LibPathCustom, c.Algorithms.ES.PrivateKey.Text()),
              std::make_tuple(jwtES384, std::string("k"), std::string("device"), std::int64_t{7}, 60,
                              std::string("/opt/ssl"), o.Algorithms.ES.PrivateKey.Text()));
    EXPECT_TRUE(c.Header.KeyValues().empty());
    EXPECT_TRUE(c.Payload.KeyValues().empty());
}

// Owners sharing one component: each RequestToken hears the next outcome, and the
// application's own handlers hear it too.
TEST(JWT, EveryOwnerThatAskedHearsTheOutcome) {
    auto jwt = std::make_shared<TvynHTTPComponentClient_JWT>();
    Keys().Use(*jwt, jwtES256);
    int applicationHeard = 0;
    jwt->OnAuthToken = [&](TvynHTTPComponentClientAuthToken_Base&, const std::string&, const std::string&,
                           const std::string&) { ++applicationHeard; };
    std::shared_ptr<TvynHTTPTokenSource> source = jwt;
    std::vector<std::string> heard;
    for (int owner = 0; owner < 2; ++owner) {
        source->RequestToken(
            [&](const std::string& type, const std::string& token) { heard.push_back(type + " " + token); },
            [&](const std::string&, const std::string&) { ADD_FAILURE(); });
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].rfind("Bearer ey", 0), 0u);
    EXPECT_EQ(applicationHeard, 2);

    jwt->JWTOptions().Header.alg = jwtNone;
    std::string error;
    source->RequestToken([&](const std::string&, const std::string&) { ADD_FAILURE(); },
                         [&](const std::string& e, const std::string& d) { error = e + ". " + d; });
    EXPECT_EQ(error, "JWT Error. JWT Token cannot be empty.");
}

}  // namespace
}  // namespace vyn
