// The "wss_fallback" monitor: while the agent reaches the manager through
// its local websocket proxy, this monitor checks whether a manager server
// answers directly again. The connection registers the type once and
// switches the monitor on after connecting through the proxy, off whenever
// it closes.
#pragma once

#include "map2/monitor/RunConfiguration.h"

class Monitor;

// One run of the "wss_fallback" monitor. The probe over HTTPS comes with
// the link monitors; until then a run finds nothing to report.
class WSSFallbackRunConfiguration : public RunConfiguration {
 public:
  explicit WSSFallbackRunConfiguration(Monitor* monitor);
  void exec() override;
  // The monitor's status and errors are never touched; no event is built.
  void update(Monitor*) override;
};

// Gives the monitor feature the factories of the type "wss_fallback";
// nothing happens without the feature.
void registerWssFallbackMonitor();

// Queues one job on the dispatch thread: on configures and runs the
// monitor "wss_fallback", off removes every monitor whose id begins with it.
void setWssFallbackMonitor(bool on);
