// Writes a text on a connected TCP socket and reads back as many bytes, for the echo peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/vynPlatform_TCP.h"

namespace vyn::test {

inline std::string EchoOver(TvynTCPSocket& s, const std::string& text) {
    s.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < text.size() && std::chrono::steady_clock::now() < end) {
        if (!s.CheckForDataOnSource(50)) continue;
        std::uint8_t buf[65536];
        got.append(reinterpret_cast<char*>(buf), s.ReadInput(buf, sizeof buf));
    }
    return got;
}

}  // namespace vyn::test
