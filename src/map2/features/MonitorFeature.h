// The monitor feature object; the scheduler and its workers are in
// map2/monitor/MonitorFeature.h.
#pragma once

#include "map2/monitor/MonitorFeature.h"

// Registered under "Monitor" before main.
extern MonitorFeaturePluggableImpl MonitorFeaturePluggableImpl_ementation;
