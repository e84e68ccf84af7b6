// HA state as the protocol thread reads it, the manager's HA commands and
// the replacement of the bypass gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "Netns.h"
#include "PluginPeersFixture.h"
#include "Root.h"
#include "Subprocess.h"
#include "util/cfg-qvl/hip_cfg.h"

namespace {

using namespace plugintest;

// One cached decision whose flow goes to the peer `hit`.
void cacheFlowTo(HipConfigPlugin& p, const char* hit) {
  p.policy_cache.initialize(100);
  PolicyKey key;
  key.ip_dst = IPAddress("10.1.1.1");
  PolicyEntry entry;
  IPAddress(hit).copyTo(entry.hit);
  // _add is called directly instead of update, so the cache's lock is taken here. Callers that
  // hold the plug-in lock keep the order plug-in, then cache.
  qvl::ScopedLock guard(p.policy_cache.lock);
  ASSERT_TRUE(p.policy_cache._add(key, entry));
}

class PluginHA : public PeersTest {
 protected:
  // A secondary (HIT 2001:10::a0, shared with its primary) whose model
  // holds its primary 20 and another HA pair 30.
  void secondary() {
    // SecondaryOfItsOwnPrimaryOnly calls this with the lock already held, so it has to be one that
    // the same thread can take twice.
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    full(peerChannels(
        {{20, "2001:10::20", R"(, "ha": {"hit": "2001:10::a0", "lsi": "1.0.0.160", "pubkey": ""})"},
         {30, "2001:10::30", R"(, "ha": {"hit": "2001:10::b0", "lsi": "1.0.0.176", "pubkey": ""})"},
         {40, "2001:10::40"}}));
    plugin().ha_role = 1;
    // Equal to the HA HIT of peer 20, which is what makes 20 this device's primary; 30 carries
    // another pair's HA HIT and 40 has none.
    plugin().my_hit = IPAddress("2001:10::a0");
  }
  std::string failover() {
    in6_addr out;
    // Filled with a pattern so that "::" can only be read back if getFailoverHIT wrote the zeros
    // itself. "none" stands for a false return, which keeps "nothing pending" apart from "all
    // associations".
    std::memset(&out, 0x5a, sizeof out);
    if (!plugin().getFailoverHIT(out)) return "none";
    return IPAddress(out).toString();
  }
};

TEST_F(PluginHA, StateAsTheProtocolThreadReadsIt) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  struct Case {
    int role;
    bool active;
    int haOn;
    bool standby;
  };
  // Role -1 is no pair, 0 the primary and 1 the secondary. HA is on for roles 0 and 1, and standby
  // needs HA on and the device inactive: role -1 is not on standby even when inactive.
  const Case cases[] = {{-1, false, 0, false}, {-1, true, 0, false}, {0, true, 1, false},
                        {0, false, 1, true},   {1, true, 1, false},  {1, false, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "role " << c.role << " active " << c.active);
    plugin().ha_role = c.role;
    plugin().ha_active = c.active;
    // Starting from -1, a value neither 0 nor 1, shows an output that was left unwritten.
    int on = -1;
    int active = -1;
    EXPECT_TRUE(plugin().getHAState(&on, &active));
    EXPECT_EQ(on, c.haOn);
    EXPECT_EQ(active, c.active ? 1 : 0);
    EXPECT_EQ(plugin().isHAStandby(), c.standby);
  }
  int on = -1;
  int active = -1;
  // The flat function asks the process-wide instance, not plugin(): the last case left plugin()
  // with role 1, which would have given 1 here.
  EXPECT_EQ(hipcfg_getHAState(&on, &active), 1) << "the process's plug-in, not in a pair";
  EXPECT_EQ(on, 0);
  EXPECT_EQ(active, 0);
}

TEST_F(PluginHA, FailoverHitIsHandedOutOnce) {
  secondary();
  EXPECT_EQ(failover(), "none");
  // An empty uid means every association, and is handed out as the all-zero HIT. Fetching it
  // clears it, so the second failover() finds nothing.
  plugin().deactivateHAConfig("");
  EXPECT_EQ(countLogged(capture.lines, "closing all existing HIP associations"), 1);
  EXPECT_EQ(failover(), "::") << "all associations";
  EXPECT_EQ(failover(), "none");

  plugin().deactivateHAConfig("QTF@61937#P30");
  EXPECT_EQ(countLogged(capture.lines, "closing existing HIP associations"), 1);
  // The uid names peer 30, yet the HIT handed out is the pair's shared 2001:10::b0 and not the
  // peer's own 2001:10::30.
  EXPECT_EQ(failover(), "2001:10::b0") << "the old primary's HA HIT";
  EXPECT_EQ(failover(), "none");

  // The later of two pending ones wins.
  plugin().deactivateHAConfig("QTF@61937#P30");
  plugin().deactivateHAConfig("");
  EXPECT_EQ(failover(), "::");

  // Unknown primaries and peers without an HA HIT set nothing; the cache is
  // flushed every time.
  plugin().deactivateHAConfig("QTF@61937#P99");
  plugin().deactivateHAConfig("QTF@61937#P40");
  EXPECT_EQ(failover(), "none");
  // One flush for each deactivateHAConfig call above: 1 + 1 + 2 + 2, the two that set no HIT
  // included.
  EXPECT_EQ(plugin().neighbourFlushes, 6);

  HipConfigPlugin* process = HipConfigPlugin::getInstance();
  {
    qvl::ScopedLock guard(process->hipcfgmap_rwlock);
    // The field holds the HIT as text. It is set on the process-wide instance, since that is the
    // one the flat function reads; the first call below also clears it again.
    process->failover_hit = "2001:10::b0";
  }
  in6_addr out{};
  EXPECT_EQ(hipcfg_getFailoverHIT(&out), 1);
  EXPECT_EQ(IPAddress(out).toString(), "2001:10::b0");
  EXPECT_EQ(hipcfg_getFailoverHIT(&out), 0);
}

TEST_F(PluginHA, SecondaryOfItsOwnPrimaryOnly) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  secondary();
  EXPECT_TRUE(plugin().localIsHASecondaryOf(peer(20)));
  for (int id : {12, 30, 40}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(plugin().localIsHASecondaryOf(peer(id)));
  }
  plugin().ha_role = 0;
  EXPECT_FALSE(plugin().localIsHASecondaryOf(peer(20))) << "a primary is nobody's secondary";
  plugin().ha_role = 1;
  // The HA HIT of peer 20 still matches here, so the uid alone has to turn the answer to false.
  peer(20)->uid = kOwnUid;
  EXPECT_FALSE(plugin().localIsHASecondaryOf(peer(20))) << "the device itself";
  plugin().ha_role = 1;
  // With both sides empty a plain comparison would find them equal; an unset HIT must not count as
  // a match.
  plugin().my_hit = IPAddress();
  peer(40)->ha.reset();
  EXPECT_FALSE(plugin().localIsHASecondaryOf(peer(40))) << "no own HIT and no HA HIT are not a match";
}

TEST_F(PluginHA, SetHAMode) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  cacheFlowTo(plugin(), "2001:10::20");
  plugin().setHAMode(true);
  EXPECT_EQ(countLogged(capture.lines, "this HIP instance is not configured to run in HA mode (ignored)"), 1);
  EXPECT_FALSE(plugin().ha_active);

  // In a pair from here on, so the same call that was ignored above takes effect, marks the
  // configuration changed and empties the cache.
  plugin().ha_role = 0;
  plugin().config_changed = false;
  plugin().setHAMode(true);
  EXPECT_TRUE(plugin().ha_active);
  EXPECT_TRUE(plugin().config_changed);
  EXPECT_EQ(plugin().policy_cache.size(), 0u);
  EXPECT_EQ(countLogged(capture.lines, "setting HA mode"), 1);

  // Flag and cache are put back first, so that what is checked next comes from the repeated call
  // alone.
  plugin().config_changed = false;
  cacheFlowTo(plugin(), "2001:10::20");
  plugin().setHAMode(true);
  EXPECT_FALSE(plugin().config_changed) << "the same mode again changes nothing";
  EXPECT_EQ(plugin().policy_cache.size(), 1u) << "and keeps the cache";

  plugin().setHAMode(false);
  EXPECT_FALSE(plugin().ha_active);
  EXPECT_TRUE(plugin().isHAStandby());
}

TEST_F(PluginHA, BypassGatewayReplaced) {
  struct Case {
    const char* name;
    int64_t gateway;  // the model's bypass gateway id; -1: this device is it
    int64_t id;
    bool replaced;
    const char* log;
    bool oldHitForgotten;  // the old gateway's cached decisions removed
    const char* oldHit;
  };
  // Peer ids 20 and 30 are in the model and 99 is not; -1 as the new id is a message that named no
  // peer. In each refused case the cached decision stays and config_changed remains false.
  const Case cases[] = {
      {"remote gateway replaced", 20, 30, true, "replaceBypassGateway - replacing bypass gateway", true,
       "2001:10::20"},
      {"the device itself was the gateway", -1, 30, true, "replaceBypassGateway - replacing bypass gateway",
       true, "2001:10::12"},
      {"already the gateway", 20, 20, false, "replaceBypassGateway - Bypass gateway unchanged", false,
       "2001:10::20"},
      {"unknown peer", 20, 99, false, "replaceBypassGateway - Peer not found", false, "2001:10::20"},
      {"message without a peer id", 20, -1, false, "replaceBypassGateway - Peer not found", false,
       "2001:10::20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plug-in for each case, so that no gateway or cached flow is carried over from the one
    // before.
    DevicePlugin p;
    full(p, peerChannels({{20, "2001:10::20"}, {30, "2001:10::30"}}));
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    // The device being the gateway itself is a flag of its own, not an id; the cached flow then
    // goes to the device's HIT, 2001:10::12.
    if (c.gateway == -1)
      p.overlay_config->attrs.isBypassGateway = true;
    else
      p.overlay_config->attrs.bypassGateway = c.gateway;
    cacheFlowTo(p, c.oldHit);
    p.config_changed = false;
    capture.lines.clear();
    EXPECT_EQ(p.replaceBypassGateway(c.id), c.replaced);
    EXPECT_EQ(countLogged(capture.lines, c.log), 1);
    EXPECT_EQ(p.config_changed, c.replaced);
    EXPECT_EQ(p.policy_cache.size(), c.oldHitForgotten ? 0u : 1u);
    if (c.replaced) EXPECT_EQ(p.overlay_config->attrs.bypassGateway, c.id);
  }
}

// The real flush, inside a namespace of the test's own: its neighbour
// entries are gone afterwards.
TEST_F(PluginHA, DeactivationFlushesTheNeighbourCache) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("haflush");
  ns.ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  ns.ip({"link", "set", "d0", "up"});
  ns.ip({"link", "set", "d1", "up"});
  ns.ip({"addr", "add", "10.77.0.1/24", "dev", "d0"});
  ns.ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:00:02", "dev", "d0", "nud", "stale"});
  // The entry must be seen before the flush, or its absence at the end would prove nothing.
  ASSERT_NE(ns.ip({"neigh", "show", "dev", "d0"}).find("10.77.0.2"), std::string::npos);

  // Made before the fork: the child only calls it.
  class RealFlush : public DevicePlugin {
   public:
    // Names the base class to get past DevicePlugin's override, which only counts.
    void flushNeighbourCache() override { HipConfigPlugin::flushNeighbourCache(); }
  };
  RealFlush p;
  // setns changes the network namespace of the calling thread, so it is done in a child and the
  // test process stays where it is.
  const pid_t child = velomar::test::forkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // Exit codes tell the parent what went wrong: 2 for not entering the namespace, 3 for a wrong
    // failover_hit. _exit skips destructors and exit handlers copied from the parent.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
    p.deactivateHAConfig("");
    // Checked in the child, because the parent's copy of p is untouched by the call.
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    ::_exit(p.failover_hit == "all" ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ns.ip({"neigh", "show", "dev", "d0"}).find("10.77.0.2"), std::string::npos)
      << ns.ip({"neigh", "show", "dev", "d0"});
}

}  // namespace
