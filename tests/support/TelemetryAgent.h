// The telemetry feature outside the executable, as the fuzz targets and
// benchmarks drive it: an agent whose local peer id is known, and flow
// reporting that makes every pass a full report.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <string>

#include "map2/client/M2Client.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace velomar::test {

// The device's configuration and state folders in `dir`, and a management
// client, kept to the exit, whose local peer id is `peer`. Once per process.
inline void telemetryAgent(const std::string& dir, int64_t peer) {
  static const bool done = [&] {
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    DeviceUtils::resetPaths();
    auto* client = new M2Client(M2Client::ConnectionFactory());
    M2Client::setInstance(client);
    client->getCache()->setLocalPeerID(peer);
    return true;
  }();
  (void)done;
}

// A one-second interval: every pass is due, or due within its five seconds.
inline void reportEveryPass(Map2ProtoBufFeatureCommon& feature) {
  JsonHash settings;
  settings.add("enabled", true);
  settings.add("seconds", 1);
  feature.configureActivityReporting(settings);
}

}  // namespace velomar::test
