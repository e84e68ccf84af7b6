// The DNS cache's store on the process clock: lookups by family and through
// CNAME chains, expiry, capacity, flushing, the settings, and the file it is
// saved to and loaded from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "map2/features/DNSCache.h"
#include "support/DnsTestServer.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::readFile;
using Addresses = std::set<IPAddress>;

// Clock ticks in one second. Amounts passed to clock.advance() are multiplied by it, and
// wallTicks() is divided by it to get the whole seconds that utime() works in.
constexpr long kSecondDNSCacheStore = 1000000;

// Record data of an A record: the first 4 bytes of the parsed address. The text must be an IPv4
// address, since the family is not checked here.
DNSRR::Bytes v4(const std::string& text) {
  const IPAddress a(text);
  return DNSRR::Bytes(a.bytes(), a.bytes() + 4);
}
// Record data of an AAAA record, which takes all 16 bytes, so the text must be an IPv6 address.
DNSRR::Bytes v6(const std::string& text) {
  const IPAddress a(text);
  return DNSRR::Bytes(a.bytes(), a.bytes() + 16);
}
// A CNAME's data is a name in DNS wire form, length-prefixed labels closed by a zero byte, and not
// the dotted text. For example, "n1" becomes the bytes 1 or 2 of length, the label, then 0; here
// the length is 2.
DNSRR::Bytes wireName(const std::string& name) {
  velomar::test::DnsBytes out;
  velomar::test::dnsPutName(out, name);
  return out;
}

// The record is stamped with the monotonic time at this call, so its ttl runs from when the helper
// is called and not from when the record is stored. Tests that move the clock build a fresh record
// where they need a later expiry.
DNSRR a(const std::string& name, const std::string& ip, uint32_t ttl = 600) {
  return DNSRR(name, DNSRR::RR_A, DNSRR::RR_IN, ttl, v4(ip), get_monotonic_time());
}
DNSRR aaaa(const std::string& name, const std::string& ip, uint32_t ttl = 600) {
  return DNSRR(name, DNSRR::RR_AAAA, DNSRR::RR_IN, ttl, v6(ip), get_monotonic_time());
}
DNSRR cname(const std::string& name, const std::string& target, uint32_t ttl = 600) {
  return DNSRR(name, DNSRR::RR_CNAME, DNSRR::RR_IN, ttl, wireName(target), get_monotonic_time());
}

// A parse failure is reported but does not stop the test, and the object is returned all the same.
// Callers pass .get() of the temporary, which lives until the end of the statement and so outlasts
// the configure() call it is given to.
std::unique_ptr<JsonHash> json(const std::string& text) {
  auto out = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *out)) << text;
  return out;
}

// Keeps the order of the list, so comparing its result also checks the order in which query()
// gives addresses.
std::vector<std::string> texts(const std::vector<IPAddress>& list) {
  std::vector<std::string> out;
  for (const IPAddress& a : list) out.push_back(a.toString());
  return out;
}

// Both must fit in the same line: the exact level, and the text anywhere in the content. A message
// logged at another level does not count.
bool loggedDNSCacheStore(const std::vector<CapturedLine>& lines, qvl_loglevel level,
                         const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content.find(text) != std::string::npos) return true;
  return false;
}

// A store of its own on a clock the test moves, saving into a folder of its own.
class DNSCacheStore : public ::testing::Test {
 protected:
  // Runs after the member initializers, so QVL_CONFIG_DIR already names the test's own folder when
  // the paths are reset. The cache object also exists by then, but the manual clock is installed
  // only afterwards, in SetUp.
  DNSCacheStore() { DeviceUtils::resetPaths(); }
  void SetUp() override { qvl::setClock(&clock); }
  // The clock is a member of the fixture while the pointer to it is global, so the pointer has to
  // be withdrawn before the members are destroyed.
  void TearDown() override {
    qvl::setClock(nullptr);
    DeviceUtils::resetPaths();
  }
  // Looks a name up and returns only the addresses as text. The result of query() is dropped, so a
  // miss shows as an empty list; tests that care about hit or miss call query() themselves.
  std::vector<std::string> ask(const std::string& name, unsigned short family) {
    std::vector<IPAddress> out;
    cache->query(name, out, false, family, nullptr, "", nullptr);
    return texts(out);
  }
  std::string dumped() {
    std::ostringstream os;
    cache->dump(os);
    return os.str();
  }

  // The order of these members matters: configDir reads folder.path(), so the folder must come
  // first. Destruction goes the other way, which takes down the cache before the clock and the
  // variable before the folder.
  velomar::test::TempDir folder{"dnscache"};
  velomar::test::ScopedEnv configDir{"QVL_CONFIG_DIR", folder.path().c_str()};
  ManualClock clock;
  std::unique_ptr<DNSCacheFeaturePluggableImpl> cache = std::make_unique<DNSCacheFeaturePluggableImpl>();
};

TEST_F(DNSCacheStore, FamiliesCaseAndAddressOrder) {
  // The higher address goes in first, and under another spelling of the name, so the expected
  // lists below hold only if names ignore case and the addresses come out sorted.
  cache->inject(a("AB.cd.EF", "10.0.0.2"));
  cache->inject(a("ab.cd.ef", "10.0.0.1"));
  // Family 0 needs both families.
  EXPECT_EQ(ask("ab.CD.ef", 0), std::vector<std::string>{});
  EXPECT_EQ(ask("ab.CD.ef", AF_INET), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ask("ab.cd.ef", AF_INET6), std::vector<std::string>{});
  // With this record both families are present, so the family 0 lookup that gave nothing above now
  // returns all three addresses, IPv4 first.
  cache->inject(aaaa("ab.cd.ef", "2001:db8::1"));
  EXPECT_EQ(ask("ab.cd.ef", 0), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::1"}));
  EXPECT_EQ(ask("ab.cd.ef", AF_INET6), std::vector<std::string>{"2001:db8::1"});
  // A lookup needs the whole name: the parent of a stored name is a miss, unlike subscriptions,
  // which cover the names below their key.
  EXPECT_EQ(ask("cd.ef", AF_INET), std::vector<std::string>{});
}

TEST_F(DNSCacheStore, AddressLiteralsNeverTouchTheStore) {
  struct Case {
    std::string name;
    unsigned short family;
    std::vector<std::string> out;
  } cases[] = {{"10.0.0.1", 0, {"10.0.0.1"}},
               {"10.0.0.1", AF_INET, {"10.0.0.1"}},
               {"10.0.0.1", AF_INET6, {}},
               {"2001:db8::5", 0, {"2001:db8::5"}},
               {"2001:db8::5", AF_INET, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.family));
    std::vector<IPAddress> out;
    // Hit and result must agree: query() returns true just in the cases that expect an address.
    EXPECT_EQ(cache->query(c.name, out, true, c.family, nullptr, "", nullptr), !c.out.empty());
    EXPECT_EQ(texts(out), c.out);
  }
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(DNSCacheStore, CnameChainsAnswerUpToEightLinks) {
  // n0 -> n1 -> ... -> n9, and n9 has the address.
  for (int i = 0; i < 9; ++i) cache->inject(cname("n" + std::to_string(i), "n" + std::to_string(i + 1)));
  // Counting the links: from n1 the CNAMEs of n1 to n8 are followed, which makes 8; from n0 there
  // is one more, 9.
  cache->inject(a("n9", "10.9.9.9"));
  GlobalCapture capture;
  EXPECT_EQ(ask("n1", AF_INET), std::vector<std::string>{"10.9.9.9"});  // 8 links
  // This check has to come before n0 is asked. The capture covers both lookups, so afterwards the
  // message would be there and no longer tell which of them logged it.
  EXPECT_FALSE(
      loggedDNSCacheStore(capture.snapshot(), QVL_LOGLEVEL_INFO, "DNSCache::get recursion limit reached"));
  EXPECT_EQ(ask("n0", AF_INET), std::vector<std::string>{});  // 9 links
  EXPECT_TRUE(
      loggedDNSCacheStore(capture.snapshot(), QVL_LOGLEVEL_INFO, "DNSCache::get recursion limit reached"));
}

// A response's records along a chain of eight CNAMEs are kept; a ninth
// link's target is too far, and so are its records.
TEST_F(DNSCacheStore, AnAnswersChainIsFollowedForEightLinksOnly) {
  // The two sides of the limit. With 8 links the address record of n8 is kept as well, 9 records
  // in all; with 9 links the CNAMEs of n0 to n8 are kept, again 9, but the address of n9 is
  // dropped.
  for (int links : {8, 9}) {
    SCOPED_TRACE(links);
    std::vector<DNSRR> answer;
    for (int i = 0; i < links; ++i)
      answer.push_back(cname("n" + std::to_string(i), "n" + std::to_string(i + 1)));
    answer.push_back(a("n" + std::to_string(links), "10.9.9.9"));
    std::vector<std::string> kept;
    for (const DNSRR& r : DNSCacheFeaturePluggableImpl::answerRecords(answer, "n0"))
      kept.push_back(r.getName());
    std::vector<std::string> expected;
    for (int i = 0; i < links; ++i) expected.push_back("n" + std::to_string(i));
    // The loop above lists the owners of the CNAMEs, and the ninth CNAME, owned by n8, is among
    // them when links is 9. Only the address record depends on the limit.
    if (links == 8) expected.push_back("n8");
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(DNSCacheStore, ANameWithItsOwnAddressAndACnameKeepsItsAddressWhenTheTargetMisses) {
  cache->inject(a("both.test", "10.0.0.7"));
  // Nothing is stored for gone.test, so following the CNAME yields no address and the one stored
  // under the name itself must still come back.
  cache->inject(cname("both.test", "gone.test"));
  EXPECT_EQ(ask("both.test", AF_INET), std::vector<std::string>{"10.0.0.7"});
  // A negative record marks the family seen but gives no address: no hit.
  cache->inject(DNSRR("empty.test", DNSRR::RR_A, DNSRR::RR_IN, 600, {}, get_monotonic_time()));
  EXPECT_EQ(ask("empty.test", AF_INET), std::vector<std::string>{});
}

TEST_F(DNSCacheStore, RecordsLiveAtLeastTheFloorAndExpireWithTheirAddressesTold) {
  cache->inject(a("short.test", "10.0.0.1", 0));
  cache->inject(a("long.test", "10.0.0.2", 60));
  std::vector<std::string> told;
  // The key "test" covers both names, and the callback is told that key, not the record's name.
  // Subscribing also reports what is already stored.
  cache->subscribe("t", "test", [&](const std::string& key, const Addresses& ips, bool added) {
    for (const IPAddress& ip : ips) told.push_back(key + (added ? " +" : " -") + ip.toString());
  });
  // Drops the addresses reported on subscribing, so that only the removals are compared below.
  told.clear();
  // The record with ttl 0 still answers after 9 seconds and is gone after 11, which puts the floor
  // between the two.
  clock.advance(9 * kSecondDNSCacheStore);
  EXPECT_EQ(ask("short.test", AF_INET), std::vector<std::string>{"10.0.0.1"});
  clock.advance(2 * kSecondDNSCacheStore);
  EXPECT_EQ(ask("short.test", AF_INET), std::vector<std::string>{});
  // No sweep has run yet: the expired record was removed, and its subscriber told, by the time the
  // lookup returned.
  EXPECT_EQ(told, std::vector<std::string>{"test -10.0.0.1"});
  // 71 seconds after the start, past the 60 of long.test. Nobody asks for that name, so here the
  // sweep has to remove it.
  clock.advance(60 * kSecondDNSCacheStore);
  // The sweep goes on from where it stopped, one record per step.
  cache->sweep(1);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(told, (std::vector<std::string>{"test -10.0.0.1", "test -10.0.0.2"}));
}

TEST_F(DNSCacheStore, ARecordSeenAgainTakesTheLaterExpiryWithoutAnnouncement) {
  int calls = 0;
  cache->subscribeRR("rr", [&](const DNSRR&, bool) { ++calls; });
  // The first copy would expire at second 20. The second, stored at second 15, moves that to 35,
  // so the lookup at second 30 still finds the address.
  cache->insert({a("x.test", "10.0.0.1", 20)}, "x.test");
  clock.advance(15 * kSecondDNSCacheStore);
  cache->insert({a("x.test", "10.0.0.1", 20)}, "x.test");
  clock.advance(15 * kSecondDNSCacheStore);
  EXPECT_EQ(ask("x.test", AF_INET), std::vector<std::string>{"10.0.0.1"});
  // Only the first insert counts as an addition for subscribers; a renewal leaves the count at 1.
  EXPECT_EQ(calls, 1);
}

// A full store goes on learning: the records nearest their expiry make room,
// and their subscribers are told they are gone.
TEST_F(DNSCacheStore, AFullStoreMakesRoomForNewNames) {
  // One record short of the capacity of 65536. The first ten have a ttl of 20 and the others 600
  // to 1599, which makes h0.test to h9.test the nearest to expiry and so the first to go.
  std::vector<DNSRR> fill;
  for (int i = 0; i < 65535; ++i)
    fill.push_back(a("h" + std::to_string(i) + ".test", "10.0.0.1", i < 10 ? 20 : 600 + i % 1000));
  cache->insert(fill, "h0.test");
  // The last free place is taken without making room.
  cache->insert({a("h65535.test", "10.0.0.1", 1600)}, "h65535.test");
  ASSERT_EQ(cache->size(), 65536u);
  EXPECT_EQ(cache->evictedRecords(), 0u);
  // Answers already stored need no room, whole or one record at a time.
  cache->insert(fill, "h0.test");
  cache->insert({fill[7], fill[3]}, "h7.test");
  cache->inject(fill[9]);
  EXPECT_EQ(cache->size(), 65536u);
  EXPECT_EQ(cache->evictedRecords(), 0u);
  std::vector<std::string> gone;
  // Only removals are collected, because subscribing at once reports the stored h0.test as an
  // addition.
  cache->subscribe("t", "h0.test", [&](const std::string& key, const Addresses&, bool added) {
    if (!added) gone.push_back(key);
  });
  // The first new name that meets a full store. How many records are removed for it is left open:
  // the checks ask for at least one, and for the size to stay within the capacity.
  cache->insert({a("late1.test", "10.0.0.2")}, "late1.test");
  EXPECT_EQ(ask("late1.test", AF_INET), std::vector<std::string>{"10.0.0.2"});
  EXPECT_LE(cache->size(), 65536u);
  EXPECT_GE(cache->evictedRecords(), 1u);
  EXPECT_EQ(ask("h0.test", AF_INET), std::vector<std::string>{});
  EXPECT_EQ(gone, std::vector<std::string>{"h0.test"});
  EXPECT_EQ(ask("h65535.test", AF_INET), std::vector<std::string>{"10.0.0.1"});
  // Filled again to the brim, one record at a time goes in too.
  std::vector<DNSRR> more;
  // Fills exactly the places that the eviction freed, counted from the actual size since that
  // number is not fixed.
  for (size_t i = cache->size(); i < 65536; ++i)
    more.push_back(a("m" + std::to_string(i) + ".test", "10.0.0.3"));
  cache->insert(more, "m.test");
  ASSERT_EQ(cache->size(), 65536u);
  // inject() has to make room just as insert() did above.
  cache->inject(a("late2.test", "10.0.0.4"));
  EXPECT_EQ(ask("late2.test", AF_INET), std::vector<std::string>{"10.0.0.4"});
  EXPECT_LE(cache->size(), 65536u);
}

// A trusted server may answer names holding line breaks or terminal
// controls: the dump shows them escaped, each record on a line of its own.
TEST_F(DNSCacheStore, TheDumpEscapesControlCharactersOfNamesAndData) {
  cache->inject(a("evil\nadded.test", "10.0.0.1"));
  cache->inject(cname("alias.test", "t\x1b[2J\rx.test"));
  // An escape is a backslash, an x and two hex digits, so the line break before "added" reads
  // \x0aadded and the record stays on one line. The ttl is still 600 because the clock has not
  // moved.
  EXPECT_EQ(dumped(),
            "evil\\x0aadded.test 600 IN A 10.0.0.1\n"
            "alias.test 600 IN CNAME t\\x1b[2J\\x0dx.test\n");
}

TEST_F(DNSCacheStore, FlushPatterns) {
  struct Case {
    std::string pattern;
    int removed;
    std::vector<std::string> left;
  } cases[] = {
      {"*.cd.ef", 2, {"cd.ef", "other.ef"}},
      {"CD.ef", 1, {"x.cd.ef", "y.x.cd.ef", "other.ef"}},
      {"nothing.ef", 0, {"cd.ef", "x.cd.ef", "y.x.cd.ef", "other.ef"}},
      {"*", 4, {}},
      {"", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The cases share one cache, so each first clears what the previous one left, and the four
    // names are then stored anew.
    cache->flush("");
    for (const char* name : {"cd.ef", "x.cd.ef", "y.x.cd.ef", "other.ef"}) cache->inject(a(name, "10.0.0.1"));
    EXPECT_EQ(cache->flush(c.pattern), c.removed);
    std::vector<std::string> left;
    for (const char* name : {"cd.ef", "x.cd.ef", "y.x.cd.ef", "other.ef"})
      if (!ask(name, AF_INET).empty()) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(DNSCacheStore, AFullFlushDeletesBothFilesAndForgetsAliases) {
  cache->inject(cname("alias.test", "target.test"));
  cache->inject(a("target.test", "10.0.0.1"));
  cache->save();
  ASSERT_TRUE(FileUtils::fileExists(DNSCacheFeaturePluggableImpl::cacheFile()));
  { std::ofstream(DNSCacheFeaturePluggableImpl::tempCacheFile()) << "x\n"; }
  ASSERT_EQ(cache->aliasCount(), 1u);
  // Counts the records only, the CNAME and the address; the two deleted files are not part of the
  // result.
  EXPECT_EQ(cache->flush("*"), 2);
  EXPECT_EQ(cache->aliasCount(), 0u);
  EXPECT_FALSE(FileUtils::fileExists(DNSCacheFeaturePluggableImpl::cacheFile()));
  EXPECT_FALSE(FileUtils::fileExists(DNSCacheFeaturePluggableImpl::tempCacheFile()));
  // A new record of the old target is no longer told to the old alias.
  std::vector<std::string> told;
  cache->subscribe("t", "alias.test",
                   [&](const std::string& key, const Addresses&, bool) { told.push_back(key); });
  // The target gets a new address, but its CNAME went with the flush. Were the alias still
  // remembered, the subscriber to alias.test would be called here.
  cache->inject(a("target.test", "10.0.0.2"));
  EXPECT_TRUE(told.empty());
}

TEST_F(DNSCacheStore, MinTtlUnitsAndRefusedValues) {
  struct Case {
    const char* value;
    uint32_t expect;
    bool error;
  } cases[] = {
      {"45", 45, false},  {"2d", 172800, false}, {"90m", 5400, false},      {"3h", 10800, false},
      {"0h", 0, false},   {"-5m", 0, false},     {" 12s", 12, false},       {"7", 600, false},
      {"abc", 600, true}, {"h5", 600, true},     {"4294967296", 600, true}, {"49711d", 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new cache for each case, so an expected 600 cannot be left over from the value set by the
    // case before.
    auto fresh = std::make_unique<DNSCacheFeaturePluggableImpl>();
    GlobalCapture capture;
    fresh->configure(json(std::string(R"({"enabled":true,"min_ttl":")") + c.value + "\"}").get());
    EXPECT_EQ(fresh->getMinTtl(), c.expect);
    EXPECT_EQ(loggedDNSCacheStore(capture.snapshot(), QVL_LOGLEVEL_ERROR, "invalid min_ttl"), c.error);
  }
}

TEST_F(DNSCacheStore, SettingsReplaceTheTrustedSetAndDisablingKeepsTheRest) {
  // The server list may hold spaces around its entries and both address families, and the entry
  // that is no address does not keep the others from being taken.
  cache->configure(
      json(R"({"enabled":true,"min_ttl":"2m","servers":" 10.0.0.53, 2001:db8::53,junk"})").get());
  EXPECT_TRUE(cache->isEnabled());
  auto trusted = cache->getTrustedServers();
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->count(IPAddress(std::string("10.0.0.53"))), 1u);
  EXPECT_EQ(trusted->count(IPAddress(std::string("2001:db8::53"))), 1u);
  // Disabling changes the enabled state alone: the 5m sent along is ignored, so the ttl stays at 2
  // * 60 = 120, and the trusted set stays as it was.
  cache->configure(json(R"({"enabled":false,"min_ttl":"5m","servers":""})").get());
  EXPECT_FALSE(cache->isEnabled());
  EXPECT_EQ(cache->getMinTtl(), 120u);
  EXPECT_EQ(cache->getTrustedServers(), trusted);
  // The same servers value takes effect once the settings enable the cache, and replaces the old
  // set instead of adding to it.
  cache->configure(json(R"({"enabled":true,"servers":""})").get());
  EXPECT_TRUE(cache->getTrustedServers()->empty());
  GlobalCapture capture;
  // Without an object there is nothing to apply: a warning is logged and the cache stays enabled.
  cache->configure(nullptr);
  EXPECT_TRUE(loggedDNSCacheStore(capture.snapshot(), QVL_LOGLEVEL_WARN, "bypass_dns is not an object"));
  EXPECT_TRUE(cache->isEnabled());
}

TEST_F(DNSCacheStore, SavedLinesAndLoadingWithTheFileAge) {
  cache->inject(a("ab.cd.ef", "10.0.0.1"));
  cache->inject(a("gone.test", "10.0.0.9", 30));
  cache->inject(cname("alias.test", "ab.cd.ef"));
  // The file stores the time left and not the original ttl: after 7 seconds 600 becomes 593 and 30
  // becomes 23. Names are written back to front, character by character.
  clock.advance(7 * kSecondDNSCacheStore);
  cache->save();
  const std::string path = DNSCacheFeaturePluggableImpl::cacheFile();
  // The agent's own answers are marked so, and stay its own after a load.
  EXPECT_EQ(
      readFile(path),
      "{\"name\":\"fe.dc.ba\",\"type\":1,\"cls\":1,\"ttl\":593,\"rdata\":\"CgAAAQ==\",\"own\":true}\n"
      "{\"name\":\"tset.enog\",\"type\":1,\"cls\":1,\"ttl\":23,\"rdata\":\"CgAACQ==\",\"own\":true}\n"
      "{\"name\":\"tset.saila\",\"type\":5,\"cls\":1,\"ttl\":593,\"rdata\":\"AmFiAmNkAmVmAA==\",\"own\":"
      "true}\n");
  // Written 93 seconds ago by the wall clock.
  const time_t written = static_cast<time_t>(clock.wallTicks() / kSecondDNSCacheStore - 93);
  const utimbuf times{written, written};
  // Loading subtracts the file's age, taken from its modification time. That time has to be set by
  // hand, because the system stamps the file with the real time and not with the manual clock's.
  ASSERT_EQ(::utime(path.c_str(), &times), 0);

  auto loaded = std::make_unique<DNSCacheFeaturePluggableImpl>();
  loaded->load();
  std::ostringstream os;
  loaded->dump(os);
  // 593 - 93 leaves 500. For gone.test 23 - 93 is below zero, so it shows 0, but the record is
  // still loaded.
  EXPECT_EQ(os.str(),
            "ab.cd.ef 500 IN A 10.0.0.1\n"
            "gone.test 0 IN A 10.0.0.9\n"
            "alias.test 500 IN CNAME ab.cd.ef\n");
  // Restored aliases are told of what their target gets.
  std::vector<std::string> told;
  loaded->subscribe("t", "alias.test", [&](const std::string& key, const Addresses& ips, bool added) {
    for (const IPAddress& ip : ips) told.push_back(key + (added ? " +" : " -") + ip.toString());
  });
  told.clear();
  loaded->inject(a("ab.cd.ef", "10.0.0.3"));
  EXPECT_EQ(told, std::vector<std::string>{"alias.test +10.0.0.3"});
  // A record whose time ran out while the device was off lives the floor.
  const auto swept = [&] {
    loaded->sweep(100);
    std::ostringstream text;
    loaded->dump(text);
    return text.str().find("gone.test") == std::string::npos;
  };
  clock.advance(9 * kSecondDNSCacheStore);
  EXPECT_FALSE(swept());
  clock.advance(2 * kSecondDNSCacheStore);
  EXPECT_TRUE(swept());
  // The agent's own answers answer it again after the restart.
  std::vector<IPAddress> out;
  // The hit needs both restored records, the CNAME of alias.test and the address of ab.cd.ef, to
  // carry the mark.
  EXPECT_TRUE(loaded->query("alias.test", out, false, AF_INET, nullptr, "", nullptr));
  // A line without the mark (snooped off the overlay, or from a file of an
  // earlier version) is kept for the overlay but never answers the agent.
  for (const auto& [line, answers] : std::vector<std::pair<std::string, bool>>{
           {R"({"name":"tset.rgm","type":1,"cls":1,"ttl":500,"rdata":"CgAAAQ=="})", false},
           {R"({"name":"tset.rgm","type":1,"cls":1,"ttl":500,"rdata":"CgAAAQ==","own":false})", false},
           {R"({"name":"tset.rgm","type":1,"cls":1,"ttl":500,"rdata":"CgAAAQ==","own":true})", true}}) {
    SCOPED_TRACE(line);
    { std::ofstream(path) << line << "\n"; }
    auto again = std::make_unique<DNSCacheFeaturePluggableImpl>();
    again->load();
    // The record is stored in all three cases, so a miss below comes from the mark and not from a
    // refused line.
    EXPECT_EQ(again->size(), 1u);
    out.clear();
    EXPECT_EQ(again->query("mgr.test", out, false, AF_INET, nullptr, "", nullptr), answers);
  }
}

// Bad lines are counted into one warning naming the first; an empty line is
// passed over; an unfinished last line is not used.
TEST_F(DNSCacheStore, LoadingCountsBadLinesInOneWarningAndSkipsEmptyOnes) {
  const std::string good = R"({"name":"fe.dc.ba","type":1,"cls":1,"ttl":500,"rdata":"CgAAAQ=="})";
  const std::string other = R"({"name":"tset.x","type":1,"cls":1,"ttl":500,"rdata":"CgAAAg=="})";
  struct Case {
    std::string content;
    size_t records;
    std::vector<std::string> warning;  // its fields; empty: none
  } cases[] = {
      {good + "\n[1,2]\nnot json\n" + good.substr(0, 20) + "\n{}\n", 1, {"count=4", "first_line=2", "[1,2]"}},
      {"\n" + good + "\n\n" + other + "\n", 2, {}},
      {good, 0, {}},
      {good + "\n" + good + "\n", 1, {}},
      {"\x01\x02 binary\n" + good + "\n", 1, {"count=1", "first_line=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    { std::ofstream(DNSCacheFeaturePluggableImpl::cacheFile()) << c.content; }
    auto loaded = std::make_unique<DNSCacheFeaturePluggableImpl>();
    GlobalCapture capture;
    loaded->load();
    EXPECT_EQ(loaded->size(), c.records);
    // Counts the warnings as well as checking their fields, since four bad lines must still give a
    // single message.
    int warnings = 0;
    for (const CapturedLine& l : capture.snapshot()) {
      if (l.content.find("DNSCache::load(): invalid line") == std::string::npos) continue;
      ++warnings;
      for (const std::string& field : c.warning)
        EXPECT_NE(l.content.find(field), std::string::npos) << l.content;
    }
    EXPECT_EQ(warnings, c.warning.empty() ? 0 : 1);
  }
}

// A file past the store's capacity is loaded only up to it, and no loaded
// record lives longer than the cache's cap.
TEST_F(DNSCacheStore, LoadingStopsAtTheCapacityAndBoundsTtls) {
  {
    std::ofstream out(DNSCacheFeaturePluggableImpl::cacheFile());
    // The names are back to front as in a saved file, so number 0 reads h0.test. Each number gives
    // a different name, so 70000 records compete for 65536 places.
    for (int i = 0; i < 70000; ++i)
      out << R"({"name":"tset.)" << i << R"(h","type":1,"cls":1,"ttl":2000000000,"rdata":"CgAAAQ=="})"
          << '\n';
  }
  const time_t now = static_cast<time_t>(clock.wallTicks() / kSecondDNSCacheStore);
  const utimbuf times{now, now};
  // With the file dated to the manual clock's present, its age takes nothing off the ttls.
  ASSERT_EQ(::utime(DNSCacheFeaturePluggableImpl::cacheFile().c_str(), &times), 0);
  auto loaded = std::make_unique<DNSCacheFeaturePluggableImpl>();
  GlobalCapture capture;
  loaded->load();
  EXPECT_EQ(loaded->size(), 65536u);
  EXPECT_TRUE(loggedDNSCacheStore(capture.snapshot(), QVL_LOGLEVEL_WARN,
                                  "DNSCache::load(): the file holds more records than the cache"));
  clock.advance(static_cast<long>(DNSCacheFeaturePluggableImpl::kMaxTtl + 11) * kSecondDNSCacheStore);
  std::vector<IPAddress> out;
  EXPECT_FALSE(loaded->query("h0.test", out, false, AF_INET, nullptr, "", nullptr));
}

TEST_F(DNSCacheStore, SubscriptionsCoverNamesBelowAndAnswerAtOnce) {
  cache->inject(a("cd.ef", "10.0.0.1"));
  cache->inject(a("x.cd.ef", "10.0.0.2"));
  cache->inject(a("xcd.ef", "10.0.0.3"));
  std::vector<std::string> first;
  std::vector<std::string> second;
  // The callback holds the list by reference, so the list has to outlive any announcement made to
  // it. It writes one entry per address, whether they come in one call or several.
  const auto into = [](std::vector<std::string>& list) {
    return [&list](const std::string& key, const Addresses& ips, bool added) {
      for (const IPAddress& ip : ips) list.push_back(key + (added ? " +" : " -") + ip.toString());
    };
  };
  // The key is given in mixed case and reported in lower case. Addresses of names below it are
  // reported under the key too.
  cache->subscribe("t", "CD.ef", into(first));
  EXPECT_EQ(first, (std::vector<std::string>{"cd.ef +10.0.0.1", "cd.ef +10.0.0.2"}));
  // The same key again: answered at once, but the first callback stays.
  cache->subscribe("t", "cd.ef", into(second));
  EXPECT_EQ(second, (std::vector<std::string>{"cd.ef +10.0.0.1", "cd.ef +10.0.0.2"}));
  // Two levels below the key and still covered. Only the first callback hears of it, so the second
  // list keeps its 2 entries.
  cache->inject(a("y.x.cd.ef", "10.0.0.4"));
  EXPECT_EQ(first.back(), "cd.ef +10.0.0.4");
  EXPECT_EQ(second.size(), 2u);
  // Nothing stored: no call until a record comes.
  std::vector<std::string> later;
  cache->subscribe("u", "new.test", into(later));
  EXPECT_TRUE(later.empty());
  cache->inject(a("new.test", "10.0.0.5"));
  EXPECT_EQ(later, std::vector<std::string>{"new.test +10.0.0.5"});
  // Removes by the subscriber's name, the first argument of subscribe(), so the address stored
  // next no longer reaches the list.
  cache->clearSubscriptions("u");
  cache->inject(a("new.test", "10.0.0.6"));
  EXPECT_EQ(later.size(), 1u);
}

}  // namespace
