// Turns the policy cache's flows into overlay flow records for the manager:
// the first listener of the cache learns of every new, re-decided, live and
// ending flow; records collect in one batch that goes to the agent as the
// local JSON-RPC notification "overlay_flows".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/cfg-qvl/PolicyEntry.h"
#include "util/cfg-qvl/PolicyKey.h"

class M2OverlayConfig;

class FlowExporter {
 public:
  // Sends one notification (method, params); false when it did not go out.
  using Notifier = std::function<bool(const std::string& method, const std::string& params)>;

  // The exporter of the process, sending through the plug-in's kept client
  // of the agent's socket.
  static FlowExporter* make();
  // The same with another way out, for tests.
  static FlowExporter* make(Notifier notify);

  // The cache's listener: runs inside the cache's exclusive lock. `evicted`
  // says the flow ends or its decision is about to be replaced.
  virtual void addFlow(std::pair<const PolicyKey, PolicyEntry>& element, bool evicted) = 0;
  // Sends the batch when it holds anything. A periodic send also marks the
  // time after which a live flow must have had a packet to be reported.
  virtual void send(bool periodic) = 0;
  // Rebuilds the HIT to peer id map from the model (empty: no peers).
  virtual void updatePeers(const std::shared_ptr<M2OverlayConfig>& config) = 0;

  // The plug-in's exporter lives with the process; tests free theirs.
  virtual ~FlowExporter() = default;
};
