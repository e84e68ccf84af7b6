// Shared by the DHCP and overlay firewall tests: stand-ins for the platform
// feature (its port groups by id) and the HIP configuration feature (the
// pass-through pairs it was told), each put under its name in the registry
// for the life of the object, and the launch jobs taken from "jobq".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map2/feature/JobQueue.h"
#include "map2/feature/interfaces/HipConfigFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/QueuedJobs.h"
#include "map2/platform/PortGroup.h"

namespace dhcptest {

// Puts a feature under a name of the registry; the one there before comes back.
class ScopedFeature {
 public:
  ScopedFeature(const char* name, FeatureBase* feature) : name_(name) {
    feature->setRegistred();
    auto& list = FeatureBase::getFeatureList();
    auto it = list.find(name_);
    if (it != list.end()) before_ = it->second;
    list[name_] = feature;
  }
  ~ScopedFeature() {
    auto& list = FeatureBase::getFeatureList();
    if (before_ != nullptr)
      list[name_] = before_;
    else
      list.erase(name_);
  }
  ScopedFeature(const ScopedFeature&) = delete;
  ScopedFeature& operator=(const ScopedFeature&) = delete;

 private:
  std::string name_;
  FeatureBase* before_ = nullptr;
};

class TestPlatform : public PlatformFeaturePluggable {
 public:
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& out) override {
    auto it = groups.find(id);
    if (it == groups.end()) return false;
    out = it->second;
    return true;
  }
  void reApplyPortGroupSettings() override { ++reapplied; }
  // As the network manager does it: every group set up again.
  void reloadOverlayFirewall() override {
    ++firewallReloads;
    for (auto& [id, group] : groups) group->configure();
  }

  std::map<int, std::shared_ptr<PortGroup>> groups;
  int reapplied = 0;
  int firewallReloads = 0;

 private:
  ScopedFeature scoped_{"Platform", this};
};

class TestHipConfig : public HipConfigFeaturePluggable {
 public:
  void configureDhcpPassthrough(const std::vector<std::pair<int, int>>& pairs) override {
    sent.push_back(pairs);
  }
  void configureHipRelay(bool) override {}
  void restartHIP() override {}
  std::vector<std::vector<std::pair<int, int>>> sent;

 private:
  ScopedFeature scoped_{"HipConfig", this};
};

// The launch jobs queued so far, each run in turn; their names.
inline std::vector<std::string> runJobs() {
  std::vector<std::string> names;
  for (auto& job : QueuedJobs::take(*JobQueue::getInstance())) {
    names.push_back(job->name);
    job->run();
  }
  return names;
}

}  // namespace dhcptest
