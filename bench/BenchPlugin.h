// The daemon's configuration plug-in for the benchmarks: its flow records
// go nowhere, so what is measured is the plug-in's own work, not the
// agent's socket.
#pragma once

#include <memory>
#include <utility>

#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"

class NoExport : public FlowExporter {
 public:
  void addFlow(std::pair<const PolicyKey, PolicyEntry>&, bool) override {}
  void send(bool) override {}
  void updatePeers(const std::shared_ptr<M2OverlayConfig>&) override {}
};

class BenchPlugin : public HipConfigPlugin {
 public:
  BenchPlugin() {
    delete flow_exporter;
    flow_exporter = new NoExport;
  }
};
