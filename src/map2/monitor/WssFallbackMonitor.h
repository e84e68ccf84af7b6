// The "wss_fallback" monitor: while the agent reaches the manager through
// its local websocket proxy, this monitor checks whether a manager server
// answers directly again. The connection registers the type once and
// switches the monitor on after connecting through the proxy, off whenever
// it closes.
#pragma once

#include <functional>
#include <list>
#include <set>
#include <string>

#include "map2/monitor/RunConfiguration.h"

class JsonHash;
class MapServerInfo;
class Monitor;

// One run of the "wss_fallback" monitor: asks each manager server reached
// directly for "/version.txt" over the underlays carrying the manager
// traffic, and makes the connection reconnect at the first that answers.
class WSSFallbackRunConfiguration : public RunConfiguration {
 public:
  explicit WSSFallbackRunConfiguration(Monitor* monitor);
  void exec() override;
  // The monitor's status and errors are never touched; no event is built.
  void update(Monitor*) override;
};

// The probes of one run: each server reached directly (not over a unix
// socket or a websocket, not the local relay), on each interface in turn
// ("" binds none), with `request` as the HTTP request description; the
// first that answers with 2xx calls `reconnect` and ends the run. Whether
// one answered.
bool probeDirectServers(JsonHash& request, const std::list<MapServerInfo>& servers,
                        const std::set<std::string>& interfaces, const std::function<void()>& reconnect);

// Gives the monitor feature the factories of the type "wss_fallback";
// nothing happens without the feature.
void registerWssFallbackMonitor();

// Queues one job on the dispatch thread: on configures and runs the
// monitor "wss_fallback", off removes every monitor whose id begins with it.
void setWssFallbackMonitor(bool on);
