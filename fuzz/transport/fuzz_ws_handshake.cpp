// The handshake response reader on arbitrary server bytes: fed in chunks (the first byte
// picks the chunk size), then scanned and verified against a fixed key.
#include <cstddef>
#include <cstdint>

#include "transport/vynWebSocket_Handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    vyn::TvynWSHandShakeClient reader;
    try {
        bool complete = false;
        for (std::size_t at = 1; at < size && !complete; at += chunk) {
            const std::size_t n = std::min(chunk, size - at);
            const std::size_t used = reader.Feed({data + at, n}, complete);
            if (used > n) __builtin_trap();
        }
        if (!complete) return 0;
        reader.ScanHeaders();
        if (!reader.Redirect) reader.Verify("dGhlIHNhbXBsZSBub25jZQ==", "mqtt,chat");
    } catch (const std::exception&) {
        // Every malformed response ends in an exception with its text.
    }
    return 0;
}
