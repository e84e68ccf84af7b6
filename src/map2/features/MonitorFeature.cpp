// The monitor feature's one object, registered under "Monitor" before main.
#include "map2/features/MonitorFeature.h"

MonitorFeaturePluggableImpl MonitorFeaturePluggableImpl_ementation;
