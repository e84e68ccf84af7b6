// The daemon's questions to the configuration plug-in (hip/hip_plugin_calls.h)
// answered by the plug-in's flat functions.
#pragma once

#include "hip/hip_plugin_calls.h"

// Every call of the record, each the plug-in's answer.
hip_plugin_calls hip_plugin_calls_of_plugin();

// Called by start-up before the plug-in loads; until then the daemon's calls
// answer "nothing known". False (and one error line) when a call is missing:
// the start stops.
bool hip_install_plugin_calls();
