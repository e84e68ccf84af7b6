// The Bypass feature: which peer (or the device itself) forwards the traffic
// that leaves the overlay, told to the daemon, the port groups and the
// manager; the candidate gateways of the device's regions in the table
// "bypass_gateways", and their health monitor "bypass-probes" while a region
// offers several.
//
// One mutex guards the state; it is never held while the feature calls out
// (cache, daemon, other features, manager), since the cache calls configure
// through its pre-update hook with its own lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "map2/feature/interfaces/BypassFeature.h"
#include "map2/features/BypassSelection.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

class M2Peer;
class PlatformConfig;

class BypassFeaturePluggableImpl : public BypassFeaturePluggable {
 public:
  using gw_status = bypass::gw_status;
  using ProbeList = std::vector<gw_status>;

  // One row of "bypass_gateways"; every column is a key.
  struct bypass_gateway_stat {
    uint16_t preferred;
    uint8_t pad0[6];
    int64_t peer_id;
    uint8_t hit[16];
    uint16_t active;
    uint16_t local;
    uint8_t pad1[4];

    static const tmcol* cols();
  };

  BypassFeaturePluggableImpl() = default;
  ~BypassFeaturePluggableImpl();

  void configure(bool sendToDaemon) override;
  bool haveLocalBypass() override;
  long getActiveGateway() override;
  void publishBypassGateway() override;

  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void connected() override;
  void platformUpdated(int flags, const PlatformConfig* platform) override;

  // The cache's pre-update hook: the daemon hears of a change here only when
  // the update itself does not send it the policy.
  void beforePolicyUpdate(int mask);

  // For the health monitor: the current candidate list (never edited, only
  // replaced), and a switch that a replaced list or the current gateway
  // makes a no-op.
  std::shared_ptr<ProbeList> getProbes();
  void activateGateway(int64_t id, ProbeList* list, const char* reason);

  // Some link of the configuration is a shared link with bypass on.
  static bool have_local_bypass(const PlatformConfig* config);

  // Test access to the state the selection keeps.
  std::vector<int64_t> getRankedGateways();
  std::string getBypassMode();

 private:
  // What the monitor and the manager need to hear after a change, gathered
  // under the lock and done after it.
  struct Effects {
    bool changed = false;
    bool tellDaemon = false;
    int64_t active = 0;
    bool localBypass = false;
    bool clearMonitors = false;
    bool startMonitor = false;
  };

  void rankGatewaysLocked(const std::map<int64_t, std::shared_ptr<M2Peer>>& peers, const std::string& ownHit)
      REQUIRES(mutex);
  void addStatRowLocked(bool preferred, int64_t id, const IPAddress& hit, bool active, bool local)
      REQUIRES(mutex);
  void markActiveRowsLocked(int64_t id) REQUIRES(mutex);
  void apply(const Effects& effects, const char* reason);

  static void doPublishBypassGateway(int64_t id);
  static void raiseEvent(int64_t id, const char* reason);
  static void updateM2Cache(bool localBypass, int64_t active);
  static void runBypassMonitor();
  static void clearBypassMonitors();

  qvl::Mutex mutex;
  bool localBypass GUARDED_BY(mutex) = false;
  bool isBypassGateway GUARDED_BY(mutex) = false;
  std::string bypassMode GUARDED_BY(mutex) = "bypass_region";
  int64_t activeGateway GUARDED_BY(mutex) = 0;
  std::map<int64_t, std::shared_ptr<M2Peer>> gateways GUARDED_BY(mutex);
  std::vector<int64_t> rankedGateways GUARDED_BY(mutex);
  std::shared_ptr<ProbeList> probes GUARDED_BY(mutex) = std::make_shared<ProbeList>();
  tmstat::table<bypass_gateway_stat>* statTable GUARDED_BY(mutex) = nullptr;
  std::vector<tmstat::row<bypass_gateway_stat>> statRows GUARDED_BY(mutex);
};

extern BypassFeaturePluggableImpl BypassFeaturePluggableImpl_ementation;
