// The packet policy decision over built frames: the unicast overlay check,
// every reason for a drop, DHCP pass-through, ICMP errors of known flows,
// multicast and broadcast, the cache in front and when the flow exporter is
// told.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PolicyDecisionFixture.h"
#include "util/cfg-qvl/hip_cfg.h"

namespace {

using namespace decisiontest;

// Fixture for decisions over whole frames. Each test gets its own plugin with the test model and
// port group map installed, so the cache, the pending DHCP requests and the exporter counters
// start fresh.
class PolicyDecisionTest : public plugintest::PluginDeviceTest {
 protected:
  // platform.json has to exist: without it no port group is looked up and local unicast is
  // flooded. policy_debug has to be on because lastCheckLine() reads lines that are logged only in
  // that mode.
  PolicyDecisionTest() {
    write("platform.json", "{}");
    plugin_ = std::make_unique<DecisionPlugin>();
    installModel(*plugin_, loadModel());
    mapPortGroups(*plugin_);
    plugin_->policy_debug = true;
  }

  DecisionPlugin& p() { return *plugin_; }

  // Runs one frame through the full path, cache included, at the current time of the test clock.
  // That clock moves only when a test advances it, so expiry times can be compared exactly.
  policy_check_result decide(const Frame& f) {
    auto pkt = packet(f);
    return p().packetPolicyCheck(pkt.get(), clock.monotonicTicks());
  }

  // The cached decision of a key, without counting a frame.
  std::string cached(const PolicyKey& key) {
    std::ostringstream out;
    p().policy_cache.logEntry(key, out);
    return out.str();
  }
  bool isCached(const Frame& f) {
    auto pkt = packet(f);
    return cacheHas(PolicyKey::build_policy_key(pkt.get()));
  }
  bool cacheHas(const PolicyKey& key) {
    bool found = false;
    // remove_if serves as a plain walk over the entries here: the predicate returns false for each
    // one, so nothing is removed, and found keeps a match once it has been seen.
    p().policy_cache.remove_if([&](const PolicyCache::Element& e) {
      found = found || e.first == key;
      return false;
    });
    return found;
  }
  PolicyKey keyOf(const Frame& f) {
    auto pkt = packet(f);
    return PolicyKey::build_policy_key(pkt.get());
  }

  // The last "policy check" line, or "".
  std::string lastCheckLine() {
    // Searches from the newest line backwards, so the result belongs to the latest decision that
    // logged one. A cached decision logs none, and then an older frame's line would come back.
    for (auto it = capture.lines.rbegin(); it != capture.lines.rend(); ++it)
      if (it->content.rfind("policy check: ", 0) == 0) return it->content;
    return "";
  }

  std::unique_ptr<DecisionPlugin> plugin_;
};

std::string hitText(const in6_addr& hit) {
  return IPAddress(hit).toString();
}

// -- the unicast overlay check ------------------------------------------

TEST_F(PolicyDecisionTest, UnicastBetweenPortGroupsOfThisGateway) {
  // B's MAC has been seen behind port group 3 only for the second frame.
  auto r = decide(ip4Frame(2, "10.12.2.10", "10.12.3.20", kMacA, kMacB));
  EXPECT_EQ(r.action, TX_PG_ROUTED);
  EXPECT_EQ(r.pg_id, 3);
  EXPECT_FALSE(r.cached);

  decide(ip4Frame(3, "10.12.3.20", "10.12.2.10", kMacB, kMacA));
  // Learning B behind 3 dropped the routed decision towards it.
  auto again = decide(ip4Frame(2, "10.12.2.10", "10.12.3.20", kMacA, kMacB));
  EXPECT_EQ(again.action, TX_PG);
  EXPECT_EQ(again.pg_id, 3);
  EXPECT_FALSE(again.cached);

  // Nothing was learnt since the frame before, so this time the stored decision is still there and
  // answers.
  auto hit = decide(ip4Frame(2, "10.12.2.10", "10.12.3.20", kMacA, kMacB));
  EXPECT_TRUE(hit.cached);
  EXPECT_EQ(hit.action, TX_PG);
}

TEST_F(PolicyDecisionTest, LocalFloodWhenTheDestinationHasNoSinglePortGroup) {
  // 10.12.9.5 lies behind both port groups.
  EXPECT_EQ(decide(ip4Frame(3, "10.12.3.20", "10.12.9.5", kMacB, kMacA)).action, TX_FLOOD_LOCAL);
  // Without "platform.json" no port group is looked up at all.
  std::filesystem::remove(path("platform.json"));
  // This is another flow than the one above, so the flood cached there cannot answer it. With
  // platform.json in place the same frame is routed to port group 3.
  EXPECT_EQ(decide(ip4Frame(2, "10.12.2.10", "10.12.3.20", kMacA, kMacB)).action, TX_FLOOD_LOCAL);
}

TEST_F(PolicyDecisionTest, FrameToAPeerInstallsTheReplyEntry) {
  auto r = decide(ip4Frame(2, "10.12.2.10", "10.20.0.5", kMacA, kMacGw));
  EXPECT_EQ(r.action, TX_HIT_ROUTED);
  EXPECT_EQ(hitText(r.hit), kHqHit);

  // The reply from HQ finds its port group in the cache.
  const Frame reply = ip4Frame(-1, "10.20.0.5", "10.12.2.10", kMacGw, kMacA, -1, kHqHit);
  // The entry is read before any reply has been decided, so only the request can have installed
  // it. It names port group 2, where the request came in.
  const std::string entry = cached(keyOf(reply));
  EXPECT_NE(entry.find("TX_PG, 2"), std::string::npos) << entry;
  auto back = decide(reply);
  EXPECT_TRUE(back.cached);
  EXPECT_EQ(back.action, TX_PG);
  EXPECT_EQ(back.pg_id, 2);
}

TEST_F(PolicyDecisionTest, ReplyEntryAcrossPortGroupsDecidesTheFlowsPortGroup) {
  // The address behind both port groups talks to B, whose MAC is known
  // behind 3; B's reply then goes to the port group the flow came from.
  p().learnLocalMac(3, MACAddress(std::string(kMacB)), IPAddress(std::string("10.12.3.20")),
                    clock.monotonicTicks());
  decide(ip4Frame(2, "10.12.9.5", "10.12.3.20", kMacA, kMacB));
  auto r = decide(ip4Frame(3, "10.12.3.20", "10.12.9.5", kMacB, kMacA));
  EXPECT_EQ(r.action, TX_PG);
  EXPECT_EQ(r.pg_id, 2);
  EXPECT_NE(cached(keyOf(ip4Frame(3, "10.12.3.20", "10.12.9.5", kMacB, kMacA))).find("TX_PG, 2"),
            std::string::npos);
}

TEST_F(PolicyDecisionTest, ArpToAPeerIsSentWithoutReplyEntry) {
  auto r = decide(arpRequest(2, "10.12.2.10", "10.20.0.5"));
  EXPECT_EQ(r.action, TX_HIT);
  EXPECT_EQ(hitText(r.hit), kHqHit);
  // The one entry is the request's own decision; a reply entry would make it two.
  EXPECT_EQ(p().policy_cache.size(), 1u);
}

TEST_F(PolicyDecisionTest, MissingUserAuthenticationIsNotCached) {
  const Frame f = ip4Frame(2, "10.12.2.10", "10.60.0.5");
  auto r = decide(f);
  EXPECT_EQ(r.action, DROP_AUTH_REQUIRED_HIT);
  EXPECT_EQ(hitText(r.hit), kSecureHit);
  EXPECT_FALSE(isCached(f));
  // An empty cache also rules out a reply entry for the refused flow.
  EXPECT_EQ(p().policy_cache.size(), 0u);

  // The cache is not cleared between the two decisions. The frame passes at once after the login
  // only because the earlier drop was never stored.
  p().authenticated.insert("QTF@61937#SEC60");
  r = decide(f);
  EXPECT_EQ(r.action, TX_HIT_ROUTED);
  EXPECT_TRUE(isCached(f));
}

TEST_F(PolicyDecisionTest, PortGroupZeroInstallsNoReplyEntry) {
  auto r = decide(ip4Frame(0, "10.12.2.10", "10.20.0.5"));
  EXPECT_EQ(r.action, TX_HIT_ROUTED);
  // Only the frame's own decision is stored. The same flow from port group 2 also installs an
  // entry for the reply.
  EXPECT_EQ(p().policy_cache.size(), 1u);
}

// Calls checkPolicy() directly, so that the HITs can be chosen freely, even ones the frame path
// would not come up with for these addresses.
TEST_F(PolicyDecisionTest, CheckPolicyRefusals) {
  struct Case {
    const char* what;
    const char* dst;
    const char* dstHit;
    const char* ownHit;  // the local peer's HIT as the caller names it
    const char* logged;
  };
  const Case cases[] = {
      {"a blocking policy wins over an allowing one", "10.30.1.1", "2001:10::30", kOwnHit, "policy blocked"},
      {"a disabled peer", "10.50.0.5", "2001:10::50", kOwnHit, "Remote peer is disabled"},
      {"a HIT no peer has", "10.20.0.5", "2001:10::99", kOwnHit, "Peer not found for HIT"},
      {"a source HIT that is not this gateway's", "10.20.0.5", kHqHit, "2001:10::77",
       "Non-local source HIT in policy check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case empty, so that the DROP found below was stored by this call and not by an
    // earlier one.
    p().policy_cache.clear();
    PolicyKey key = keyOf(ip4Frame(2, "10.12.2.10", c.dst));
    policy_check_result r{};
    // A refusal shows in three ways: the return value is false, the result says DROP, and the DROP
    // is stored under the key that was passed in.
    EXPECT_FALSE(p().checkPolicy(key, false, IPAddress(std::string(c.ownHit)), 1,
                                 IPAddress(std::string(c.dstHit)), 41, clock.monotonicTicks(), 60, r));
    EXPECT_EQ(r.action, DROP);
    EXPECT_NE(cached(key).find("DROP"), std::string::npos) << "refusals are cached";
    EXPECT_GT(plugintest::countLogged(capture.lines, c.logged), 0);
  }
  EXPECT_GT(plugintest::countLogged(capture.lines, "peer_id=50"), 0) << "the disabled peer is named";
}

TEST_F(PolicyDecisionTest, NoValidModelDecidesNothingAndCachesNothing) {
  {
    // The model is shared state of the plugin, so it is taken away under the plugin's lock. The
    // block releases the lock before checkPolicy() is called.
    qvl::ScopedLock guard(p().hipcfgmap_rwlock);
    p().overlay_config.reset();
  }
  PolicyKey key = keyOf(ip4Frame(2, "10.12.2.10", "10.20.0.5"));
  policy_check_result r{};
  EXPECT_FALSE(p().checkPolicy(key, false, IPAddress(std::string(kOwnHit)), 1, IPAddress(std::string(kHqHit)),
                               21, clock.monotonicTicks(), 60, r));
  EXPECT_EQ(r.action, DROP);
  // Unlike the refusals above, a drop for want of a model is not stored, so it cannot outlast the
  // moment in which the model was missing.
  EXPECT_EQ(p().policy_cache.size(), 0u);
  EXPECT_EQ(plugintest::countLogged(capture.lines, "invalid M2 policy configuration!"), 1);
}

// -- every reason for a drop ------------------------------------------

TEST_F(PolicyDecisionTest, DropReasons) {
  struct Case {
    const char* reason;
    Frame frame;
    // Written to my_hit before the frame is decided. Any value other than the HIT of the model's
    // local peer leads to "local device conflict".
    const char* ownHit;
    // Whether the drop raises the exporter's send count by one. Non-IP frames and the reserved
    // VLAN id are dropped without telling it.
    bool exporterTold;
  };
  Bytes lldp = ethHeader("01:80:c2:00:00:0e", kMacA, 0x88cc);
  // The header is padded with zeros to 64 bytes. The ethertype 0x88cc is neither IPv4 nor IPv6,
  // which is enough for the drop.
  lldp.resize(64, 0);
  const Case cases[] = {
      {"non-IP traffic", {2, nullptr, lldp}, kOwnHit, false},
      {"src not a local device", ip4Frame(2, "10.99.0.1", "10.20.0.5"), kOwnHit, true},
      {"src peer not found", ip4Frame(-1, "10.99.0.1", "10.12.2.10"), kOwnHit, true},
      // A gateway whose own HIT is not its model's local peer's.
      {"local device conflict", ip4Frame(2, "10.12.2.10", "10.20.0.5"), "2001:10::77", true},
      {"local device conflict", ip4Frame(-1, "10.20.0.5", "10.12.2.10", kMacGw, kMacA), kHqHit, true},
      {"invalid vlan tag", ip4Frame(2, "10.12.2.10", "10.20.0.5", kMacA, kMacGw, 4095), kOwnHit, false},
      {"ingress port group does not match port mapping", ip4Frame(3, "10.12.2.10", "10.20.0.5"), kOwnHit,
       true},
      {"dst peer not found", ip4Frame(2, "10.12.2.10", "10.99.9.9"), kOwnHit, true},
      {"no policy", ip4Frame(2, "10.12.2.30", "10.20.0.5"), kOwnHit, true},
      {"no mcast source PG found", ip4Frame(2, "10.12.7.7", "224.0.0.251", kMacA, "01:00:5e:00:00:fb"),
       kOwnHit, true},
      {"multiple mcast source PG found", ip4Frame(2, "10.12.9.5", "255.255.255.255", kMacA, kBroadcast),
       kOwnHit, true},
      {"multiple mcast source PG found", ip4Frame(3, "10.12.2.10", "255.255.255.255", kMacA, kBroadcast),
       kOwnHit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // An entry left by an earlier case could answer this frame from the cache, and then no reason
    // would be logged.
    p().policy_cache.clear();
    {
      qvl::ScopedLock guard(p().hipcfgmap_rwlock);
      // Set anew for each case, because two of the cases name a foreign HIT and the ones after
      // them need the gateway's own again.
      p().my_hit = IPAddress(std::string(c.ownHit));
    }
    // The count runs on over all cases, so each one compares the difference.
    const int sends = p().exporter->sends;
    auto r = decide(c.frame);
    EXPECT_EQ(r.action, DROP);
    EXPECT_FALSE(r.cached);
    EXPECT_NE(lastCheckLine().find(c.reason), std::string::npos) << lastCheckLine();
    EXPECT_EQ(p().exporter->sends - sends, c.exporterTold ? 1 : 0);
    // Every reason is cached, including the two that the exporter does not hear of.
    EXPECT_TRUE(isCached(c.frame));
    // The next frame of the flow is dropped by the cache, without a line.
    const size_t lines = capture.lines.size();
    auto next = decide(c.frame);
    EXPECT_EQ(next.action, DROP);
    EXPECT_TRUE(next.cached);
    EXPECT_EQ(
        plugintest::countLogged(
            std::vector<CapturedLine>(capture.lines.begin() + static_cast<long>(lines), capture.lines.end()),
            "policy check"),
        0);
  }
}

TEST_F(PolicyDecisionTest, VlanBelowTheReservedIdIsDecidedByPolicy) {
  // Corp allows tag 4094 only.
  auto r = decide(ip4Frame(2, "10.12.2.10", "10.20.0.5", kMacA, kMacGw, 4094));
  EXPECT_EQ(r.action, TX_HIT_ROUTED);
  // Tag 4093 is a valid id, so the frame gets as far as the policy lookup and fails there. Tag
  // 4095 in DropReasons is refused earlier, as "invalid vlan tag".
  EXPECT_EQ(decide(ip4Frame(2, "10.12.2.10", "10.20.0.5", kMacA, kMacGw, 4093)).action, DROP);
  EXPECT_NE(lastCheckLine().find("reason=no policy"), std::string::npos) << lastCheckLine();
}

TEST_F(PolicyDecisionTest, FramesFromPeersMustGoToLocalDevices) {
  // HQ's device sending to another HQ device is no frame for this gateway.
  auto r = decide(ip4Frame(-1, "10.20.0.5", "10.20.0.6", kMacGw, kMacA));
  EXPECT_EQ(r.action, DROP);
  EXPECT_NE(lastCheckLine().find("dst peer not found"), std::string::npos);
  // The same sender is accepted once the destination is a device of this gateway. B's MAC has not
  // been learnt in this test, so the frame goes to port group 3 as routed.
  auto in = decide(ip4Frame(-1, "10.20.0.5", "10.12.3.20", kMacGw, kMacB));
  EXPECT_EQ(in.action, TX_PG_ROUTED);
  EXPECT_EQ(in.pg_id, 3);
}

// -- multicast and broadcast ---------------------------------------------

TEST_F(PolicyDecisionTest, MulticastAndBroadcast) {
  struct Case {
    const char* what;
    Frame frame;
    policy_check_result_action want;
  };
  // Only a frame from the sender's own mapped port group is flooded to the peers as well. What
  // comes from a peer or from the bypass port group stays on the local ports.
  const Case cases[] = {
      {"from a peer: local ports only", ip4Frame(-1, "10.20.0.5", "255.255.255.255", kMacGw, kBroadcast),
       TX_FLOOD_LOCAL},
      {"from its mapped port group: everywhere",
       ip4Frame(2, "10.12.2.10", "224.0.0.251", kMacA, "01:00:5e:00:00:fb"), TX_FLOOD_LOCAL_AND_REMOTE},
      {"from the bypass port group: local ports only",
       ip4Frame(4, "203.0.113.5", "255.255.255.255", kMacA, kBroadcast), TX_FLOOD_LOCAL},
      {"a unicast address to a group MAC counts as multicast",
       ip4Frame(2, "10.12.2.10", "10.12.2.255", kMacA, kBroadcast), TX_FLOOD_LOCAL_AND_REMOTE},
  };
  // The cases are four different flows, so none can be answered by another's cache entry and no
  // clearing is needed. Each decision tells the exporter exactly once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int sends = p().exporter->sends;
    auto r = decide(c.frame);
    EXPECT_EQ(r.action, c.want);
    EXPECT_EQ(p().exporter->sends - sends, 1);
    EXPECT_TRUE(isCached(c.frame));
  }
}

TEST_F(PolicyDecisionTest, OnePortGroupFloodsEverywhereWithoutLookingUp) {
  {
    // With 3 and 4 gone a single port group is left, and there is nothing to tell apart: neither
    // the source lookup for multicast nor the ingress check for unicast is made.
    qvl::ScopedLock guard(p().hipcfgmap_rwlock);
    p().overlay_port_groups.erase(3);
    p().overlay_port_groups.erase(4);
  }
  // The unmapped device would have no source port group.
  auto r = decide(ip4Frame(2, "10.12.7.7", "255.255.255.255", kMacA, kBroadcast));
  // In DropReasons, with several port groups, this sender is dropped with "no mcast source PG
  // found".
  EXPECT_EQ(r.action, TX_FLOOD_LOCAL_AND_REMOTE);
  // And the unicast ingress check is off.
  EXPECT_NE(decide(ip4Frame(3, "10.12.2.10", "10.20.0.5")).action, DROP);
}

// -- DHCP pass-through ---------------------------------------------------

class DhcpPassthroughTest : public PolicyDecisionTest {
 protected:
  // A pair names the client's port group first and the server's second: requests pass from 2 to 3,
  // responses from 3 to 2. Port group 4 is in no pair. The set is assigned directly, so the checks
  // of setDhcpPassthrough() do not run here.
  DhcpPassthroughTest() {
    qvl::ScopedLock guard(p().hipcfgmap_rwlock);
    p().dhcp_allowed_pg_pairs = {{2, 3}};
  }
};

TEST_F(DhcpPassthroughTest, RequestAndResponseBetweenAnAllowedPair) {
  // dhcp_pending is read directly below, so the plugin's lock is held for the whole test, decide()
  // calls included.
  qvl::ScopedLock pluginLock(p().hipcfgmap_rwlock);
  const int sends = p().exporter->sends;
  auto r = decide(dhcpFrame(2, true, 0x11223344, "02:00:00:00:01:01"));
  EXPECT_EQ(r.action, TX_PG);
  EXPECT_EQ(r.pg_id, 3);
  ASSERT_EQ(p().dhcp_pending.size(), 1u);
  // The key carries the transaction id as its second part. The value holds the client's port group
  // and the time at which the request expires.
  const auto& [id, pending] = *p().dhcp_pending.begin();
  EXPECT_EQ(id.second, 0x11223344u);
  EXPECT_EQ(pending.first, 2);
  // Ticks are microseconds, so a request stays pending for 10 s.
  EXPECT_EQ(pending.second, clock.monotonicTicks() + 10'000'000);

  // A repeated request keeps the first expiry.
  clock.advance(3'000'000);
  EXPECT_EQ(decide(dhcpFrame(2, true, 0x11223344, "02:00:00:00:01:01")).action, TX_PG);
  // The first request came at t and expires at t + 10 s. At t + 3 s that leaves 7 s; a renewed
  // expiry would leave 10 s.
  EXPECT_EQ(p().dhcp_pending.begin()->second.second, clock.monotonicTicks() + 7'000'000);

  // The response goes to the port group recorded with the request, and it uses up the pending
  // entry.
  auto back = decide(dhcpFrame(3, false, 0x11223344, "02:00:00:00:01:01"));
  EXPECT_EQ(back.action, TX_PG);
  EXPECT_EQ(back.pg_id, 2);
  EXPECT_TRUE(p().dhcp_pending.empty());
  // Pass-through is decided per frame: not cached, the exporter not told.
  EXPECT_EQ(p().policy_cache.size(), 0u);
  EXPECT_EQ(p().exporter->sends, sends);
  EXPECT_GT(plugintest::countLogged(capture.lines, "xid=11223344"), 0) << "shown in frame order";
}

TEST_F(DhcpPassthroughTest, NotPassedThrough) {
  qvl::ScopedLock pluginLock(p().hipcfgmap_rwlock);
  // A request from a port group without a pair, and a response nobody asked
  // for, take the ordinary road: their sources are no devices.
  EXPECT_EQ(decide(dhcpFrame(3, true, 7, "02:00:00:00:01:01")).action, DROP);
  EXPECT_EQ(decide(dhcpFrame(3, false, 8, "02:00:00:00:01:01")).action, DROP);
  // Neither frame leaves a trace: a refused request is not recorded, and a response never creates
  // an entry.
  EXPECT_TRUE(p().dhcp_pending.empty());

  // A response on a port group the pair does not allow leaves the request
  // pending until it expires.
  decide(dhcpFrame(2, true, 9, "02:00:00:00:01:01"));
  // Transaction 9 is pending, but its pair names 3 as the server side. A response from 4 is
  // dropped and must not use up the entry.
  EXPECT_EQ(decide(dhcpFrame(4, false, 9, "02:00:00:00:01:01")).action, DROP);
  EXPECT_EQ(p().dhcp_pending.size(), 1u);
}

TEST_F(DhcpPassthroughTest, DatagramTooShortForTheClientAddressIsNoRequest) {
  qvl::ScopedLock pluginLock(p().hipcfgmap_rwlock);
  struct Case {
    size_t dhcpBytes;
    bool passes;
  };
  // In a DHCP message the client hardware address starts at byte 28, and a MAC takes 6 bytes, so
  // 34 bytes are the least that hold it. With 33 the last byte of the address is missing.
  for (const Case& c : {Case{0, false}, Case{8, false}, Case{33, false}, Case{34, true}}) {
    SCOPED_TRACE(c.dhcpBytes);
    // All lengths share one flow and one transaction id. A pending request or a cached drop from
    // the length before would decide in place of the check under test.
    p().dhcp_pending.clear();
    p().policy_cache.clear();
    auto r = decide(dhcpFrame(2, true, 0xabcdef01, "02:00:00:00:01:02", c.dhcpBytes));
    EXPECT_EQ(r.action == TX_PG, c.passes);
    EXPECT_EQ(p().dhcp_pending.size(), c.passes ? 1u : 0u);
  }
  // Frame padding does not lengthen a datagram whose own length is short.
  Frame padded = dhcpFrame(2, true, 0xabcdef02, "02:00:00:00:01:02", 300);
  // Offset of the UDP length field: 14 bytes of Ethernet header, 20 of IPv4 header and 4 for the
  // two UDP ports, which makes 38.
  const size_t udpLength = 14 + 20 + 4;
  padded.bytes[udpLength] = 0;
  // The length is now 28: 8 bytes of UDP header and 20 of DHCP, fewer than the 34 needed, although
  // 300 bytes still follow in the frame.
  padded.bytes[udpLength + 1] = 8 + 20;
  // The 34-byte case of the loop left its request pending, which would spoil the check for
  // emptiness below.
  p().dhcp_pending.clear();
  EXPECT_NE(decide(padded).action, TX_PG);
  EXPECT_TRUE(p().dhcp_pending.empty());
}

TEST_F(DhcpPassthroughTest, PendingRequestsAreBounded) {
  qvl::ScopedLock pluginLock(p().hipcfgmap_rwlock);
  // Lowered so that the fourth distinct transaction id already finds the table full.
  p().max_dhcp_pending = 3;
  for (uint32_t xid = 1; xid <= 3; ++xid)
    EXPECT_EQ(decide(dhcpFrame(2, true, xid, "02:00:00:00:01:03")).action, TX_PG);
  const int sends = p().exporter->sends;
  auto refused = decide(dhcpFrame(2, true, 4, "02:00:00:00:01:03"));
  EXPECT_EQ(refused.action, DROP);
  EXPECT_EQ(p().dhcp_pending.size(), 3u);
  // The refusal is counted, which makes a full table visible apart from ordinary drops.
  EXPECT_EQ(p().refusedDhcpRequests(), 1u);
  // Dropped, not decided: no cached drop holds the client's retries off.
  EXPECT_EQ(p().policy_cache.size(), 0u);
  EXPECT_EQ(p().exporter->sends, sends);
  // A request already pending still passes, and its response frees a slot.
  EXPECT_EQ(decide(dhcpFrame(2, true, 2, "02:00:00:00:01:03")).action, TX_PG);
  // The response removes transaction 2, so two entries are left and the new transaction 5 fits
  // within the limit of 3.
  EXPECT_EQ(decide(dhcpFrame(3, false, 2, "02:00:00:00:01:03")).action, TX_PG);
  EXPECT_EQ(decide(dhcpFrame(2, true, 5, "02:00:00:00:01:03")).action, TX_PG);
  // Still 1: neither the repeated request nor the one that took the freed slot counts as refused.
  EXPECT_EQ(p().refusedDhcpRequests(), 1u);
}

TEST_F(DhcpPassthroughTest, TheSavePassExpiresUnansweredRequests) {
  qvl::ScopedLock pluginLock(p().hipcfgmap_rwlock);
  decide(dhcpFrame(2, true, 0x0a0b0c0d, "02:00:00:00:01:04"));
  // The first request expires at t + 10 s, the second at t + 15 s. The check runs at t + 10.000001
  // s and may remove only the first.
  clock.advance(5'000'000);
  decide(dhcpFrame(2, true, 0x0a0b0c0e, "02:00:00:00:01:04"));
  clock.advance(5'000'001);  // the first is past its 10 s, the second not
  // Expiry happens in this periodic pass; advancing the clock alone removes nothing.
  p().checkSaveConfig();
  ASSERT_EQ(p().dhcp_pending.size(), 1u);
  EXPECT_EQ(p().dhcp_pending.begin()->first.second, 0x0a0b0c0eu);
  EXPECT_EQ(plugintest::countLogged(capture.lines, "Expired DHCP passthrough state"), 1);
  EXPECT_GT(plugintest::countLogged(capture.lines, "xid=0a0b0c0d"), 0);
}

// -- ICMP errors of known flows ------------------------------------------

TEST_F(PolicyDecisionTest, IcmpErrorsFollowTheFlowTheyQuote) {
  // A flow from port group 3 to a device behind 2, decided and cached.
  ASSERT_EQ(decide(ip4Frame(3, "10.12.3.20", "10.12.2.10", kMacB, kMacA)).action, TX_PG_ROUTED);
  // The IPv6 flow is put into the cache by hand. Its MACs stay unset: an ICMP error quotes the IP
  // packet that caused it, not the Ethernet header.
  PolicyKey v6;
  v6.pg_id = 3;
  // The key keeps the ethertype in network byte order.
  v6.ethertype = htons(0x86dd);
  v6.ip_src = IPAddress(std::string("fd13::20"));
  v6.ip_dst = IPAddress(std::string("fd12::10"));
  PolicyEntry e;
  e.action = TX_PG;
  e.pg_id = 2;
  {
    // _add() is called with the cache's lock already held by the caller.
    qvl::ScopedLock guard(p().policy_cache.lock);
    p().policy_cache._add(v6, e);
  }
  struct Case {
    const char* what;
    Frame frame;
    bool related;
  };
  // Each error comes in on port group 2, the side of the flow's destination, and quotes the flow
  // as it was sent. Types 11 and 3 are ICMP errors, type 8 is an echo request.
  const Case cases[] = {
      {"time exceeded", icmp4Error(2, 11, "10.12.3.20", "10.12.2.10"), true},
      {"destination unreachable", icmp4Error(2, 3, "10.12.3.20", "10.12.2.10"), true},
      {"ICMPv6 packet too big", icmp6Error(2, 2, "fd13::20", "fd12::10"), true},
      {"a flow nobody cached", icmp4Error(2, 11, "10.12.3.20", "10.12.2.99"), false},
      {"an echo request is no error", icmp4Error(2, 8, "10.12.3.20", "10.12.2.10"), false},
      {"from port group 0 nothing is related", icmp4Error(0, 11, "10.12.3.20", "10.12.2.10"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t size = p().policy_cache.size();
    const int sends = p().exporter->sends;
    auto r = decide(c.frame);
    if (c.related) {
      // The error goes back to where the quoted flow came from. That is port group 3 of the flow's
      // key, not 2, which is where the flow's cached entry sends its frames.
      EXPECT_EQ(r.pg_id, 3);
      EXPECT_TRUE(r.action == TX_PG || r.action == TX_PG_ROUTED);
      EXPECT_EQ(p().policy_cache.size(), size) << "related errors are not cached";
      EXPECT_EQ(p().exporter->sends, sends);
    } else {
      // Only delivery as a related error is ruled out. What else becomes of these frames is left
      // open.
      EXPECT_FALSE((r.action == TX_PG || r.action == TX_PG_ROUTED) && r.pg_id == 3);
    }
  }
}

TEST_F(PolicyDecisionTest, IcmpErrorTooShortToQuoteIsNotRelated) {
  // The quoted flow has to be cached first; otherwise the error would be unrelated whatever its
  // length.
  ASSERT_NE(decide(ip4Frame(3, "10.12.3.20", "10.12.2.10", kMacB, kMacA)).action, DROP);
  Frame f = icmp4Error(2, 11, "10.12.3.20", "10.12.2.10");
  // An error needs 8 bytes of ICMP header and at least 20 of quoted IPv4 header, 28 in all. This
  // one has 27 and is one byte short.
  f.bytes.resize(14 + 20 + 27);
  // Bytes 16 and 17 hold the IPv4 total length. It is set to 47 to agree with the shortened frame,
  // so that the short quote is the only thing wrong with it.
  f.bytes[16] = 0;
  f.bytes[17] = 20 + 27;
  auto r = decide(f);
  EXPECT_FALSE(r.action == TX_PG_ROUTED && r.pg_id == 3);
}

// -- the cache in front, and the debug mode without it -------------------

TEST_F(PolicyDecisionTest, NoCacheModeDecidesEveryFrameAndStillStores) {
  // Skips the lookup but not the store: both frames are decided in full, each with its own log
  // line and exporter call, and the entry is there all the same.
  p().policy_debug_no_cache = true;
  const Frame f = ip4Frame(2, "10.12.2.30", "10.20.0.5");
  for (int i = 0; i < 2; ++i) {
    auto r = decide(f);
    EXPECT_EQ(r.action, DROP);
    EXPECT_FALSE(r.cached);
  }
  EXPECT_EQ(plugintest::countLogged(capture.lines, "reason=no policy"), 2);
  EXPECT_TRUE(isCached(f));
  EXPECT_EQ(p().exporter->sends, 2);
}

TEST_F(PolicyDecisionTest, FlatEntryDecidesOnTheGivenPlugin) {
  const Frame f = ip4Frame(2, "10.12.2.10", "10.20.0.5");
  auto pkt = packet(f);
  // The free function takes the plugin as a pointer and the time as an unsigned number. It shares
  // the plugin's cache, so the second call finds what the first one stored, the peer's HIT
  // included.
  auto first = hipcfg_checkPacketPolicy2(&p(), pkt.get(), static_cast<uint64_t>(clock.monotonicTicks()));
  auto second = hipcfg_checkPacketPolicy2(&p(), pkt.get(), static_cast<uint64_t>(clock.monotonicTicks()));
  EXPECT_EQ(first.action, TX_HIT_ROUTED);
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(second.action, TX_HIT_ROUTED);
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(hitText(second.hit), kHqHit);
}

TEST_F(PolicyDecisionTest, DebugLinesOnlyWithPolicyDebug) {
  p().policy_debug = false;
  decide(ip4Frame(2, "10.12.2.30", "10.20.0.5"));
  decide(ip4Frame(2, "10.12.9.5", "255.255.255.255", kMacA, kBroadcast));
  EXPECT_EQ(plugintest::countLogged(capture.lines, "policy check:"), 0);
  EXPECT_EQ(plugintest::countLogged(capture.lines, "suppressing broadcast/multicast"), 0);
  p().policy_debug = true;
  decide(ip4Frame(2, "10.12.9.5", "224.0.0.1", kMacA, "01:00:5e:00:00:01"));
  EXPECT_EQ(plugintest::countLogged(capture.lines, "suppressing broadcast/multicast"), 1);
}

}  // namespace
