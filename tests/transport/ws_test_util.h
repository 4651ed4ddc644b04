// Frames as a server writes them (unmasked unless a key is given), and decoding of the frames
// the connection wrote.
#pragma once

#include <array>
#include <string>
#include <vector>
#include <string_view>

#include "../mqtt/mqtt_test_util.h"
#include "transport/vynWebSocket_Classes_Indy.h"

namespace vyn::test {

inline TBytes Frame(std::uint8_t byte0, std::string_view payload,
                    const std::array<std::uint8_t, 4>* key = nullptr) {
    const std::size_t n = payload.size();
    TBytes f;
    f.reserve(n + 14);
    f.push_back(byte0);
    const std::uint8_t mask = key ? 0x80 : 0;
    if (n < 126) {
        f.push_back(static_cast<std::uint8_t>(mask | n));
    } else if (n <= 0xFFFF) {
        f.insert(f.end(), {static_cast<std::uint8_t>(mask | 126), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)});
    } else {
        f.push_back(mask | 127);
        for (int s = 56; s >= 0; s -= 8)
            f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s));
    }
    const std::size_t start = f.size() + (key ? 4 : 0);
    if (key) f.insert(f.end(), key->begin(), key->end());
    f.insert(f.end(), payload.begin(), payload.end());
    if (key) detail::MaskBytes(f.data() + start, n, *key);
    return f;
}

// One written frame taken apart.
struct WrittenFrame {
    std::uint8_t Byte0 = 0;
    bool Masked = false;
    std::size_t LengthForm = 0;  // 1, 3 or 9 bytes of length
    std::array<std::uint8_t, 4> Key{};
    std::string Payload;  // unmasked
    bool Fin() const { return Byte0 & 0x80; }
    int Opcode() const { return Byte0 & 0x0F; }
};

// Takes apart the frame that starts at `pos` and moves `pos` past it.
inline WrittenFrame ParseAt(const TBytes& f, std::size_t& pos) {
    WrittenFrame w;
    w.Byte0 = f.at(pos);
    w.Masked = f.at(pos + 1) & 0x80;
    std::uint64_t n = f[pos + 1] & 0x7F;
    const std::size_t start = pos;
    pos += 2;
    if (n == 126) {
        n = (std::uint64_t{f.at(pos)} << 8) | f.at(pos + 1);
        pos += 2;
    } else if (n == 127) {
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | f.at(pos++);
    }
    w.LengthForm = pos - start - 1;
    if (w.Masked) {
        for (int i = 0; i < 4; ++i) w.Key[static_cast<std::size_t>(i)] = f.at(pos++);
    }
    if (f.size() - pos < n) throw std::runtime_error("frame length mismatch");
    TBytes payload(f.begin() + static_cast<std::ptrdiff_t>(pos), f.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (w.Masked) detail::MaskBytes(payload.data(), payload.size(), w.Key);
    w.Payload.assign(payload.begin(), payload.end());
    return w;
}

// A burst that must hold exactly one frame.
inline WrittenFrame Parse(const TBytes& f) {
    std::size_t pos = 0;
    WrittenFrame w = ParseAt(f, pos);
    if (pos != f.size()) throw std::runtime_error("frame length mismatch");
    return w;
}

// Every frame of a burst.
inline std::vector<WrittenFrame> ParseAll(const TBytes& f) {
    std::vector<WrittenFrame> out;
    for (std::size_t pos = 0; pos < f.size();) out.push_back(ParseAt(f, pos));
    return out;
}

}  // namespace vyn::test
