// The session's receive path: broker bytes, in chunks of any size, through re-framing, the
// packet handlers (acknowledgements written back, the QoS list, resend on a resumed session)
// and the events. The client is never connected, so what the session writes goes nowhere.
// Input: one control byte (bit 0: MQTT 5; bits 1-7: chunk size - 1), then the broker's bytes.
#include <cstddef>
#include <cstdint>

#include "mqtt/vynWebSocket_Protocol_MQTT_Client.h"
#include "transport/vynWebSocket_Client.h"

namespace {

class Session : public vyn::TvynWSProtocol_MQTT_Client {
public:
    using TvynWSProtocol_MQTT_Client::RaiseBinary;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    vyn::TvynWSClient client;
    Session session;
    session.MQTTVersion = (data[0] & 1) ? vyn::mqtt5 : vyn::mqtt311;
    session.QoS.Level = vyn::mtqsAtLeastOnce;  // keep a QoS list, without its timer
    session.QoS.Interval = 0;
    std::size_t events = 0;
    session.OnMQTTPublish = [&](vyn::TvynWSConnection&, const std::string& topic, const std::string& text,
                                const vyn::TvynWSMQTTPublishProperties&) {
        events += topic.size() + text.size();
    };
    session.OnMQTTDisconnect = [&](vyn::TvynWSConnection&, int, const std::string& name,
                                   const vyn::TvynWSMQTTDISCONNECTProperties&) { events += name.size(); };
    client.RegisterProtocol(session);
    session.Publish("vyn/a", "1", vyn::mtqsAtLeastOnce);
    session.Publish("vyn/b", "2", vyn::mtqsExactlyOnce);

    auto connection = std::make_shared<vyn::TvynWSConnection>();
    const std::size_t chunk = (data[0] >> 1) + 1u;
    for (std::size_t at = 1; at < size; at += chunk) {
        vyn::TvynMemoryStream bytes;
        bytes.Write(std::span<const std::uint8_t>(data + at, std::min(chunk, size - at)));
        session.RaiseBinary(*connection, bytes);
    }
    client.UnRegisterProtocol(session);
    return 0;
}
