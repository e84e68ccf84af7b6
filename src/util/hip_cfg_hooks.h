// The daemon's questions to the configuration plug-in (hip/hip_outside.h)
// answered by the plug-in's flat functions.
#pragma once

// Called by start-up before the plug-in loads; until then the protocol
// engine's calls answer "nothing known".
void hip_install_plugin_calls();
