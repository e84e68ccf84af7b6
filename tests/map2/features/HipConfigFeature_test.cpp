// The HIP configuration feature: the line each operation queues for the
// daemon's plug-in, the DNS client's global-state keys and what reaches
// systemd-resolved (a fake busctl in a namespace holding "hip1"), and the
// debounced restart, which ends the process and so runs in a child.
#include "map2/features/HipConfigFeature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2MsgHandler.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/os/FakeBusctl.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using busctl_test::Argv;
using busctl_test::call;
using busctl_test::FakeBusctl;
using cacheupdatetest::PluginQueue;
using cacheupdatetest::QueuedMessages;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

using Feature = PluggableFeature<HipConfigFeatureInterface>;

// One second in ticks of the test clock, which counts microseconds. The DNS tests compare it with
// how far the clock moved, and the restart test advances the clock by multiples of it.
constexpr int64_t kSecondHipConfigFeature = 1'000'000;

// The queued lines, each as the JSON model writes it.
std::vector<std::string> lines(PluginQueue& plugin) {
  // Taking the messages also empties the queue, so each call returns just what was queued since
  // the one before. The tests rely on this to check one step at a time.
  std::vector<std::string> out;
  for (const auto& m : QueuedMessages::take(plugin)) out.push_back(m->toString());
  return out;
}

// Expected text goes through the same parse and write as the queued messages, so the comparison is
// about content and not about how a literal in the test is spaced.
std::string normalised(const std::string& json) {
  return JsonMessage(json).toString();
}

// The node is released only after the cast has succeeded. Text that doesn't parse, or that parses
// to something other than an object, gives null, and the node is still freed by its first owner.
std::unique_ptr<JsonHash> dns(const std::string& json) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
  auto* hash = dynamic_cast<JsonHash*>(node.get());
  if (hash == nullptr) return nullptr;
  node.release();
  return std::unique_ptr<JsonHash>(hash);
}

// The configuration is freed when this helper returns, so it lives just for the length of the
// call. A failed assertion leaves only the helper, and the calling test goes on.
void configureDns(const std::string& json, bool perClient) {
  const std::unique_ptr<JsonHash> cfg = dns(json);
  ASSERT_NE(cfg, nullptr) << json;
  Feature::getWrapper (&HipConfigFeatureInterface::configureDnsClient)(cfg.get(), perClient);
}

// The DNS client's keys that are present, with their values.
std::map<std::string, std::string> dnsKeys() {
  // Absent keys are left out of the result, so comparing the whole map also proves that nothing
  // else from this list was stored. Server entries are looked up for 0 to 3 only; a test that uses
  // a higher number has to fetch that key itself.
  std::vector<std::string> keys{"dns.per_client_mode", "dns.dns_follows_tunnel", "dns.data.domain",
                                "dns.data.server.count", "dns.data.agent_server.count"};
  for (int n = 0; n < 4; ++n) {
    keys.push_back("dns.data.server." + std::to_string(n));
    keys.push_back("dns.data.agent_server." + std::to_string(n));
  }
  std::map<std::string, std::string> out;
  for (const std::string& key : keys) {
    std::string value;
    if (GlobalState::getInstance()->fetch(key, value)) out[key] = value;
  }
  return out;
}

// Registers the feature before each test, since the operations are called through the registry
// wrapper and not on the object. Lines a test didn't read are taken off the queue at its end.
class HipConfigFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override { HipConfigFeaturePluggableImpl_ementation.setRegistred(); }
  void TearDown() override { QueuedMessages::take(plugin); }

  PluginQueue plugin;
};

// One operation and the single line expected from it; the first field only labels a failure.
struct LineCase {
  const char* what;
  std::function<void()> op;
  const char* line;  // null: nothing is sent
};

// The port cases sit on both edges of the range: 0 and 65535 are sent, -1 and 65536 send nothing.
// The empty pair list still sends a line, which is how earlier pairs can be withdrawn.
TEST_F(HipConfigFeatureTest, EachOperationQueuesItsLineForThePlugin) {
  const LineCase cases[] = {
      {"lowest port", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipPort)(0); },
       R"({"msg":"set_hip_port","portnum":0})"},
      {"highest port", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipPort)(65535); },
       R"({"msg":"set_hip_port","portnum":65535})"},
      {"negative port", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipPort)(-1); },
       nullptr},
      {"port too high", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipPort)(65536); },
       nullptr},
      {"lsi prefix",
       [] { Feature::getWrapper (&HipConfigFeatureInterface::configureLsiPrefix)(std::string("1.0.0.0/8")); },
       R"({"msg":"lsi_prefix","lsi_prefix":"1.0.0.0/8"})"},
      {"transform restarts",
       [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipTransform)(std::string("aes256")); },
       R"({"msg":"esp_encryption","transform":"aes256","reboot":true})"},
      {"relay", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureHipRelay)(false); },
       R"({"msg":"set_relay_enabled","enabled":false})"},
      {"manager version",
       [] {
         Feature::getWrapper (&HipConfigFeatureInterface::configureDirigonVersion)(std::string("6.2.1"));
       },
       R"({"msg":"yrd_version","version":"6.2.1"})"},
      {"dhcp pairs",
       [] {
         Feature::getWrapper (&HipConfigFeatureInterface::configureDhcpPassthrough)(
             std::vector<std::pair<int, int>>{{1, 2}, {3, 1}});
       },
       R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[[1,2],[3,1]]})"},
      {"no dhcp pairs",
       [] {
         Feature::getWrapper (&HipConfigFeatureInterface::configureDhcpPassthrough)(
             std::vector<std::pair<int, int>>{});
       },
       R"({"msg":"dhcp_passthrough","allowed_pg_pairs":[]})"},
      {"dscp", [] { Feature::getWrapper (&HipConfigFeatureInterface::configureDscpPassthrough)(true); },
       R"({"msg":"dscp_passthrough","enabled":true})"},
      {"landing page", [] { Feature::getWrapper (&HipConfigFeatureInterface::requestLandingPageURI)(); },
       R"({"msg":"request_landing_page_uri"})"},
  };
  // Reading the queue after each operation keeps the cases apart. The whole vector is compared, so
  // an operation that queues its line twice fails just as one that queues none.
  for (const LineCase& c : cases) {
    c.op();
    const std::vector<std::string> want =
        c.line != nullptr ? std::vector<std::string>{normalised(c.line)} : std::vector<std::string>{};
    EXPECT_EQ(lines(plugin), want) << c.what;
  }
}

TEST_F(HipConfigFeatureTest, PortsOutsideTheRangeAreLoggedWithTheirValue) {
  // The last value is the smallest int. It is written as a subtraction because 2147483648 doesn't
  // fit an int, so the plain negative literal would have a wider type.
  for (int port : {-1, 65536, -2147483647 - 1}) {
    // A new capture for each port, so a line logged for an earlier value can't satisfy the search.
    GlobalCapture capture;
    Feature::getWrapper (&HipConfigFeatureInterface::configureHipPort)(port);
    const auto line = std::find_if(capture.lines.begin(), capture.lines.end(), [](const CapturedLine& l) {
      return l.content.rfind("Invalid port has been received from dirigon hip options. Will be ignored.",
                             0) == 0;
    });
    // This has to stop the test on failure, because the lines below dereference the iterator.
    ASSERT_NE(line, capture.lines.end()) << port;
    EXPECT_EQ(line->level, QVL_LOGLEVEL_ERROR);
    EXPECT_NE(line->content.find("interval"), std::string::npos) << line->content;
    EXPECT_NE(line->content.find(std::to_string(port)), std::string::npos) << line->content;
    EXPECT_TRUE(lines(plugin).empty()) << port;
  }
}

// DNS: a namespace of the test's own holding a link "hip1" of index 7,
// entered by the test's thread; each case starts from an unset, as after a
// process start (no keys, no global configuration seen).
class HipConfigDnsTest : public HipConfigFeatureTest {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    HipConfigFeatureTest::SetUp();
    ns_ = std::make_unique<velomar::test::TestNetns>("hipdns");
    // The index is fixed because the expected busctl arguments below carry the link as "7". A veth
    // link can't exist alone, hence the peer.
    ns_->ip({"link", "add", "hip1", "index", "7", "type", "veth", "peer", "name", "hip1p"});
    in_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "test");
    // Receives the busctl calls caused by the unset below, so that the fake each test creates for
    // itself starts with no calls. The feature object and the global state outlive a single test,
    // which is why the unset is needed at all.
    FakeBusctl discard;
    configureDns(R"({"unset":"dns"})", false);
    QueuedMessages::take(plugin);
  }
  void TearDown() override {
    // The thread leaves the namespace before the namespace is removed. Both pointers are still
    // null if the set-up ended early, and resetting them then does nothing.
    in_.reset();
    ns_.reset();
    HipConfigFeatureTest::TearDown();
  }

  static Argv setDns(const std::vector<std::string>& servers) {
    Argv argv{"SetLinkDNS", "ia(iay)", "7", std::to_string(servers.size())};
    for (const std::string& s : servers) {
      argv.push_back("2");
      argv.push_back("4");
      for (size_t start = 0;;) {
        const size_t dot = s.find('.', start);
        // For the last part no dot is found and the length is far too large; substr cuts it at the
        // end of the string, so the last byte is still added before the loop ends.
        argv.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
    return call(argv);
  }
  // One domain for link 7. The closing "false" says it is a search domain too, not one used for
  // routing queries only.
  static Argv setDomain(const std::string& domain) {
    return call({"SetLinkDomains", "ia(sb)", "7", "1", domain, "false"});
  }
  static Argv revert() { return call({"RevertLink", "i", "7"}); }

  // The order of these members matters: they are destroyed in reverse, so the clock outlives the
  // scope that installs it and the namespace outlives the thread's stay in it.
  ManualClock clock;
  ScopedClock scoped{clock};
  std::unique_ptr<velomar::test::TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> in_;
};

TEST_F(HipConfigDnsTest, GlobalConfigurationIsStoredAndAppliedAfterASecond) {
  FakeBusctl busctl;
  const int64_t before = clock.monotonicTicks();
  configureDns(R"({"domain":"corp.example.com","servers":["10.0.0.1","10.0.0.2"]})", false);
  // Nothing in the test moves the clock, so the second can only have been spent by the feature's
  // own wait.
  EXPECT_GE(clock.monotonicTicks() - before, kSecondHipConfigFeature)
      << "the host is changed after a second's pause";
  const std::map<std::string, std::string> want{{"dns.data.domain", "corp.example.com"},
                                                {"dns.data.server.0", "10.0.0.1"},
                                                {"dns.data.server.1", "10.0.0.2"},
                                                {"dns.data.server.count", "2"}};
  EXPECT_EQ(dnsKeys(), want);
  EXPECT_EQ(busctl.calls(),
            (std::vector<Argv>{revert(), setDns({"10.0.0.1", "10.0.0.2"}), setDomain("corp.example.com")}));
  EXPECT_TRUE(lines(plugin).empty());
}

TEST_F(HipConfigDnsTest, PerClientServersWaitForAGlobalConfigurationThenWinWithItsDomain) {
  FakeBusctl busctl;
  // The servers and the mode are recorded although the host isn't touched. The domain given here
  // isn't stored: the map below has no domain key.
  configureDns(R"({"domain":"ignored.example","servers":["192.168.7.1"]})", true);
  EXPECT_TRUE(busctl.calls().empty()) << "no global configuration yet";
  EXPECT_EQ(dnsKeys(), (std::map<std::string, std::string>{{"dns.per_client_mode", "true"},
                                                           {"dns.data.agent_server.0", "192.168.7.1"},
                                                           {"dns.data.agent_server.count", "1"}}));

  configureDns(R"({"domain":"corp.example.com","servers":["10.0.0.1"]})", false);
  EXPECT_EQ(busctl.calls(),
            (std::vector<Argv>{revert(), setDns({"192.168.7.1"}), setDomain("corp.example.com")}));
  EXPECT_EQ(dnsKeys().count("dns.per_client_mode"), 0u) << "a global configuration ends per-client mode";

  // From now on a per-client configuration applies at once; an empty list
  // stores a count of 0 and so falls back to the global servers.
  configureDns(R"({"servers":["192.168.7.2","192.168.7.3"]})", true);
  configureDns(R"({"servers":[]})", true);
  EXPECT_EQ(busctl.calls(),
            (std::vector<Argv>{revert(), setDns({"192.168.7.1"}), setDomain("corp.example.com"), revert(),
                               setDns({"192.168.7.2", "192.168.7.3"}), setDomain("corp.example.com"),
                               revert(), setDns({"10.0.0.1"}), setDomain("corp.example.com")}));
  EXPECT_EQ(dnsKeys().at("dns.data.agent_server.count"), "0");
}

TEST_F(HipConfigDnsTest, FollowsTunnelLeavesTheHostToThePlugin) {
  FakeBusctl busctl;
  configureDns(R"({"servers":["10.0.0.1"]})", false);
  // Two calls and not three: without a domain there is only the revert and the server list.
  EXPECT_EQ(busctl.calls().size(), 2u);
  GlobalState::getInstance()->push("dns.dns_follows_tunnel", "1");
  configureDns(R"({"servers":["192.168.7.1"]})", true);
  EXPECT_EQ(lines(plugin), std::vector<std::string>{normalised(R"({"msg":"checkPerTunnelDNS"})")});
  EXPECT_EQ(busctl.calls().size(), 2u) << "the host is left alone";
  EXPECT_EQ(dnsKeys().at("dns.data.agent_server.0"), "192.168.7.1");

  // A global configuration ends follows-tunnel mode.
  configureDns(R"({"servers":["10.0.0.1"]})", false);
  EXPECT_EQ(dnsKeys().count("dns.dns_follows_tunnel"), 0u);
  EXPECT_TRUE(lines(plugin).empty());
  // The per-client server recorded while the host was left alone is what the host gets now, ahead
  // of the global 10.0.0.1. The count goes from two to four, again a revert and a server list.
  EXPECT_EQ(busctl.calls().back(), setDns({"192.168.7.1"}));
  EXPECT_EQ(busctl.calls().size(), 4u);
}

TEST_F(HipConfigDnsTest, UnsetRemovesEveryKeyRevertsTheLinkAndForgetsTheGlobalConfiguration) {
  FakeBusctl busctl;
  configureDns(R"({"domain":"corp.example.com","servers":["10.0.0.1","10.0.0.2","10.0.0.3"]})", false);
  configureDns(R"({"servers":["192.168.7.1"]})", true);
  GlobalState::getInstance()->push("dns.dns_follows_tunnel", "1");
  GlobalState::getInstance()->push("dns.data.server.9", "10.9.9.9");  // above the count: removed as well

  // Any other value of "unset" is an ordinary configuration.
  configureDns(R"({"unset":"domain","servers":["10.0.0.4"]})", false);
  EXPECT_EQ(dnsKeys().at("dns.data.server.0"), "10.0.0.4");
  EXPECT_EQ(dnsKeys().at("dns.data.server.1"), "10.0.0.2") << "entries above the new count stay";

  // The steps above made a varying number of calls, so the unset is measured against the count
  // just before it.
  const size_t before = busctl.calls().size();
  configureDns(R"({"unset":"dns","servers":["10.0.0.5"]})", false);
  EXPECT_EQ(dnsKeys(), (std::map<std::string, std::string>{}));
  std::string value;
  EXPECT_FALSE(GlobalState::getInstance()->fetch("dns.data.server.9", value));
  std::vector<Argv> calls = busctl.calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), revert());

  // No global configuration since: per-client servers are only recorded.
  configureDns(R"({"servers":["192.168.7.9"]})", true);
  EXPECT_EQ(busctl.calls().size(), before + 1);
}

TEST_F(HipConfigDnsTest, ServersThatAreNotIPv4AddressesAreSkippedWithAWarning) {
  FakeBusctl busctl;
  GlobalCapture capture;
  // Eight entries, of which the first and the last are accepted. They are numbered 0 and 1 with no
  // gap for the skipped ones, so the count always matches the entries stored. The other six give
  // one warning each.
  configureDns(
      R"({"domain":"corp.example.com","servers":["10.0.0.1","10.0.0.2; reboot","::1",53,null,"","10.0.0.256","10.0.0.2"]})",
      false);
  EXPECT_EQ(dnsKeys(), (std::map<std::string, std::string>{{"dns.data.domain", "corp.example.com"},
                                                           {"dns.data.server.0", "10.0.0.1"},
                                                           {"dns.data.server.1", "10.0.0.2"},
                                                           {"dns.data.server.count", "2"}}));
  EXPECT_EQ(busctl.calls(),
            (std::vector<Argv>{revert(), setDns({"10.0.0.1", "10.0.0.2"}), setDomain("corp.example.com")}));
  int warnings = 0;
  for (const CapturedLine& l : capture.lines)
    warnings +=
        l.level == QVL_LOGLEVEL_WARN && l.content.rfind("DNS server is not an IPv4 address, skipped", 0) == 0;
  EXPECT_EQ(warnings, 6);

  // Per-client servers likewise; none left stores a count of 0.
  configureDns(R"({"servers":["fe80::1","x"]})", true);
  EXPECT_EQ(dnsKeys().at("dns.data.agent_server.count"), "0");
  EXPECT_EQ(dnsKeys().count("dns.data.agent_server.0"), 0u);
  EXPECT_EQ(busctl.calls().back(), setDomain("corp.example.com"));
  // Three calls for each of the two configurations. With a per-client count of 0 the second one is
  // applied too.
  EXPECT_EQ(busctl.calls().size(), 6u);
}

// Restart: the job ends the process, so it runs in a child on a clock the
// child moves; each early stop has an exit status of its own.
TEST(HipConfigRestart, ABurstOfRequestsEndsTheProcessOnceTwoSecondsAfterTheLast) {
  // The child reports here how far it came: a restart that ends the
  // process too early exits with 0 as well.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const int status = velomar::test::inChild([&progress] {
    ::close(progress[0]);
    ManualClock clock;
    ScopedClock scoped{clock};
    HipConfigFeaturePluggableImpl_ementation.setRegistred();
    M2MsgHandler& handler = *M2MsgHandler::getInstance();
    QueuedMessages::take(handler);
    // Counts are compared with this starting value, so timers the handler already holds don't
    // disturb the test.
    const size_t pendingBefore = handler.pendingCount();
    const auto restart = [] { Feature::getWrapper (&HipConfigFeatureInterface::restartHIP)(); };

    restart();
    // The multiplication comes first: 1000000 * 3 / 2 is 1500000, while 3 / 2 alone would be 1.
    // The requests are therefore made at 0, 1.5 and 3 seconds.
    clock.advance(kSecondHipConfigFeature * 3 / 2);
    restart();
    clock.advance(kSecondHipConfigFeature * 3 / 2);
    restart();
    const size_t waiting = pendingBefore + 1;
    // Three requests have added one timer between them, so a later request takes the place of the
    // one before.
    if (handler.pendingCount() != waiting) return 10;

    // 1 s after the last request (2.5 s after the first), then exactly 2 s after it.
    clock.advance(kSecondHipConfigFeature);
    // The clock is now at 4 seconds. Timers kept from the first two requests would have been due
    // after 2 and 3.5 seconds, so a job still waiting here shows that the last request moved the
    // deadline.
    handler.idle();
    if (handler.pendingCount() != waiting) return 11;
    clock.advance(kSecondHipConfigFeature);
    handler.idle();
    if (handler.pendingCount() != waiting) return 12;

    // At exactly two seconds the job still waits; it becomes due one tick later. The idle call
    // then moves it out of the pending jobs, but it doesn't run until the queue is worked off
    // below.
    clock.advance(1);
    handler.idle();
    if (handler.pendingCount() != pendingBefore) return 13;
    // Written before the job runs, as nothing in the child can report after it. Status 14 is
    // reached only if the job returns without ending the process.
    if (::write(progress[1], "due", 3) != 3) return 15;
    QueuedMessages::runJobs(handler);  // ends the process
    return 14;
  });
  ::close(progress[1]);
  char seen[8] = {};
  // The parent has closed its own write end by now, so if the child ended without writing, this
  // read returns 0 instead of blocking.
  const ssize_t n = ::read(progress[0], seen, sizeof seen);
  ::close(progress[0]);
  EXPECT_EQ(status, 0);
  // A failed read gives -1, which would turn into a huge length if cast; it counts as nothing
  // seen.
  EXPECT_EQ(std::string(seen, n > 0 ? static_cast<size_t>(n) : 0), "due");
}

}  // namespace
