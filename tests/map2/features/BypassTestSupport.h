// A device for the Bypass feature's tests: its attribute channels and the
// gateways' in the configuration cache, and stand-ins that record what the
// feature tells the manager, the event log, the Monitor, Platform and
// Support features; the daemon's messages are read from its queue.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/SupportFeature.h"
#include "map2/features/BypassFeature.h"
#include "map2/features/DhcpTestSupport.h"
#include "support/PrivateMounts.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

namespace bypasstest {

using dhcptest::ScopedFeature;

inline M2::M2Cache& cache() {
  return *M2Client::getInstance()->getCache();
}

inline void put(const std::string& channel, const std::string& json) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
  ASSERT_TRUE(node && node->asObject()) << json;
  cache().clearChannel(channel);
  cache().update(channel, *node->asObject(), "m1", false);
}

inline std::string peerChannel(int64_t id) {
  return M2Utils::makePeerAttributesChannel(std::to_string(id));
}
inline std::string deviceChannel() {
  return M2Utils::makeVantorChannel("attributes");
}

// A gateway peer with its HIT; enabled unless said otherwise.
inline void gateway(int64_t id, bool enabled = true) {
  put(peerChannel(id),
      R"({"hit":"2001:10::)" + std::to_string(id) + R"(","enabled":)" + (enabled ? "true" : "false") + "}");
}

// The manager as the feature sees it: a session and a managed device unless
// the test says otherwise; what was published, as text.
class FakeLink : public M2::ClientLink {
 public:
  FakeLink() { M2::setClientLink(this); }
  ~FakeLink() override { M2::setClientLink(nullptr); }
  bool isDeviceManaged() const override { return managed; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return true; }
  bool hasSession() const override { return session; }
  void setConnectionError() override {}
  bool publish(const std::string& channel, std::unique_ptr<JsonHash> data) override {
    std::lock_guard lock(mutex);
    published.push_back(channel + " " + data->toString());
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(published, {});
  }

  bool managed = true;
  bool session = true;
  std::mutex mutex;
  std::vector<std::string> published;
};

class TestEvents : public EventLoggingFeaturePluggable {
 public:
  void addEvent(VLEvent::Event* event) override {
    std::unique_ptr<VLEvent::Event> owned(event);
    std::unique_ptr<JsonHash> json(owned->asJson());
    std::lock_guard lock(mutex);
    seen.push_back(json->toString());
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
  std::mutex mutex;
  std::vector<std::string> seen;

 private:
  ScopedFeature scoped_{"EventLogging", this};
};

// Records what reaches the Monitor feature from the dispatch thread's jobs.
class TestMonitor : public MonitorFeaturePluggable {
 public:
  void updateAndRunMonitor(const std::string& id, const JsonNode* definition) override {
    calls.push_back("run " + id + " " + definition->toString());
  }
  void clearAll(const std::string& prefix) override { calls.push_back("clear " + prefix); }
  void registerMonitor(const std::string& type, const std::function<RunConfiguration*(Monitor* const&)>& run,
                       const std::function<Monitor*(const std::string&, const JsonNode*)>& make) override {
    types[type] = {run, make};
  }
  // Runs the dispatch thread's queued jobs; the calls they made.
  std::vector<std::string> runJobs() {
    cacheupdatetest::QueuedMessages::runJobs(*M2MsgHandler::getInstance());
    return std::exchange(calls, {});
  }

  std::vector<std::string> calls;
  std::map<std::string, std::pair<std::function<RunConfiguration*(Monitor* const&)>,
                                  std::function<Monitor*(const std::string&, const JsonNode*)>>>
      types;

 private:
  ScopedFeature scoped_{"Monitor", this};
};

class TestPlatform : public PlatformFeaturePluggable {
 public:
  void reconfigurePortGroups(bool force, const std::string& reason) override {
    reconfigured.push_back((force ? "force " : "") + reason);
  }
  std::vector<std::string> reconfigured;

 private:
  ScopedFeature scoped_{"Platform", this};
};

// The daemon's messages about the bypass gateway, as "bypass_gw <peer_id>".
inline std::vector<std::string> daemonMessages(cacheupdatetest::PluginQueue& plugin) {
  std::vector<std::string> out;
  for (const auto& m : cacheupdatetest::QueuedMessages::take(plugin))
    if (m->getStringValue("msg") == "bypass_gw") out.push_back("bypass_gw " + m->getValue("peer_id"));
  return out;
}

// Rows of "bypass_gateways" as "peer_id preferred active local", in the
// order the view gives them.
inline std::vector<std::string> gatewayRows() {
  std::vector<std::string> out;
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  view.for_each_row<BypassFeaturePluggableImpl::bypass_gateway_stat>(
      "bypass_gateways", [&](const BypassFeaturePluggableImpl::bypass_gateway_stat& r) {
        out.push_back(std::to_string(r.peer_id) + " " + std::to_string(r.preferred) + " " +
                      std::to_string(r.active) + " " + std::to_string(r.local));
      });
  std::sort(out.begin(), out.end());
  return out;
}

// The device (peer 1, HIT 2001:20::1) with its attributes and the system's.
class Device {
 public:
  Device() {
    cache().setLocalPeerID(1);
    put(peerChannel(1), R"({"hit":"2001:20::1"})");
    system(R"({"regions":[{"id":7,"bypass_gateway_ids":[11,12,13]},{"id":8,"bypass_gateway_ids":[14]}]})");
    for (int64_t id : {11, 12, 13, 14}) gateway(id);
    attributes("");
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
  }
  ~Device() { cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance()); }
  // The device's attributes, with its peer id.
  void attributes(const std::string& members) {
    put(deviceChannel(), std::string(R"({"peer_id":1)") + (members.empty() ? "" : ",") + members + "}");
  }
  void system(const std::string& json) { put("system::attributes", json); }
  std::string mirror() {
    std::unique_ptr<JsonHash> local(cache().get("local::attributes"));
    if (!local) return "";
    return local->getValue("local_bypass") + " " + local->getValue("bypass_gateway");
  }

  // Made first: the client installs its own link when it is made.
  M2Client* client = M2Client::getInstance();
  FakeLink link;
  TestEvents events;
  TestMonitor monitor;
  TestPlatform platform;
  cacheupdatetest::PluginQueue plugin;
};

// Runs `body` in private mounts with the Bypass feature started on a device
// whose region 7 offers three gateways, ranked.
inline void inRegion(const std::function<void(Device&, BypassFeaturePluggableImpl&)>& body) {
  velomar::test::runInPrivateMounts([&] {
    Device device;
    BypassFeaturePluggableImpl feature;
    feature.initialize({}, nullptr);
    device.attributes(R"("bypass_mode":"bypass_region","regions":[7])");
    feature.configure(false);
    body(device, feature);
  });
}

}  // namespace bypasstest
