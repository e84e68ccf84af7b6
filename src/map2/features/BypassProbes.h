// The health monitor of a region's bypass gateways ("bypass-probes"): each
// run takes the feature's candidate list, counts gateways with recent
// inbound data as healthy, probes the others through the daemon's "tunnel"
// method or pings them over the overlay, and moves the active gateway to
// the best-ranked healthy one. A run writes only the status and last data
// of the list it took; a switch on a list the feature has replaced is
// ignored by the feature.
#pragma once

#include <cstdint>
#include <vector>

#include "map2/features/BypassSelection.h"
#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

class BypassFeaturePluggableImpl;
class JsonRpcClient;
class JsonRpcMessage;
class Monitor;

namespace bypass {

// The HIT a "tunnel" notification reports as answering a probe; the invalid
// address when the message is no probe answer, or its "state" says the
// peer has not answered (only "AVAILABLE" and "ESTABLISHED" do).
IPAddress probeAnswer(const JsonRpcMessage& notification);

}  // namespace bypass

class BypassGatewayRunConfiguration : public RunConfiguration {
 public:
  using gw_status = bypass::gw_status;
  using List = std::vector<gw_status>;

  // Inbound data within this many microseconds counts as a healthy tunnel.
  static constexpr int64_t kRecentMicros = 9'999'999;
  static constexpr long kResultWaitMicros = 3'000'000;
  static constexpr int64_t kAnswerWindowMicros = 5'000'000;
  static constexpr long kMinNotificationWait = 1'000'000;

  BypassGatewayRunConfiguration(Monitor* monitor, BypassFeaturePluggableImpl* feature);
  ~BypassGatewayRunConfiguration() override;

  void exec() override;
  // A run sets no monitor status and publishes no event.
  void update(Monitor*) override {}

 private:
  static void clearStatus(List& list);
  static gw_status* findActiveGateway(List& list, int64_t id);
  void getTunnelStats(List& list);
  static void setQueryStatus(gw_status& entry);
  bool runProbesAndPings(JsonRpcClient& client, List& list);
  static bool sendProbes(JsonRpcClient& client, List& list);
  static bool sendPings(List& list);
  static void updateFailed(List& list, gw_status::Status status);
  void activate(const gw_status& entry, List& list, const char* reason, const char* line);

  BypassFeaturePluggableImpl* feature_;
  tmstat::SubscriptionSegment stats_;
};
