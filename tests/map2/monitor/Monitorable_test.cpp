// Underlay links as the link manager scores them: state bits, scores (a
// failed set wins), the failed state and since when, and the texts.
#include "map2/monitor/Monitorable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ManualClock.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// Builds small links, gives them state bits, addresses and monitor result sets, and reads back
// what the base class derives from these: scores, the failed state, texts and copies. A result set
// belongs to one address family and one id, and has to be tracked before its status can be set.
// Scores and isFailed() answer from the present state, while the failed time is stored and moves
// only when updateFailed() runs. Tests about time therefore hold the clock still and call
// updateFailed() after each change.
constexpr int64_t kSecMonitorable = 1'000'000;

// Both clone methods go through the copy constructor, so the copy test depends on the base class
// copying its own fields. The returned pointer is a plain new, and the caller has to own it.
class TestLink : public Monitorable {
 public:
  explicit TestLink(std::string name, int prio = 0) : name_(std::move(name)), prio_(prio) {}
  TestLink(const TestLink&) = default;
  Monitorable* clone() const override { return new TestLink(*this); }
  Monitorable* shallowClone() const override { return new TestLink(*this); }
  const std::string& getDeviceName() const override { return name_; }
  int getPriority() const override { return prio_; }
  bool isCellular() const override { return false; }
  bool isWifi() const override { return false; }
  std::string toString() const override { return name_; }
  std::string label() const override { return name_; }

 private:
  std::string name_;
  int prio_;
};

// An available link with an IPv4 address.
TestLink viable4(const std::string& name = "eth0") {
  TestLink link(name);
  // setState() adds bits and leaves the others alone, so the bits a new link starts with, ENABLED
  // among them, survive this call.
  link.setState(Monitorable::UP | Monitorable::HAS_IPV4);
  link.getAddrs(AF_INET).push_back(IPCidr("192.168.1.5/24"));
  return link;
}

void track(Monitorable& link, const std::string& id, LMMonitorStatus status, int32_t group = 1,
           uint32_t flags = 0) {
  // Tracking comes first because it creates the entry that at() looks up. With the default flags
  // of 0 the set counts for the score but not for isFailed().
  link.trackMonitorResults(id, AF_INET, group, flags);
  link.getResults(AF_INET).at(id).setMonStat(status);
}

TEST(Monitorable, ANewLinkIsEnabledAndPublishedAndNothingElse) {
  TestLink link("eth0");
  EXPECT_EQ(link.getState(), 0x1001u);
  EXPECT_FALSE(link.isAvailable());
  EXPECT_FALSE(link.isManaged());
  EXPECT_FALSE(link.getGateway(AF_INET).isValid());
  EXPECT_FALSE(link.hasPublicIP(AF_INET6));
  // The time stays 0 although isFailed() is already true, because only updateFailed() stores it.
  EXPECT_EQ(link.getFailedTime(), 0);
  EXPECT_TRUE(link.isFailed()) << "not up, no address";
}

TEST(Monitorable, StateBitTestsPerFamily) {
  struct Case {
    uint32_t set;
    unsigned short family;
    bool hasAddress, ipChanged;
  };
  // Families 2 and 10 are AF_INET and AF_INET6 on Linux. Family 0 accepts the bit of either one,
  // and the last row shows that an unrelated number, 7, is answered the same way.
  const Case cases[] = {
      {0x4, 2, true, false},   {0x4, 10, false, false}, {0x4, 0, true, false},  {0x8, 10, true, false},
      {0x8, 2, false, false},  {0x8, 0, true, false},   {0x20, 2, false, true}, {0x20, 10, false, false},
      {0x40, 10, false, true}, {0x40, 0, false, true},  {0x0, 0, false, false}, {0x8 | 0x40, 7, true, true},
  };
  for (const Case& c : cases) {
    TestLink link("x");
    link.setState(c.set);
    // std::hex stays in force for the rest of the message, so family 10 is printed as "a".
    EXPECT_EQ(link.hasAddress(c.family), c.hasAddress) << std::hex << c.set << " family " << c.family;
    EXPECT_EQ(link.IPChanged(c.family), c.ipChanged) << std::hex << c.set << " family " << c.family;
  }
  TestLink link("x");
  link.setState(0xFFFFFFFF);
  EXPECT_TRUE(link.linkChanged());
  EXPECT_TRUE(link.isForceNotify());
  link.resetChangeFlags();
  // Bits 5 to 9 are 0x3E0 and bit 13 is 0x2000, together 0x23E0; taking that from 0xFFFFFFFF
  // leaves 0xFFFFDC1F.
  EXPECT_EQ(link.getState(), 0xFFFFDC1Fu) << "bits 5 to 9 and 13 only";
  link.setPublish(false);
  EXPECT_FALSE(link.getPublish());
  link.unsetState(Monitorable::ENABLED);
  EXPECT_FALSE(link.isAvailable());
}

TEST(Monitorable, ScoresAFailedSetWinsWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, LMMonitorStatus>> sets;
    int32_t group;
    int score;
  };
  // The score is 0 for failed, 1 when no set gives a verdict and 2 for passed. Both orders of
  // passed and failed are listed because a later pass must not lift the score again. A set outside
  // the requested group is skipped, so its failure leaves the score at 1.
  const Case cases[] = {
      {"no sets", {}, 1, 1},
      {"passed and neutral", {{"a", LM_MONITOR_PASSED}, {"b", LM_MONITOR_NEUTRAL}}, 1, 2},
      {"passed before failed", {{"a", LM_MONITOR_PASSED}, {"b", LM_MONITOR_FAILED}}, 1, 0},
      {"failed before passed", {{"a", LM_MONITOR_FAILED}, {"b", LM_MONITOR_PASSED}}, 1, 0},
      {"a group no set includes", {{"a", LM_MONITOR_FAILED}}, 9, 1},
      {"group 0 takes every set", {{"a", LM_MONITOR_PASSED}}, 0, 2},
  };
  for (const Case& c : cases) {
    TestLink link = viable4();
    for (const auto& [id, status] : c.sets) track(link, id, status);
    EXPECT_EQ(link.getScore(c.group, AF_INET), c.score) << c.name;
  }
  TestLink link = viable4();
  track(link, "a", LM_MONITOR_PASSED);
  // An IPv6 link without any sets would score 1 if it were viable, so the 0 comes from the missing
  // address and not from the results.
  EXPECT_EQ(link.getScore(1, AF_INET6), 0) << "not viable for IPv6";
  link.unsetState(Monitorable::UP);
  EXPECT_EQ(link.getScore(1, AF_INET), 0) << "not available";
}

TEST(Monitorable, TrackingAddsGroupsAndTakesNewFlags) {
  TestLink link = viable4();
  link.trackMonitorResults("lm_ping", AF_INET, 2, 0);
  // The second call with the same id extends the existing set: group 5 joins group 2, and the
  // flags go from 0 to 0x100.
  link.trackMonitorResults("lm_ping", AF_INET, 5, 0x100);
  link.trackMonitorResults("lm_linkstat", AF_INET, 2, 3);
  const MonitorResultSet& ping = link.getResults(AF_INET).at("lm_ping");
  EXPECT_TRUE(ping.includesGroup(2));
  EXPECT_TRUE(ping.includesGroup(5));
  EXPECT_EQ(ping.getFlags(), 0x100u);
  EXPECT_EQ(ping.getMonStat(), LM_MONITOR_NEUTRAL);
  EXPECT_TRUE(link.getResults(AF_INET6).empty());
  // The ids come out in sorted order, not in the order they were tracked, and each is followed by
  // a comma.
  EXPECT_EQ(link.log_results(AF_INET), "lm_linkstat,lm_ping,");
}

TEST(Monitorable, FailedWhenNoFamilyWorks) {
  struct Case {
    const char* name;
    uint32_t flags;
    LMMonitorStatus status;
    bool failed;
  };
  // A neutral indicator counts as failed, so such a link stays failed until its monitor has
  // passed. Without an indicator, being up with an address is enough, even if the monitor failed.
  const Case cases[] = {
      // Only a set with bit 0 set and bit 1 clear indicates failure.
      {"indicator failed", 1, LM_MONITOR_FAILED, true},
      {"indicator neutral", 1, LM_MONITOR_NEUTRAL, true},
      {"indicator passed", 1, LM_MONITOR_PASSED, false},
      {"flags 3 do not indicate", 3, LM_MONITOR_FAILED, false},
      {"flags 0 do not indicate", 0, LM_MONITOR_FAILED, false},
  };
  for (const Case& c : cases) {
    TestLink link = viable4();
    track(link, "m", c.status, 1, c.flags);
    EXPECT_EQ(link.isFailed(), c.failed) << c.name;
  }
  TestLink both = viable4();
  // This adds IPv6 to the bits from viable4(). No indicator is tracked for that family, so nothing
  // speaks against it.
  both.setState(Monitorable::HAS_IPV6);
  track(both, "m", LM_MONITOR_FAILED, 1, 1);
  EXPECT_FALSE(both.isFailed()) << "IPv6 still works";
  TestLink down = viable4();
  down.unsetState(Monitorable::UP);
  EXPECT_TRUE(down.isFailed());
}

TEST(Monitorable, TheFailedTimeIsWhenTheCurrentFailingRunBegan) {
  ManualClock clock;
  ScopedClock installed(clock);
  const int64_t t0 = clock.wallTicks();
  TestLink link = viable4();
  link.trackMonitorResults("a", AF_INET, 1, 1);
  link.trackMonitorResults("b", AF_INET, 1, 0);
  MonitorResultSet& a = link.getResults(AF_INET).at("a");
  MonitorResultSet& b = link.getResults(AF_INET).at("b");
  // Results are pushed oldest first, which leaves the newest at the head. Going back from there,
  // the run passes the failure at -5 s, the neutral result at -20 s and the failure at -50 s, and
  // ends at the pass at -100 s. A neutral result does not break the run.
  a.push_front(MonitorResult(LM_MONITOR_PASSED, t0 - 100 * kSecMonitorable));
  a.push_front(MonitorResult(LM_MONITOR_FAILED, t0 - 50 * kSecMonitorable));  // the run began here
  a.push_front(MonitorResult(LM_MONITOR_NEUTRAL, t0 - 20 * kSecMonitorable));
  a.push_front(MonitorResult(LM_MONITOR_FAILED, t0 - 5 * kSecMonitorable));
  b.push_front(MonitorResult(LM_MONITOR_FAILED, t0 - 300 * kSecMonitorable));
  b.push_front(MonitorResult(LM_MONITOR_PASSED, t0 - 1 * kSecMonitorable));  // head passed: does not count
  a.setMonStat(LM_MONITOR_FAILED);

  link.updateFailed();
  EXPECT_EQ(link.getFailedTime(), t0 - 50 * kSecMonitorable);
  EXPECT_NE(link.getState() & Monitorable::FAILED, 0u);
  const int64_t failedAt = link.getFailedTime();
  clock.advance(10 * kSecMonitorable);
  link.updateFailed();
  EXPECT_EQ(link.getFailedTime(), failedAt) << "still failed: unchanged";

  // The newest recorded result is still a failure, yet the link recovers: the monitor status
  // decides whether it has failed, and the history only tells since when.
  a.setMonStat(LM_MONITOR_PASSED);
  link.updateFailed();
  EXPECT_EQ(link.getFailedTime(), 0);
  EXPECT_EQ(link.getState() & Monitorable::FAILED, 0u);

  // No failing run recorded at all: failed from now.
  TestLink bare("eth1");
  bare.updateFailed();
  EXPECT_EQ(bare.getFailedTime(), clock.wallTicks());
}

TEST(Monitorable, AResultSetKeepsTheTimeItsStatusBegan) {
  MonitorResultSet set(4, 3);
  EXPECT_EQ(set.toString(), "1");
  set.update(MonitorResult(LM_MONITOR_FAILED, 100));
  set.update(MonitorResult(LM_MONITOR_FAILED, 200));
  ASSERT_EQ(set.size(), 1u);
  // A repeated status keeps the first entry, at 100, and a different one replaces it. update()
  // thus holds one entry here, while push_front() stacks them.
  EXPECT_EQ(*set.begin(), MonitorResult(LM_MONITOR_FAILED, 100));
  set.update(MonitorResult(LM_MONITOR_PASSED, 300));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(*set.begin(), MonitorResult(LM_MONITOR_PASSED, 300));
  set.push_front(MonitorResult(LM_MONITOR_FAILED, 400));
  set.push_front(MonitorResult(LM_MONITOR_FAILED, 500));
  set.setMonStat(LM_MONITOR_PASSED);
  // The first number is the monitor status, set apart from the history; the brackets list the
  // results from newest to oldest, here 500, 400 and 300.
  EXPECT_EQ(set.toString(), "2 (0,0,2)");
  set.clear();
  EXPECT_EQ(set.toString(), "2") << "clear keeps the monitor status";
  EXPECT_TRUE(set.includesGroup(4));
}

TEST(Monitorable, TextsAndJson) {
  TestLink link("eth0", 3);
  link.setState(Monitorable::UP | Monitorable::FAILED);
  // The starting bits 0x1001 and the added 0x402 give 0x1403.
  EXPECT_EQ(link.stateStr(), "0x1403,prio:3,enabled:1,up:1,failed:1");
  link.getAddrs(AF_INET6).push_back(IPCidr("2001:db8::5/64"));
  link.getAddrs(AF_INET).push_back(IPCidr("192.168.1.5/24"));
  link.getAddrs(AF_INET).push_back(IPCidr("10.0.0.1/8"));
  // IPv4 addresses are listed first although the IPv6 one was added before them, and a space
  // follows each.
  EXPECT_EQ(link.shortString(), "eth0/192.168.1.5/24 10.0.0.1/8 2001:db8::5/64 ");
  link.addLMGroup(7);
  link.addLMGroup(-1);
  link.addLMGroup(2);
  EXPECT_TRUE(link.isManaged());
  std::unique_ptr<JsonHash> j(link.toJson());
  EXPECT_EQ(j->toString(), R"({"iface":"eth0","lm_groups":[-1,2,7],"priority":3})");
  TestLink unmanaged("x");
  // Membership alone does not make a link managed: a group of -2 is not enough.
  unmanaged.addLMGroup(-2);
  EXPECT_FALSE(unmanaged.isManaged());
}

TEST(Monitorable, CopiesTakeEverythingAndCompareByName) {
  TestLink link = viable4();
  link.setGateway(IPAddress("192.168.1.1"), AF_INET);
  // No family is passed here; the address itself decides, so only the IPv6 query finds it later.
  link.setPublicIP(IPAddress("2001:db8::99"));
  link.getDnsServers(AF_INET).push_back(IPAddress("192.0.2.53"));
  link.setLastRepairTime(77);
  link.setLastRepairTime(0);
  EXPECT_EQ(link.getLastRepairTime(), 77) << "0 is ignored";
  link.addLMGroup(4);
  track(link, "m", LM_MONITOR_PASSED);
  std::unique_ptr<Monitorable> copy(link.clone());
  EXPECT_EQ(copy->getState(), link.getState());
  EXPECT_EQ(copy->getGateway(AF_INET), IPAddress("192.168.1.1"));
  EXPECT_TRUE(copy->hasPublicIP(AF_INET6));
  EXPECT_FALSE(copy->hasPublicIP(AF_INET));
  EXPECT_EQ(copy->getDnsServers(AF_INET).size(), 1u);
  EXPECT_EQ(copy->getLastRepairTime(), 77);
  EXPECT_TRUE(copy->isLMGroupMember(4));
  // The score of 2 shows that the result sets were copied too, since a viable link without sets
  // scores 1.
  EXPECT_EQ(copy->getScore(1, AF_INET), 2);
  EXPECT_TRUE(copy->hasIPAddress(IPAddress("192.168.1.5")));
  EXPECT_FALSE(copy->hasIPAddress(IPAddress("192.168.1.6")));
  // The right-hand link has no addresses, state or results of its own, and the two are still equal
  // because the names match.
  EXPECT_TRUE(*copy == TestLink("eth0"));
  EXPECT_FALSE(*copy == TestLink("eth1"));
  copy->clearResults(AF_INET);
  link.clearLastRepairTime();
  EXPECT_EQ(link.getLastRepairTime(), 0);
}

TEST(UnderlayAddressInfo, TrafficClassesByNameAndBit) {
  // Names must match exactly: "HIP" gives 0 just like an unknown word.
  const std::pair<const char*, uint32_t> names[] = {{"hip", 1},   {"map", 2}, {"relay", 4}, {"bypass", 8},
                                                    {"any", 255}, {"HIP", 0}, {"", 0},      {"none", 0}};
  for (const auto& [name, bits] : names)
    EXPECT_EQ(static_cast<uint32_t>(UnderlayAddressInfo::stringToTrafficType(name)), bits) << name;

  UnderlayAddressInfo map;
  map.trafficClass = static_cast<LMTrafficClass>(2);
  // The classes are compared by shared bits: 2 and 3 share bit 1, while 2 and 1 share none. A
  // request for 0 matches only a class of 0.
  EXPECT_TRUE(map.hasTrafficClass(3));
  EXPECT_FALSE(map.hasTrafficClass(1));
  EXPECT_FALSE(map.hasTrafficClass(0));
  UnderlayAddressInfo none;
  EXPECT_TRUE(none.hasTrafficClass(0));
  EXPECT_FALSE(none.hasTrafficClass(255));
}

}  // namespace
