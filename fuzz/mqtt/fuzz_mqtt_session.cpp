// The session machine under arbitrary broker bytes, operations, link drops and clock steps.
// Input: one control byte (bit 0: MQTT 5), then commands, each a byte whose low three bits say
// what to do and whose high bits give a small argument:
//   0 feed the next (arg + 1) bytes from the broker, re-framed into packets
//   1 publish at QoS arg % 3     2 advance the clock by arg seconds and tick
//   3 drop the link and open it again (persistent session when arg is odd)
//   4 subscribe                  5 ping
// Checked after every step: the window is never exceeded and no identifier is pending twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "mqtt/vynWebSocket_Protocol_MQTT_Session.h"
#include "transport/vynWebSocket_Types.h"

namespace {

using namespace vyn;

void CheckInvariants(const TvynWSMQTTSession& s) {
    if (s.Phase() == TvynWSMQTTSession::phUp && s.Inflight() > s.ReceiveMaximum()) std::abort();
    const auto pending = s.PendingPublishes();
    if (std::set<std::uint16_t>(pending.begin(), pending.end()).size() != pending.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    TvynWSMQTTSession s;
    s.Settings.Version = (data[0] & 1) ? mqtt5 : mqtt311;
    s.Settings.QueueMaximum = 64;
    s.Settings.ResendTimeout = 5;
    TvynWSMQTTMessage decoder;
    decoder.MQTTVersion = s.Settings.Version;
    TvynWSMQTTConnectRequest request;
    request.KeepAlive = 10;
    request.ConnectProperties.Enabled = true;
    request.ConnectProperties.SetTopicAliasMaximum(4);
    request.ConnectProperties.SetReceiveMaximum(8);
    TvynMQTTTime now{};
    s.Open(request, now);
    bool linkUp = true;
    const auto reopen = [&](bool persistent) {
        s.Close();
        decoder.ClearStreamReadTCP();
        request.CleanSession = !persistent;
        s.Open(request, now);
        linkUp = true;
    };
    static const std::uint8_t kPayload[] = {0x00, 0xFF, 0x80, 0x01};
    for (std::size_t at = 1; at < size;) {
        const std::uint8_t command = data[at++];
        const unsigned arg = command >> 3;
        try {
            switch (command & 7) {
            case 0: {
                const std::size_t n = std::min<std::size_t>(arg + 1u, size - at);
                TvynMemoryStream in;
                in.Write(std::span<const std::uint8_t>(data + at, n));
                in.SetPosition(0);
                at += n;
                if (!linkUp) break;
                while (in.Position() < in.Size() && decoder.ReadTCP(in)) {
                    if (!s.Receive(decoder, now).Error.empty()) {
                        linkUp = false;  // the owner closes the link
                        break;
                    }
                }
                break;
            }
            case 1: {
                TvynWSMQTTSessionOutput out;
                s.Publish("vyn/t", kPayload, static_cast<TmqttQoS>(arg % 3), false, nullptr, now, out);
                break;
            }
            case 2:
                now += std::chrono::seconds(arg);
                if (!s.Tick(now).Error.empty()) linkUp = false;
                break;
            case 3: reopen(arg & 1); break;
            case 4: {
                TvynWSMQTTSessionOutput out;
                TvynWSTopics topics;
                topics.Add("vyn/#", mtqsExactlyOnce);
                s.Subscribe(topics, nullptr, now, out);
                break;
            }
            case 5: {
                TvynWSMQTTSessionOutput out;
                s.Ping(now, out);
                break;
            }
            default: break;
            }
        } catch (const TvynWSException&) {
            // an operation the session refuses in its state: nothing changed
        } catch (const EMQTTMalformed&) {
            reopen(true);
        }
        CheckInvariants(s);
    }
    return 0;
}
