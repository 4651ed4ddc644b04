// The IoT clients the window places.
#pragma once

#include "iot/vynIoT_Amazon_MQTT_Client.h"
#include "iot/vynIoT_Azure_MQTT_Client.h"

namespace vyn {

class TvynIoTAmazon_MQTT_Client : public TvynIoT_Amazon_MQTT_Client {};
class TvynIoTAzure_MQTT_Client : public TvynIoT_Azure_MQTT_Client {};

}  // namespace vyn
