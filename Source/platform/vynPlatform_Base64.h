// Standard base64 (RFC 4648 section 4): "=" padding, no line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/vynPlatform_Types.h"

namespace vyn {

std::string Base64Encode(std::span<const std::uint8_t> data);
// Base64url (RFC 4648 section 5: "-" and "_" for "+" and "/") without padding, as JWTs and
// PKCE write it.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);

// Decodes base64 text. ASCII blanks and line breaks are skipped, the padding may be left out.
// @throws EConvertError on any other character outside the alphabet, on misplaced padding or
//         on a truncated last group. The message names the offset, never the input itself,
//         because the input is often a secret key.
TBytes Base64Decode(std::string_view text);

}  // namespace vyn
