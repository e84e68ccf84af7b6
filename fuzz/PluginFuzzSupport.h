// The configuration plug-in for fuzz targets: it leaves the host alone (no
// DNS reset, restart, exit or neighbour flush) and keeps its files in a
// folder of the process's own.
#pragma once

#include <stdlib.h>

#include "FuzzSupport.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/hip_conf.h"

class FuzzPlugin : public HipConfigPlugin {
 public:
  void resetCleartextDns() override {}
  void restartDaemon() override {}
  int terminateProcess() override { return 0; }
  void flushNeighbourCache() override {}
};

// Points the configuration and state folders at the target's own folder,
// installs `conf` (when given) as the daemon's settings, then makes the
// plug-in, which sets the logger up; logging is quieted after it.
template <class Plugin = FuzzPlugin>
Plugin* makeFuzzPlugin(const char* name, hip_conf* conf = nullptr) {
  const std::string& dir = fuzzWorkFolder(name);
  ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
  if (conf != nullptr) hipCfg::_hcfg = conf;
  auto* plugin = new Plugin;
  quietLogging();
  return plugin;
}
