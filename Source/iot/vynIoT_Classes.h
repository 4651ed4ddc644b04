// The roots of the IoT cloud clients.
#pragma once

#include "foundation/vynBase_Classes.h"

namespace vyn {

class TvynIoTComponent_Base : public TvynComponent_Base {};
class TvynIoTComponent_Base_Client : public TvynIoTComponent_Base {};

}  // namespace vyn
