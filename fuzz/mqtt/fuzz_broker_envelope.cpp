// The broker's envelope reader on outside bytes. The first byte picks the form (bit 0: binary).
// An opened envelope's payload is the tail of the input, and a text envelope encodes back to
// the very bytes it was opened from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "../fuzz_check.h"
#include "mqtt/vynWebSocket_Protocol_Broker_Client.h"

using vyn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const vyn::TwsBrokerEnvelopeForm form = (data[0] & 1) ? vyn::befBinary : vyn::befText;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    vyn::TvynWSBrokerEnvelope envelope;
    if (vyn::OpenBrokerEnvelope(bytes, form, envelope) != vyn::besOpened) return 0;
    Check(envelope.Payload.data() + envelope.Payload.size() == bytes.data() + bytes.size());
    Check(envelope.Payload.data() >= bytes.data() + (form == vyn::befText ? 3 : 10));
    if (form == vyn::befText) {
        const std::string payload(envelope.Payload.begin(), envelope.Payload.end());
        Check(vyn::BrokerTextEnvelope(envelope.Channel, payload) == std::string(bytes.begin(), bytes.end()));
    }
    return 0;
}
