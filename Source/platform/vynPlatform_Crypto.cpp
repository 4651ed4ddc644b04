/*
 * Wraps OpenSSL to produce SHA-1 and SHA-256 digests as lower-case hex, HMAC-SHA-256 as a fixed
 * 32-byte array, and cryptographic random bytes. Sha1Hex and Sha256Hex share one helper that runs
 * an EVP digest context and hex-encodes what it yields, throwing std::runtime_error if any step
 * fails. A process-wide atomic flag, set by SetOpenSslDigestsDisabled, makes Sha256IsAvailable
 * report false, and HmacSha256 then throws; the hex digest functions do not read the flag.
 */
#include "platform/vynPlatform_Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <memory>

namespace vyn {
namespace {

// Read and written with relaxed ordering, since it guards no other data.
std::atomic<bool> gDigestsDisabled{false};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

std::string ToLowerHex(const unsigned char* data, unsigned int len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two characters per byte, high nibble first: byte 0xA5 becomes "a5".
    std::string out(std::size_t{len} * 2, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return out;
}

std::string DigestHex(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        throw std::runtime_error("Digest computation failed");
    }
    return ToLowerHex(out, len);
}

}  // namespace

bool Sha256IsAvailable() {
    return !gDigestsDisabled.load(std::memory_order_relaxed) && EVP_sha256() != nullptr;
}

std::string Sha1Hex(std::span<const std::uint8_t> data) { return DigestHex(EVP_sha1(), data); }

std::string Sha256Hex(std::span<const std::uint8_t> data) { return DigestHex(EVP_sha256(), data); }

TSha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    // HMAC takes the key length as an int, so keys longer than INT_MAX are refused rather than cut
    // short by the cast.
    if (!Sha256IsAvailable() || key.size() > INT_MAX) {
        throw std::runtime_error("SHA256 hashing is not available!");
    }
    TSha256Digest out{};
    unsigned int len = 0;
    // A null key pointer makes OpenSSL keep the previous key; an empty key needs a valid one.
    static const unsigned char kEmpty = 0;
    const unsigned char* k = key.empty() ? &kEmpty : key.data();
    // The length check makes sure all 32 bytes of the returned array were written.
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
            nullptr ||
        len != out.size()) {
        throw std::runtime_error("SHA256 hashing is not available!");
    }
    return out;
}

void RandomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // RAND_bytes takes an int count, so a larger span is refused before the cast.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("The random generator failed");
    }
}

void SetOpenSslDigestsDisabled(bool disabled) { gDigestsDisabled.store(disabled, std::memory_order_relaxed); }

}  // namespace vyn
