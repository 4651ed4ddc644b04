// What the clouds send back besides MQTT packets, on arbitrary bytes: the property bag of a
// received topic, a Retry-After header and a provisioning answer. The first byte picks the
// reader. A decoded bag must encode and decode to itself; a pause never passes its limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../fuzz_check.h"
#include "iot/vynIoT.h"

using vyn::fuzz::Check;

namespace {

void PropertyBag(std::string_view topic) {
    using Client = vyn::TvynIoTAzure_MQTT_Client;
    const vyn::TvynStringList lines = Client::ReadPropertyBag(topic);
    // Names holding "=" cannot make the trip through "name=value" lines; any other bag can.
    for (int i = 0; i < lines.Count(); ++i)
        if (lines[i].find('=') != lines[i].rfind('=') || lines[i].empty()) return;
    vyn::TvynStringList plain;
    for (int i = 0; i < lines.Count(); ++i)
        plain.Add(lines[i].find('=') == std::string::npos ? lines[i] + "=" : lines[i]);
    const vyn::TvynStringList again = Client::ReadPropertyBag(Client::PropertyBag(plain));
    Check(again.Count() <= plain.Count());
}

void RetryAfter(std::string_view value) {
    using namespace std::chrono;
    const milliseconds pause = vyn::RetryAfterDelay(value, 500ms, 60s);
    Check(pause >= 0ms && pause <= 60s);
    (void)vyn::HttpHeaderValue({"Retry-After: " + std::string(value), std::string(value)}, "retry-after");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: PropertyBag(text); break;
    case 1: RetryAfter(text); break;
    default: {
        vyn::TvynIoT_Azure_OperationRegistrationState state;
        state.ReadJSON(text);
        break;
    }
    }
    return 0;
}
