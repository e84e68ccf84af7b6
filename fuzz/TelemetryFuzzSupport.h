// The telemetry targets' agent: quiet logging with every "map2" line
// formatted, the device folders of the target's own, and a client whose
// local peer id is 17. Once per process.
#pragma once

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "map2/client/M2Client.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

inline void telemetryAgent(const char* name) {
  static const bool done = [name] {
    quietLogging();
    BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_TRACE);
    const std::string& dir = fuzzWorkFolder(name);
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    DeviceUtils::resetPaths();
    auto* client = new M2Client(M2Client::ConnectionFactory());  // lives to exit
    M2Client::setInstance(client);
    client->getCache()->setLocalPeerID(17);
    return true;
  }();
  (void)done;
}
