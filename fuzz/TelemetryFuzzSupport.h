// The telemetry targets' agent: quiet logging with every "map2" line
// formatted, the device folders of the target's own, and a client whose
// local peer id is 17. Once per process.
#pragma once

#include "FuzzSupport.h"
#include "TelemetryAgent.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

inline void telemetryAgent(const char* name) {
  quietLogging();
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_TRACE);
  velomar::test::telemetryAgent(fuzzWorkFolder(name), 17);
}
