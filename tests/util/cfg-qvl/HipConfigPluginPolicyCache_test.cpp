// The plug-in's operations on its policy cache: clearing it with the sizes
// reported, forgetting one peer's flows, and dumping it as JSON or to a
// state file (a "dump_cache" message names only a file in the state folder).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

using namespace velomar::test;

namespace {

// Each test builds its own plug-in, so the flows it fills in stay out of the one
// HipConfigPlugin::getInstance() shares across the process.
class CachePlugin : public HipConfigPlugin {
 public:
  CachePlugin() = default;
};

// The text has to be a valid IPv6 literal, since a failed parse is not reported to the caller.
in6_addr hitOfHipConfigPluginPolicyCache(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Five flows: two from the peer 2001:10::1, one towards it, two local.
void fill(PolicyCache& cache) {
  // The limit given here comes back as "Max entries: 100" in the dump's header.
  cache.initialize(100);
  qvl::ScopedLock guard(cache.lock);
  for (int n = 1; n <= 5; ++n) {
    PolicyKey k;
    // Flows 1 and 2 are keyed by the peer's address with pg_id -1; flows 3 to 5 are keyed by port
    // group 3, with the key's address left unset.
    k.pg_id = n <= 2 ? -1 : 3;
    if (n <= 2) k.hit = hitOfHipConfigPluginPolicyCache("2001:10::1");
    k.ip_dst = IPAddress("10.0.0." + std::to_string(n));
    PolicyEntry e;
    // Flow 3 names the peer in its entry, not in its key. Flow 4 names another peer, 2001:10::2,
    // so it must outlive a clear for 2001:10::1.
    e.action = n == 3 ? TX_HIT : TX_PG;
    if (n == 3) e.hit = hitOfHipConfigPluginPolicyCache("2001:10::1");
    if (n == 4) e.hit = hitOfHipConfigPluginPolicyCache("2001:10::2");
    cache._add(k, e);
  }
}

TEST(PluginPolicyCache, ClearReportsTheSizes) {
  CachePlugin plugin;
  fill(plugin.policy_cache);
  std::ostringstream out;
  plugin.clearPolicyCache(out);
  EXPECT_EQ(out.str(), R"("original_size":5,"cleared_size":0)");
  EXPECT_EQ(plugin.policy_cache.size(), 0u);

  // The first clear left the cache empty, so it is filled again for the overload that takes a
  // string instead of a stream.
  fill(plugin.policy_cache);
  plugin.clearPolicyCache(std::string("updateM2Config"));
  EXPECT_EQ(plugin.policy_cache.size(), 0u);
}

TEST(PluginPolicyCache, ClearForAPeerTakesItsFlowsBothWays) {
  CachePlugin plugin;
  fill(plugin.policy_cache);
  plugin.clearPolicyCache(IPAddress(std::string("2001:10::1")));
  EXPECT_EQ(plugin.policy_cache.size(), 2u) << "flows 1 and 2 from it and 3 towards it went";
  std::ostringstream json;
  plugin.dumpPolicyCache(json, false, "");
  EXPECT_NE(json.str().find(R"("10.0.0.4")"), std::string::npos) << json.str();
  EXPECT_NE(json.str().find(R"("10.0.0.5")"), std::string::npos);
  EXPECT_EQ(json.str().find(R"("10.0.0.3")"), std::string::npos);
}

TEST(PluginPolicyCache, DumpCacheMessageWritesOnlyIntoTheStateFolder) {
  TempDir dir("pcdump");
  ScopedEnv state("QVL_STATE_DIR", (dir.path() + "/state").c_str());
  ::mkdir((dir.path() + "/state").c_str(), 0755);
  // Comes after the variable is set, so that the state folder is worked out from it and not from
  // an earlier test's paths.
  DeviceUtils::resetPaths();
  CachePlugin plugin;
  fill(plugin.policy_cache);
  ConfigMsgHandler handler(plugin);
  struct Case {
    const char* name;
    const char* written;  // below dir, or null for nothing
  };
  // An empty name selects the default file. Both escaping names resolve to dir itself, the second
  // only after passing through "state" again.
  const Case cases[] = {
      {"", "state/policy_cache"},
      {"support_dump", "state/support_dump"},
      {"../escaped", nullptr},
      {"../state/../escaped2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is pasted into the JSON as it stands, so a case must not hold quotes or
    // backslashes. The message lives until handle() returns.
    handler.handle(std::make_unique<JsonMessage>(std::string(R"({"msg":"dump_cache","write_to_file":")") +
                                                 c.name + "\"}")
                       .get());
    if (c.written) {
      // rfind from position 0 yields 0 only if the file starts with this header.
      EXPECT_EQ(readFile(dir.file(c.written)).rfind("Cache entries: 5 (Max entries: 100)\n", 0), 0u);
    }
  }
  EXPECT_EQ(readFile(dir.file("escaped")), "");
  EXPECT_EQ(readFile(dir.file("escaped2")), "");
  DeviceUtils::resetPaths();
}

}  // namespace
