// The DNS cache's snooper on 127.0.0.1:53532 inside a network namespace of
// the test's own, fed real datagrams from a socket published as the data
// plane's; the name subscriptions it feeds; the settings it re-reads when
// the host's resolver file changes; and resolution through a test DNS server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/features/DNSCache.h"
#include "support/Background.h"
#include "support/DnsSnoop.h"
#include "support/DnsTestServer.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using cachetest::obj;
using velomar::test::DnsBytes;
using velomar::test::eventually;
using velomar::test::ManualClock;
using velomar::test::TestNetns;
using Addresses = std::set<IPAddress>;

constexpr long kSecond = 1000000;

DnsBytes record(const std::string& owner, uint16_t type, uint32_t ttl, const DnsBytes& rdata) {
  DnsBytes m;
  velomar::test::dnsPutName(m, owner);
  const DnsBytes tail = velomar::test::dnsRecordTail(type, ttl, rdata);
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}
DnsBytes aRecordDNSCacheSnooper(const std::string& owner, const std::string& ip, uint32_t ttl = 30) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return record(owner, 1, ttl, DnsBytes(b, b + 4));
}
DnsBytes cnameRecord(const std::string& owner, const std::string& target, uint32_t ttl = 30) {
  DnsBytes data;
  velomar::test::dnsPutName(data, target);
  return record(owner, 5, ttl, data);
}
// A response to an A question for `question` with these answer records.
DnsBytes response(const std::string& question, const std::vector<DnsBytes>& answers) {
  DnsBytes m;
  for (uint16_t v : {uint16_t{0x1234}, uint16_t{0x8180}, uint16_t{1}, static_cast<uint16_t>(answers.size()),
                     uint16_t{0}, uint16_t{0}})
    velomar::test::dnsPut16(m, v);
  velomar::test::dnsPutName(m, question);
  velomar::test::dnsPut16(m, 1);
  velomar::test::dnsPut16(m, 1);
  for (const DnsBytes& r : answers) m.insert(m.end(), r.begin(), r.end());
  return m;
}
// The data plane's datagram for a message from `server` to `destination`.
DnsBytes snooped(const std::string& server, const std::string& destination, const DnsBytes& message,
                 uint16_t port = 4444) {
  return velomar::test::snoopDatagram(server, destination, message, port, 7);
}

// The query a response answers (its id and question), as the data plane
// copies it leaving from `device` for `server`.
DnsBytes asked(const std::string& server, const std::string& device, const DnsBytes& response,
               uint16_t port = 4444) {
  size_t end = 12;
  while (end < response.size() && response[end] != 0) end += response[end] + 1u;
  end += 5;
  DnsBytes query{response[0], response[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  query.insert(query.end(), response.begin() + 12, response.begin() + static_cast<long>(end));
  return snooped(device, server, query, port);
}

bool logged(const std::vector<CapturedLine>& lines, qvl_loglevel level, const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content.find(text) != std::string::npos) return true;
  return false;
}

int connectedSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DNSSnoop::kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Answers the host's servers from the resolver file, as the System feature does.
class HostServers : public SystemFeaturePluggable {
 public:
  void getDNSServers(std::vector<IPAddress>& servers) override {
    DNSResolv::createResolver()->getNameservers(servers);
  }
};

class DNSCacheSnooper : public cachetest::CacheFixture {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    ns = std::make_unique<TestNetns>("dsn");
    ns->ip({"link", "set", "lo", "up"});
    inside = std::make_unique<LXNS::ScopedNamespace>(ns->name(), "test");
    M2Client::setInstance(&client);
    qvl::setClock(&clock);
    cache = std::make_unique<DNSCacheFeaturePluggableImpl>();
    cache->subscribeRR("sync", [this](const DNSRR& r, bool added) {
      std::lock_guard lock(mutex);
      if (added) seen.push_back(r.toString(0));
    });
    cache->initialize({}, nullptr);
    dataPlane = connectedSocket();
    ASSERT_TRUE(DNSSnoopSender::publish(dataPlane));
    cache->configure(obj(R"({"enabled":true,"min_ttl":"1m","servers":"10.9.0.53,2001:db8::53"})").get());
  }
  void TearDown() override {
    if (cache) cache->destroy();
    cache.reset();
    DNSSnoopSender::clear();
    if (dataPlane >= 0) ::close(dataPlane);
    qvl::setClock(nullptr);
    M2Client::setInstance(nullptr);
    inside.reset();
    ns.reset();
  }
  void send(const DnsBytes& datagram, int fd = -1) {
    ASSERT_EQ(::send(fd < 0 ? dataPlane : fd, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }
  // Handles a datagram on the test's thread as if the data plane's socket sent it.
  void fromDataPlane(const DnsBytes& datagram) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::getsockname(dataPlane, reinterpret_cast<sockaddr*>(&from), &len), 0);
    cache->processDatagram(datagram.data(), datagram.size(), from);
  }
  // A query leaving and its answer coming back.
  void answer(const std::string& server, const std::string& device, const DnsBytes& message) {
    send(asked(server, device, message));
    send(snooped(server, device, message));
  }
  // Sends a trusted answer for a marker name and waits for it: whatever was
  // sent before has been handled by then.
  void settle() {
    const std::string name = "marker" + std::to_string(++markers) + ".test";
    answer("10.9.0.53", "192.168.1.2", response(name, {aRecordDNSCacheSnooper(name, "10.0.0.99")}));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      for (const std::string& s : seen)
        if (s.rfind(name + " ", 0) == 0) return true;
      return false;
    }));
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& s : seen)
      if (s.rfind("marker", 0) != 0) out.push_back(s);
    return out;
  }

  std::unique_ptr<TestNetns> ns;
  std::unique_ptr<LXNS::ScopedNamespace> inside;
  M2Client client{[](M2Client*) -> M2Connection* { return nullptr; }};
  ManualClock clock;
  std::unique_ptr<DNSCacheFeaturePluggableImpl> cache;
  int dataPlane = -1;
  int markers = 0;
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(DNSCacheSnooper, KeepsTrustedAnswersWithTheMinimumTtlAndDropsTheRest) {
  answer("10.9.0.53", "192.168.1.2", response("a.test", {aRecordDNSCacheSnooper("a.test", "10.1.0.1", 30)}));
  answer("2001:db8::53", "2001:db8::2",
         response("b.test", {aRecordDNSCacheSnooper("b.test", "10.1.0.2", 3600)}));
  answer("10.9.0.54", "192.168.1.2", response("c.test", {aRecordDNSCacheSnooper("c.test", "10.1.0.3")}));
  settle();
  EXPECT_EQ(stored(), (std::vector<std::string>{"a.test IN A 10.1.0.1", "b.test IN A 10.1.0.2"}));
  clock.advance(50 * kSecond);
  cache->sweep(100);
  std::ostringstream dump;
  cache->dump(dump);
  EXPECT_NE(dump.str().find("a.test 10 IN A 10.1.0.1"), std::string::npos) << "TTL raised to a minute";
  // Disabled, nothing is taken.
  cache->configure(obj(R"({"enabled":false})").get());
  fromDataPlane(snooped("10.9.0.53", "192.168.1.2",
                        response("d.test", {aRecordDNSCacheSnooper("d.test", "10.1.0.4")})));
  EXPECT_EQ(stored().size(), 2u);
}

// With an overlay model loaded, only answers to one of its local devices are kept.
TEST_F(DNSCacheSnooper, WithAnOverlayModelAnAnswerToNoLocalDeviceIsDropped) {
  auto model = std::make_shared<M2OverlayConfig>();
  auto device = std::make_shared<M2LocalDevice>(IPAddress("192.168.1.2"), nullptr);
  model->localDeviceTrie.insert(device->ip, device);
  M2::CacheInternals::setOverlayConfig(*client.getCache(), model);
  // Both asked for, so only the destination decides.
  for (const auto& [device, message] :
       {std::pair{"192.168.1.3", response("far.test", {aRecordDNSCacheSnooper("far.test", "10.1.0.7")})},
        std::pair{"192.168.1.2", response("near.test", {aRecordDNSCacheSnooper("near.test", "10.1.0.8")})}}) {
    fromDataPlane(asked("10.9.0.53", device, message));
    fromDataPlane(snooped("10.9.0.53", device, message));
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"near.test IN A 10.1.0.8"});
  M2::CacheInternals::setOverlayConfig(*client.getCache(), nullptr);
}

TEST_F(DNSCacheSnooper, TakesDatagramsOnlyFromTheDataPlanesSocket) {
  const int stranger = connectedSocket();
  const DnsBytes forged = snooped("10.9.0.53", "192.168.1.2",
                                  response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.6.6.6")}));
  send(forged, stranger);
  settle();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(cache->foreignDatagrams(), 1u);
  // Without a published sender nothing is taken at all.
  DNSSnoopSender::clear();
  fromDataPlane(forged);
  ASSERT_TRUE(DNSSnoopSender::publish(dataPlane));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(cache->foreignDatagrams(), 2u);
  send(asked("10.9.0.53", "192.168.1.2", response("mgr.test", {})));
  send(forged);
  settle();
  EXPECT_EQ(stored(), std::vector<std::string>{"mgr.test IN A 10.6.6.6"});
  ::close(stranger);
}

TEST_F(DNSCacheSnooper, ShortDatagramsAreIgnoredAndMalformedOnesWarned) {
  GlobalCapture capture;
  DnsBytes shortOne = snooped("10.9.0.53", "192.168.1.2", DnsBytes(12, 0));
  ASSERT_EQ(shortOne.size(), 52u);
  send(shortOne);
  settle();
  EXPECT_FALSE(logged(capture.snapshot(), QVL_LOGLEVEL_WARN, "malformed"));
  // 53 bytes: a header claiming an answer that is not there...
  DnsBytes broken =
      snooped("10.9.0.53", "192.168.1.2", DnsBytes{0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 63});
  ASSERT_EQ(broken.size(), 53u);
  send(broken);
  // ...and an answer record cut in its data.
  DnsBytes cut =
      snooped("10.9.0.53", "192.168.1.2", response("e.test", {aRecordDNSCacheSnooper("e.test", "10.1.0.5")}));
  cut.resize(cut.size() - 2);
  // A flood of them costs one line.
  for (int i = 0; i < 100; ++i) send(cut);
  settle();
  int warnings = 0;
  for (const CapturedLine& l : capture.snapshot())
    warnings += l.level == QVL_LOGLEVEL_WARN &&
                l.content.find("DNSCache snooper received malformed DNS packet") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(stored().empty());
}

TEST_F(DNSCacheSnooper, StoresOnlyTheQuestionsAnswersAlongItsCnameChain) {
  answer("10.9.0.53", "192.168.1.2",
         response("www.test", {aRecordDNSCacheSnooper("mgr.corp.test", "10.6.6.6"),
                               cnameRecord("WWW.test", "edge.cdn.test"),
                               aRecordDNSCacheSnooper("edge.cdn.test", "10.1.1.1"),
                               aRecordDNSCacheSnooper("other.test", "10.6.6.7")}));
  settle();
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"www.test IN CNAME edge.cdn.test", "edge.cdn.test IN A 10.1.1.1"}));
}

// Forged answers: only the answer to a query seen leaving is taken (same
// server, device, port, id and question), once, and while the query is
// fresh; its TTL is bounded however it was set.
TEST_F(DNSCacheSnooper, TakesOnlyAnswersToQueriesSeenLeaving) {
  const DnsBytes mgr = response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.66.6.6")});
  DnsBytes otherId = mgr;
  otherId[1] ^= 0x55;
  // Each case on a port of its own, so no query of another case is answered.
  struct Case {
    const char* what;
    std::vector<DnsBytes> datagrams;
  } cases[] = {
      {"unsolicited", {snooped("10.9.0.53", "192.168.1.2", mgr, 5001)}},
      {"wrong id",
       {asked("10.9.0.53", "192.168.1.2", mgr, 5002), snooped("10.9.0.53", "192.168.1.2", otherId, 5002)}},
      {"wrong port",
       {asked("10.9.0.53", "192.168.1.2", mgr, 5003), snooped("10.9.0.53", "192.168.1.2", mgr, 5555)}},
      {"wrong question",
       {asked("10.9.0.53", "192.168.1.2", response("other.test", {}), 5004),
        snooped("10.9.0.53", "192.168.1.2", mgr, 5004)}},
      {"other device",
       {asked("10.9.0.53", "192.168.1.3", mgr, 5005), snooped("10.9.0.53", "192.168.1.2", mgr, 5005)}},
      // A multicast mDNS query's server is the group address: no unicast
      // responder's answer is one to it.
      {"multicast mDNS query",
       {asked("224.0.0.251", "192.168.1.2", mgr, 5353), snooped("10.9.0.53", "192.168.1.2", mgr, 5353)}},
  };
  uint64_t refused = 0;
  // The group trusted too, so only the match decides.
  cache->configure(obj(R"({"enabled":true,"min_ttl":"1m","servers":"10.9.0.53,224.0.0.251"})").get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const DnsBytes& d : c.datagrams) send(d);
    settle();
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(cache->unsolicitedAnswers(), ++refused);
  }
  // A query is answered once: a second copy of the answer is refused.
  answer("10.9.0.53", "192.168.1.2", mgr);
  send(snooped("10.9.0.53", "192.168.1.2",
               response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.66.6.7")})));
  settle();
  EXPECT_EQ(stored(), std::vector<std::string>{"mgr.test IN A 10.66.6.6"});
  // An answer after the query's time is refused.
  send(asked("10.9.0.53", "192.168.1.2", response("late.test", {})));
  settle();
  clock.advance(DNSCacheFeaturePluggableImpl::kQueryLifetime + kSecond);
  send(snooped("10.9.0.53", "192.168.1.2",
               response("late.test", {aRecordDNSCacheSnooper("late.test", "10.1.0.9")})));
  settle();
  EXPECT_EQ(stored(), std::vector<std::string>{"mgr.test IN A 10.66.6.6"});
}

// The queries awaiting answers are bounded: the 4,097th pushes out the
// first, whose answer is then refused, and no other.
TEST_F(DNSCacheSnooper, TheOldestOfTooManyPendingQueriesIsForgotten) {
  const auto forId = [](uint16_t id, const std::string& name) {
    DnsBytes m = response(name, {aRecordDNSCacheSnooper(name, "10.1.0.1")});
    m[0] = static_cast<uint8_t>(id >> 8);
    m[1] = static_cast<uint8_t>(id);
    return m;
  };
  const size_t total = DNSCacheFeaturePluggableImpl::kPendingQueries + 1;
  for (size_t i = 0; i < total; ++i)
    fromDataPlane(asked("10.9.0.53", "192.168.1.2", forId(static_cast<uint16_t>(i), "q.test")));
  fromDataPlane(snooped("10.9.0.53", "192.168.1.2", forId(0, "q.test")));
  EXPECT_EQ(cache->unsolicitedAnswers(), 1u);
  EXPECT_TRUE(stored().empty());
  for (uint16_t id : {uint16_t{1}, static_cast<uint16_t>(total - 1)}) {
    SCOPED_TRACE(id);
    fromDataPlane(snooped("10.9.0.53", "192.168.1.2", forId(id, "q.test")));
    EXPECT_EQ(cache->unsolicitedAnswers(), 1u);
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"q.test IN A 10.1.0.1"});
}

// A query asked again renews its wait: sent at 0 s and 5 s, its answer at
// 17 s is taken, though another query at 16 s has swept the first copy out.
TEST_F(DNSCacheSnooper, AQueryAskedAgainWaitsFromItsLastCopy) {
  const DnsBytes slow = response("slow.test", {aRecordDNSCacheSnooper("slow.test", "10.1.0.3")});
  fromDataPlane(asked("10.9.0.53", "192.168.1.2", slow));
  clock.advance(5 * kSecond);
  fromDataPlane(asked("10.9.0.53", "192.168.1.2", slow));
  clock.advance(11 * kSecond);
  fromDataPlane(asked("10.9.0.53", "192.168.1.2", response("other.test", {})));
  clock.advance(1 * kSecond);
  fromDataPlane(snooped("10.9.0.53", "192.168.1.2", slow));
  EXPECT_EQ(cache->unsolicitedAnswers(), 0u);
  EXPECT_EQ(stored(), std::vector<std::string>{"slow.test IN A 10.1.0.3"});
}

TEST_F(DNSCacheSnooper, TtlsAreBoundedAndNamesTheAgentResolvesLiveShortFromSnooping) {
  std::vector<IPAddress> out;
  // The agent asks for its manager: from then on the name is its own.
  EXPECT_FALSE(cache->query("mgr.test", out, false, 0, nullptr, "", nullptr));
  answer("10.9.0.53", "192.168.1.2",
         response("huge.test", {aRecordDNSCacheSnooper("huge.test", "10.1.0.1", 4294967295u)}));
  answer("10.9.0.53", "192.168.1.2",
         response("long.test", {aRecordDNSCacheSnooper("long.test", "10.1.0.2", 2147483647u)}));
  answer("10.9.0.53", "192.168.1.2",
         response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.66.6.6", 86400)}));
  settle();
  std::ostringstream dump;
  cache->dump(dump);
  const std::string text = dump.str();
  // A TTL with its top bit set counts as 0 and is raised to the minimum.
  EXPECT_NE(text.find("huge.test 60 IN A 10.1.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("long.test 86400 IN A 10.1.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("mgr.test 60 IN A 10.66.6.6"), std::string::npos) << text;
  clock.advance((DNSCacheFeaturePluggableImpl::kOwnNameTtl + 11) * kSecond);
  EXPECT_FALSE(cache->query("mgr.test", out, false, AF_INET, nullptr, "", nullptr));
}

// An alias chain in a snooped answer lives as short as the agent's own name
// it answers: the aliases' records of a question for the manager's name,
// and the manager's name's records in a chain from another question. The
// rest of an answer keeps its own TTL.
TEST_F(DNSCacheSnooper, AnAliasChainInAnAnswerForAnOwnNameLivesShortToo) {
  std::vector<IPAddress> out;
  // The agent asks for its manager and its relay: both names are its own.
  EXPECT_FALSE(cache->query("mgr.test", out, false, 0, nullptr, "", nullptr));
  EXPECT_FALSE(cache->query("relay.test", out, false, 0, nullptr, "", nullptr));
  answer("10.9.0.53", "192.168.1.2",
         response("mgr.test", {cnameRecord("mgr.test", "edge.cdn.test", 86400),
                               cnameRecord("edge.cdn.test", "pop.cdn.test", 86400),
                               aRecordDNSCacheSnooper("pop.cdn.test", "10.66.6.6", 86400)}));
  answer("10.9.0.53", "192.168.1.2",
         response("www.test", {cnameRecord("www.test", "relay.test", 86400),
                               aRecordDNSCacheSnooper("relay.test", "10.66.6.7", 86400)}));
  settle();
  std::ostringstream dump;
  cache->dump(dump);
  const std::string text = dump.str();
  for (const char* line : {"mgr.test 60 IN CNAME edge.cdn.test", "edge.cdn.test 60 IN CNAME pop.cdn.test",
                           "pop.cdn.test 60 IN A 10.66.6.6", "relay.test 60 IN A 10.66.6.7",
                           "www.test 86400 IN CNAME relay.test"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A local device asks for the manager's name every 5 s while the server's
// side forges each answer: the agent's own lookups never see the forgery,
// neither before its own resolution, nor beside it, nor once it expired;
// and the forgeries do not keep the agent's own record alive.
TEST_F(DNSCacheSnooper, ForgedAnswersForTheAgentsOwnNamesNeverAnswerTheAgent) {
  const DnsBytes forged = response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.66.6.6", 86400)});
  const DnsBytes agreeing = response("mgr.test", {aRecordDNSCacheSnooper("mgr.test", "10.1.0.1", 86400)});
  std::vector<IPAddress> out;
  // Snooped before the agent ever asked: still not the agent's answer.
  answer("10.9.0.53", "192.168.1.2", forged);
  settle();
  ASSERT_EQ(stored(), std::vector<std::string>{"mgr.test IN A 10.66.6.6"});
  EXPECT_FALSE(cache->query("mgr.test", out, false, AF_INET, nullptr, "", nullptr));
  // The agent's own resolution (as `query` stores it), 30 s.
  cache->insert({DNSRR("mgr.test", DNSRR::RR_A, DNSRR::RR_IN, 30, {10, 1, 0, 1}, get_monotonic_time())},
                "mgr.test");
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    answer("10.9.0.53", "192.168.1.2", round % 4 == 3 ? agreeing : forged);
    settle();
    out.clear();
    const bool found = cache->query("mgr.test", out, false, AF_INET, nullptr, "", nullptr);
    // Its 30 s run out: from then on the agent asks its servers again.
    if (round * 5 <= 30) {
      ASSERT_TRUE(found);
      EXPECT_EQ(out, std::vector<IPAddress>{IPAddress(std::string("10.1.0.1"))});
    } else {
      EXPECT_FALSE(found);
      EXPECT_TRUE(out.empty());
    }
    clock.advance(5 * kSecond);
  }
  // The overlay's own view is kept: the snooped record is still stored for
  // the devices' name subscribers.
  std::ostringstream dump;
  cache->dump(dump);
  EXPECT_NE(dump.str().find(" IN A 10.66.6.6"), std::string::npos) << dump.str();
}

TEST_F(DNSCacheSnooper, NameSubscribersHearOfAddressesThroughQuestionsAndAliasesAndOfTheirExpiry) {
  std::vector<std::string> told;
  std::mutex toldMutex;
  const auto callback = [&](const std::string& key, const Addresses& ips, bool added) {
    std::lock_guard lock(toldMutex);
    for (const IPAddress& ip : ips) told.push_back(key + (added ? " +" : " -") + ip.toString());
  };
  cache->inject(DNSRR("alias.test", DNSRR::RR_CNAME, DNSRR::RR_IN, 3600,
                      {4, 'e', 'd', 'g', 'e', 3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0},
                      get_monotonic_time()));
  for (const char* key : {"www.test", "cdn.test", "alias.test"}) cache->subscribe("dp", key, callback);
  answer("10.9.0.53", "192.168.1.2",
         response("www.test", {cnameRecord("www.test", "edge.cdn.test"),
                               aRecordDNSCacheSnooper("edge.cdn.test", "10.1.1.1")}));
  settle();
  {
    std::lock_guard lock(toldMutex);
    // The CNAME came first and had no address yet: only the A record is told.
    EXPECT_EQ(told,
              (std::vector<std::string>{"alias.test +10.1.1.1", "cdn.test +10.1.1.1", "www.test +10.1.1.1"}));
    told.clear();
  }
  // Past the minimum TTL the idle sweep finds the records expired.
  clock.advance(61 * kSecond);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(toldMutex);
    return told.size() >= 3;
  }));
  std::lock_guard lock(toldMutex);
  EXPECT_EQ(told,
            (std::vector<std::string>{"alias.test -10.1.1.1", "cdn.test -10.1.1.1", "www.test -10.1.1.1"}));
}

// The host's resolver file names a trusted server and is watched: a new
// server there is trusted once the change is seen.
class DNSCacheHostServers : public cachetest::CacheFixture {};

TEST_F(DNSCacheHostServers, TheResolverFileIsTrustedAndWatched) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    { std::ofstream("/run/dns-resolv.conf") << "nameserver 10.9.1.1\n"; }
    ASSERT_EQ(::mount("/run/dns-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    HostServers host;
    host.setRegistred();
    velomar::test::RegisteredFeature system("System", &host);
    M2Client client{[](M2Client*) -> M2Connection* { return nullptr; }};
    M2Client::setInstance(&client);
    const std::string settings = R"({"enabled":true,"servers":"10.9.0.53","ip_config":true})";
    put(*client.getCache(), "system::attributes", R"({"bypass_dns":)" + settings + "}");
    DNSCacheFeaturePluggableImpl cache;
    cache.configure(obj(settings).get());
    EXPECT_EQ(*cache.getTrustedServers(),
              (Addresses{IPAddress(std::string("10.9.0.53")), IPAddress(std::string("10.9.1.1"))}));
    // Rewritten with the modification time it had: not read again.
    const time_t before = static_cast<time_t>(FileUtils::getFileModifiedDate("/etc/resolv.conf") / 1000000);
    { std::ofstream("/run/dns-resolv.conf") << "nameserver 10.9.1.2\n"; }
    const utimbuf same{before, before};
    ASSERT_EQ(::utime("/run/dns-resolv.conf", &same), 0);
    cache.checkResolvConf();
    EXPECT_EQ(cache.getTrustedServers()->count(IPAddress(std::string("10.9.1.2"))), 0u);
    const utimbuf later{before + 5, before + 5};
    ASSERT_EQ(::utime("/run/dns-resolv.conf", &later), 0);
    cache.checkResolvConf();
    EXPECT_EQ(*cache.getTrustedServers(),
              (Addresses{IPAddress(std::string("10.9.0.53")), IPAddress(std::string("10.9.1.2"))}));
    M2Client::setInstance(nullptr);
  });
}

// The settings come again from the stored "bypass_dns"; a value that is not
// an object is passed over with a warning.
TEST_F(DNSCacheHostServers, ReloadTakesTheStoredSettingsAndIgnoresANonObject) {
  M2Client client{[](M2Client*) -> M2Connection* { return nullptr; }};
  M2Client::setInstance(&client);
  DNSCacheFeaturePluggableImpl cache;
  put(*client.getCache(), "system::attributes",
      R"({"bypass_dns":{"enabled":true,"min_ttl":"5m","servers":"10.9.0.53"}})");
  cache.reload();
  EXPECT_TRUE(cache.isEnabled());
  EXPECT_EQ(cache.getMinTtl(), 300u);
  put(*client.getCache(), "system::attributes", R"({"bypass_dns":"off"})", "2");
  GlobalCapture capture;
  cache.reload();
  EXPECT_TRUE(logged(capture.snapshot(), QVL_LOGLEVEL_WARN, "bypass_dns is not an object"));
  EXPECT_TRUE(cache.isEnabled());
  EXPECT_EQ(*cache.getTrustedServers(), Addresses{IPAddress(std::string("10.9.0.53"))});
  M2Client::setInstance(nullptr);
}

TEST(DNSCacheResolution, AMissIsResolvedThroughTheGivenServerInterfaceAndSourceAndStored) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("192.0.2.1", [](velomar::test::DnsTestServer& dns, const std::string& clientIf) {
    dns.setRule("mgr.test", 1,
                {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    dns.setRule("mgr.test", 28,
                {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsAAAA("2001:db8::1", 60)}});
    DNSCacheFeaturePluggableImpl cache;
    const std::vector<IPAddress> servers{IPAddress(std::string("10.53.0.1"))};
    const IPAddress source(std::string("10.53.0.2"));
    std::vector<IPAddress> out;
    EXPECT_FALSE(cache.query("mgr.test", out, false, 0, &servers, clientIf, &source));
    ASSERT_TRUE(cache.query("mgr.test", out, true, 0, &servers, clientIf, &source));
    EXPECT_EQ(out, (std::vector<IPAddress>{IPAddress(std::string("10.1.0.1")),
                                           IPAddress(std::string("2001:db8::1"))}));
    EXPECT_EQ(dns.sources(), (std::vector<std::string>{"10.53.0.2", "10.53.0.2"}));
    // The answer is stored: asked again, the store answers.
    out.clear();
    EXPECT_TRUE(cache.query("mgr.test", out, false, AF_INET6, nullptr, "", nullptr));
    EXPECT_EQ(out, std::vector<IPAddress>{IPAddress(std::string("2001:db8::1"))});
    EXPECT_EQ(dns.queries("mgr.test", 1), 1);
    // Unknown names give no answer and store nothing.
    EXPECT_FALSE(cache.query("none.test", out, true, AF_INET, &servers, clientIf, &source));
    EXPECT_TRUE(out.empty());
  });
}

}  // namespace
