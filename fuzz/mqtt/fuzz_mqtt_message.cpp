// MQTT decoding of outside bytes: Read over a stream of packets (the WebSocket path) and
// ReadTCP re-framing in chunks (the raw TCP path), at both protocol levels.
// Input: one control byte (bit 0: MQTT 5; bit 1: ReadTCP; bits 2-7: chunk size - 1), then data.
#include <cstddef>
#include <cstdint>

#include "../fuzz_check.h"
#include "mqtt/vynWebSocket_Protocol_MQTT_Message.h"

using vyn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    vyn::TvynWSMQTTMessage message;
    message.MQTTVersion = (control & 1) ? vyn::mqtt5 : vyn::mqtt311;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    try {
        if ((control & 2) == 0) {
            vyn::TvynMemoryStream stream;
            stream.Write(input);
            stream.SetPosition(0);
            while (stream.Position() < stream.Size()) {
                const std::size_t before = stream.Position();
                message.Read(stream);
                Check(stream.Position() > before && stream.Position() <= stream.Size());
            }
            return 0;
        }
        const std::size_t chunk = (control >> 2) + 1u;
        std::size_t fed = 0;
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            vyn::TvynMemoryStream stream;
            stream.Write(input.subspan(at, std::min(chunk, input.size() - at)));
            stream.SetPosition(0);
            fed += stream.Size();
            while (stream.Position() < stream.Size()) {
                const std::size_t unread = stream.Size() - stream.Position();
                const bool whole = message.ReadTCP(stream);
                // Progress, and never more buffered than was fed.
                Check(stream.Size() - stream.Position() < unread || stream.Size() == 0);
                if (const auto* buffer = message.ReadPacketBuffer())
                    Check(buffer->StreamBuffer.Size() <= fed);
                if (!whole) break;
            }
        }
    } catch (const vyn::EMQTTMalformed&) {}
    return 0;
}
