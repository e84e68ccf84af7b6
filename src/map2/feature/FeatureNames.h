// The feature definitions' capability names: the one list, kept in the base
// library for the device utilities and exported here for the agent.
#pragma once

#include "vantor-common/qvl-basic/device/FeatureNames.h"

using feature_names::builtinCapabilityNames;
