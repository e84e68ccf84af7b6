// The source side of a port forward (address, protocol name, port): the
// overlay model's key of port-forward maps.
#pragma once

#include "vantor-common/overlay/M2Device.h"

using PortForwardSource = PortForward::Source;
