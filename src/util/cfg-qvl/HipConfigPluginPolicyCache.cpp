// The plug-in's operations on its policy cache: clearing it when the
// configuration changes, forgetting a peer's flows, and dumping it.
#include <sys/socket.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"

namespace {

using plugin_detail::logsrc;

}  // namespace

std::vector<PolicyCache::FlowListener> HipConfigPlugin::policyFlowListeners() {
  // Both run inside the cache's exclusive lock and take only their own
  // locks (the exporter's mutex, the MAC tables' lock).
  return {[this](PolicyCache::Element& e, bool evicted) { flow_exporter->addFlow(e, evicted); },
          [this](PolicyCache::Element& e, bool) { updateMacAddressAge(e); }};
}

void HipConfigPlugin::clearPolicyCache(const std::string& caller) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "HipConfigPlugin::clearPolicyCache()").add("func", caller);
  policy_cache.clear();
}

void HipConfigPlugin::clearPolicyCache(std::ostream& out) {
  const size_t before = policy_cache.size();
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "HipConfigPlugin::clearPolicyCache()").add("size", before);
  policy_cache.clear();
  out << "\"original_size\":" << before << ",\"cleared_size\":" << policy_cache.size();
}

void HipConfigPlugin::clearPolicyCache(const IPAddress& hit) {
  const size_t before = policy_cache.size();
  policy_cache.remove_if([&](const PolicyCache::Element& e) {
    return policy_hit_equals(e.first.hit, hit) || policy_hit_equals(e.second.hit, hit);
  });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "HipConfigPlugin::clearPolicyCache()")
      .add("hit", hit)
      .add("cache size before", before)
      .add("cache size after", policy_cache.size());
}

void HipConfigPlugin::dumpPolicyCache(std::ostream& out, bool toFile, const std::string& fileName) {
  if (toFile) {
    policy_cache.externalize(fileName);
  } else {
    policy_cache.toJson(out);
  }
}
