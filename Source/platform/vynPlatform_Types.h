// Basic types shared by every layer of the stack.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vyn {

using TBytes = std::vector<std::uint8_t>;

// A text that cannot be converted (bad hexadecimal pair, bad base64 input).
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vyn
