// Digests, HMAC and random bytes from OpenSSL.
//
// All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/vynPlatform_Types.h"

namespace vyn {

using TSha256Digest = std::array<std::uint8_t, 32>;

// True when OpenSSL's SHA-256 can be used.
bool Sha256IsAvailable();

// Lower-case hexadecimal SHA-1 / SHA-256 digests.
std::string Sha1Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::span<const std::uint8_t> data);

// HMAC-SHA-256 through OpenSSL.
// @throws std::runtime_error "SHA256 hashing is not available!" when the digest cannot be used.
TSha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Fills `out` from OpenSSL's cryptographic random generator.
// @throws std::runtime_error when the generator fails.
void RandomBytes(std::span<std::uint8_t> out);

// Test seam: makes OpenSSL's digests look unavailable, so the built-in fallbacks run.
void SetOpenSslDigestsDisabled(bool disabled);

}  // namespace vyn
