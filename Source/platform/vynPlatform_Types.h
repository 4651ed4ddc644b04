// Basic types shared by every layer of the stack.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vyn {

using TBytes = std::vector<std::uint8_t>;

// A text that cannot be converted (bad hexadecimal pair, bad base64 input).
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the text holds CR, LF or NUL: put into a request line or header, it could end the
// line early and add lines of its own.
inline bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace vyn
