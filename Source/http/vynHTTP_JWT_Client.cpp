/*
 * Builds and signs a compact JSON Web Token locally with OpenSSL. The header and payload are
 * turned into JSON objects, each base64url-encoded and joined by a dot; that text is signed with
 * the algorithm picked from a table indexed by the header's alg, and the signature is
 * base64url-encoded and appended. ECDSA signatures come from OpenSSL as DER and are repacked into
 * fixed-width R then S. StampedOptions copies the options under a mutex, writing fresh time
 * stamps, so signing works on a snapshot; Start reports the token or the error text through the
 * base component's callbacks.
 */
#include "http/vynHTTP_JWT_Client.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "foundation/vynJSON.h"
#include "platform/vynPlatform_Base64.h"

namespace vyn {

namespace {

// Chooses the key type and signing path in Signature.
enum TFamily { famHMAC, famRSA, famECDSA };

struct TAlgorithm {
    const char* Name;
    TFamily Family;
    const char* Digest;
    const char* Group;      // ECDSA: the curve's OpenSSL group name
    const char* Curve;      // ECDSA: the curve's name in RFC 7518
    std::size_t HalfBytes;  // ECDSA: bytes of R and of S in the signature
};

// Indexed by TvynHTTP_JWT_Algorithm.
constexpr TAlgorithm kAlgorithms[] = {
    {"", famHMAC, "", "", "", 0},
    {"HS256", famHMAC, "SHA256", "", "", 0},
    {"HS384", famHMAC, "SHA384", "", "", 0},
    {"HS512", famHMAC, "SHA512", "", "", 0},
    {"RS256", famRSA, "SHA256", "", "", 0},
    {"RS384", famRSA, "SHA384", "", "", 0},
    {"RS512", famRSA, "SHA512", "", "", 0},
    {"ES256", famECDSA, "SHA256", "prime256v1", "P-256", 32},
    {"ES384", famECDSA, "SHA384", "secp384r1", "P-384", 48},
    {"ES512", famECDSA, "SHA512", "secp521r1", "P-521", 66},
};

constexpr int kMinRsaBits = 2048;  // RFC 7518 section 3.3

// ---- texts ----------------------------------------------------------------------------------

std::string Base64Url(std::string_view text) {
    // Encodes the raw bytes of the text, so a UTF-8 JSON string goes out unchanged.
    return Base64UrlEncode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string NewMemberName(const TvynJSON& json, std::string_view name) {
    // The name is escaped before the duplicate check, so it is compared in the form in which it is
    // stored.
    std::string member = EscapeJSONString(name);
    // A repeated name would replace a member written before ("alg", "exp"): the token would say
    // something else than its options do.
    if (json.GetNode(member)) throw std::runtime_error("JWT member \"" + member + "\" is given twice.");
    return member;
}

void AddText(TvynJSON& json, std::string_view name, std::string_view value) {
    const std::string member = NewMemberName(json, name);
    // Quoted whatever it starts with: a value that looks like an object stays a string.
    json.AddPair(member, EscapeJSONString(value))->Quoted = true;
}

template <class T>
void AddScalar(TvynJSON& json, std::string_view name, T value) {
    const std::string member = NewMemberName(json, name);
    // A bool goes out as a JSON literal and an int64 as a number; the type is fixed by the caller
    // in AddExtraMembers or AddTimeIfSet.
    json.AddPair(member, value);
}

void AddTextIfSet(TvynJSON& json, std::string_view name, const std::string& value) {
    if (!value.empty()) AddText(json, name, value);
}

void AddTimeIfSet(TvynJSON& json, std::string_view name, std::int64_t value) {
    // Zero or a negative value leaves the claim out, matching the "0 for none" rule of the
    // payload.
    if (value > 0) AddScalar(json, name, value);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects partial parses: "42" gives 42 and "-5" gives -5, while "4.2", "12a", "
    // 7" and a value past the int64 range give nullopt and go out as strings.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void AddExtraMembers(TvynJSON& json, const TvynHTTP_JWTClaims& claims) {
    for (const auto& [name, value] : claims.KeyValues()) {
        // Matched case-sensitively, so "True" stays a string.
        if (value == "true" || value == "false") {
            AddScalar(json, name, value == "true");
        } else if (const auto number = ParseInt64(value)) {
            AddScalar(json, name, *number);
        } else {
            AddText(json, name, value);
        }
    }
}

std::string HeaderText(const TvynHTTP_JWTHeader& header) {
    TvynJSON json;
    AddText(json, "alg", kAlgorithms[header.alg].Name);
    // typ is always written, empty or not; kid only when set. Extra members come last, and any
    // that repeat alg, typ or kid throw.
    AddText(json, "typ", header.typ);
    AddTextIfSet(json, "kid", header.kid);
    AddExtraMembers(json, header);
    return json.GetText();
}

std::string PayloadText(const TvynHTTP_JWTPayload& payload) {
    TvynJSON json;
    AddTextIfSet(json, "iss", payload.iss);
    AddTextIfSet(json, "sub", payload.sub);
    AddTextIfSet(json, "aud", payload.aud);
    AddTextIfSet(json, "jti", payload.jti);
    AddTimeIfSet(json, "iat", payload.iat);
    AddTimeIfSet(json, "exp", payload.exp);
    AddTimeIfSet(json, "nbf", payload.nbf);
    AddExtraMembers(json, payload);
    return json.GetText();
}

// ---- signatures -----------------------------------------------------------------------------

struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// OpenSSL's reasons stay out of the message: they may quote the key's bytes.
[[noreturn]] void Fail(const std::string& message) {
    // Clears this thread's OpenSSL error queue so that stale errors do not show up in later
    // OpenSSL calls.
    ERR_clear_error();
    throw std::runtime_error(message);
}

OpenSslPtr<EVP_MD> FetchDigest(const TAlgorithm& a) {
    // Fetched from the default library context by name, so a provider without the digest fails
    // here with a readable message.
    OpenSslPtr<EVP_MD> md(EVP_MD_fetch(nullptr, a.Digest, nullptr));
    if (!md) Fail(std::string(a.Digest) + " hashing is not available!");
    return md;
}

OpenSslPtr<EVP_PKEY> HmacKey(const std::string& secret) {
    // An empty secret is rejected before OpenSSL is asked for a key.
    if (secret.empty()) Fail("The HS secret is empty.");
    OpenSslPtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_HMAC, nullptr, reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
    if (!key) Fail("Unable to init context");
    return key;
}

// Never asks for a pass phrase: an encrypted key fails to load instead of prompting.
int NoPassphrase(char*, int, int, void*) { return -1; }

OpenSslPtr<EVP_PKEY> PemPrivateKey(const TvynStringList& lines) {
    const std::string pem = lines.Text();
    // The BIO reads pem's buffer in place; pem is declared first, so it is destroyed after the
    // BIO.
    OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpenSslPtr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                                 : nullptr);
    if (!key) Fail("Unable to load private key");
    return key;
}

OpenSslPtr<EVP_PKEY> RsaKey(const TvynStringList& lines, const TAlgorithm& a) {
    OpenSslPtr<EVP_PKEY> key = PemPrivateKey(lines);
    if (!EVP_PKEY_is_a(key.get(), "RSA")) Fail("Unable to extract private key");
    // Example: a 1024-bit key fails here with a message naming the algorithm and the 2048-bit
    // minimum.
    if (EVP_PKEY_get_bits(key.get()) < kMinRsaBits)
        Fail(std::string(a.Name) + " needs an RSA key of " + std::to_string(kMinRsaBits) + " bits or more.");
    return key;
}

OpenSslPtr<EVP_PKEY> EcKey(const TvynStringList& lines, const TAlgorithm& a) {
    OpenSslPtr<EVP_PKEY> key = PemPrivateKey(lines);
    if (!EVP_PKEY_is_a(key.get(), "EC")) Fail("Unable to get EC Key");
    char group[64] = {};
    std::size_t length = 0;
    // The key's curve must equal the table's group name, so ES384 with a P-256 key fails even
    // though the signature would be valid.
    if (!EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) || std::strcmp(group, a.Group) != 0)
        Fail(std::string(a.Name) + " needs an EC key on " + a.Curve + ".");
    return key;
}

TBytes DigestSign(EVP_PKEY& key, const EVP_MD& md, std::string_view input, const char* signFailure) {
    OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, &md, nullptr, &key) != 1)
        Fail("Unable to init context");
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t length = 0;
    // The first call, with a null buffer, only asks for the largest length; the second signs, and
    // the resize keeps the real length, which for DER ECDSA can be shorter.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) Fail(signFailure);
    TBytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, input.size()) != 1) Fail(signFailure);
    signature.resize(length);
    return signature;
}

// OpenSSL's DER sequence of R and S as JWS wants it: R then S, each big-endian and left-padded
// to the curve's size, whatever leading zero bytes they have.
TBytes FixedSizeEcdsa(const TBytes& der, std::size_t half) {
    const unsigned char* p = der.data();
    OpenSslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) Fail("Unable to sign ECDSA");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // Twice the curve's half size: 64 bytes for ES256, 96 for ES384, 132 for ES512.
    TBytes out(2 * half);
    if (BN_bn2binpad(r, out.data(), static_cast<int>(half)) < 0 ||
        BN_bn2binpad(s, out.data() + half, static_cast<int>(half)) < 0)
        Fail("Unable to sign ECDSA");
    return out;
}

TBytes Signature(const TAlgorithm& a, const TvynHTTP_JWT_Algorithms& keys, std::string_view input) {
    const OpenSslPtr<EVP_MD> md = FetchDigest(a);
    constexpr const char* kFeedFailure = "Unable to update context with payload";
    // HMAC and RSA signatures are used as OpenSSL returns them; only ECDSA is repacked from DER.
    if (a.Family == famHMAC) return DigestSign(*HmacKey(keys.HS.Secret), *md, input, kFeedFailure);
    if (a.Family == famRSA) return DigestSign(*RsaKey(keys.RS.PrivateKey, a), *md, input, kFeedFailure);
    return FixedSizeEcdsa(DigestSign(*EcKey(keys.ES.PrivateKey, a), *md, input, "Unable to sign ECDSA"),
                          a.HalfBytes);
}

}  // namespace

TvynHTTP_JWT_Client_Options TvynHTTPComponentClient_JWT::StampedOptions() {
    std::lock_guard lock(FSignMutex);
    // Example: now 1000 with RefreshTokenAfter 3600 sets iat 1000 and exp 4600 in both the stored
    // options and the returned copy.
    if (FJWTOptions.RefreshTokenAfter > 0) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        FJWTOptions.Payload.iat = now;
        FJWTOptions.Payload.exp = now + FJWTOptions.RefreshTokenAfter;
    }
    // Returned by value while the lock is held, so signing runs outside the mutex on a consistent
    // snapshot.
    return FJWTOptions;
}

std::string TvynHTTPComponentClient_JWT::Sign() {
    const TvynHTTP_JWT_Client_Options options = StampedOptions();
    // jwtNone gives an empty string without touching any key; Start reports that as an error.
    if (options.Header.alg == jwtNone) return {};
    // Guards the table index against values outside the enum.
    if (options.Header.alg < jwtNone || options.Header.alg > jwtES512) Fail("Unsupported signing algorithm!");
    options.OpenSSL_Options.ApplyLibraryPath();
    const std::string input =
        Base64Url(HeaderText(options.Header)) + "." + Base64Url(PayloadText(options.Payload));
    return input + "." + Base64UrlEncode(Signature(kAlgorithms[options.Header.alg], options.Algorithms, input));
}

void TvynHTTPComponentClient_JWT::Start() {
    std::string token;
    try {
        token = Sign();
    } catch (const std::exception& e) {
        // Every std::exception from signing becomes an error callback, so Start does not throw it;
        // the message is Fail's text, which leaves OpenSSL's details out.
        return DoAuthTokenError("JWT Error", e.what(), {});
    }
    if (token.empty()) return DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", {});
    DoAuthToken("Bearer", token, {});
}

}  // namespace vyn
