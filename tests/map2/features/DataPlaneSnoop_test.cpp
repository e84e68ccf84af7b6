// The data plane's copies of DNS responses, made by the policy engine's
// check and sent from the daemon's own snooping socket, reach the agent's
// DNS cache on 127.0.0.1:53532 inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dp/DpHarness.h"
#include "map2/cache/BypassHostSupport.h"
#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/features/DNSCache.h"
#include "support/Background.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "usermode/hip_dns.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::Bytes;

// A response to "www" type A with one answer (its name a pointer to the
// question).
Bytes response(const Bytes& address) {
  Bytes d{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
  d.insert(d.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
  d.insert(d.end(), address.begin(), address.end());
  return d;
}

// Snoops the frame's DNS query from 10.0.0.2 to 10.0.0.1 and then its
// response as the policy engine does; true when both copies were sent.
bool snoop(const Bytes& dns) {
  Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
  Bytes asked = velomar::test::dp::udp4Frame(4444, 53, query);
  // The device asks the server: the addresses the other way round.
  std::swap_ranges(asked.begin() + 14 + 12, asked.begin() + 14 + 16, asked.begin() + 14 + 16);
  pkt_buf* q = velomar::test::dp::framePkt(asked, 3);
  int l3 = 0;
  const uint8_t* udp = nullptr;
  bool copied = policy_dns_query(q, &l3, &udp) && process_dns_pkt(nullptr, q, l3, udp) == 1;
  std::free(q);
  pkt_buf* p = velomar::test::dp::framePkt(velomar::test::dp::udp4Frame(53, 4444, dns), 3);
  copied = copied && policy_dns_response(p, &l3, &udp) && process_dns_pkt(nullptr, p, l3, udp) == 1;
  std::free(p);
  return copied;
}

TEST(DataPlaneSnoop, TheDaemonsCopiesReachTheCache) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("dps");
  ns.ip({"link", "set", "lo", "up"});
  LXNS::ScopedNamespace inside(ns.name(), "test");
  velomar::test::TempDir folder{"dpsnoop"};
  velomar::test::ScopedEnv configDir{"QVL_CONFIG_DIR", folder.path().c_str()};
  DeviceUtils::resetPaths();

  DNSCacheFeaturePluggableImpl cache;
  cache.initialize({}, nullptr);
  JsonHash settings;
  ASSERT_TRUE(JsonUtil::parse(R"({"enabled":true,"servers":"10.0.0.1"})", settings));
  cache.configure(&settings);
  init_dnssnooper();
  ASSERT_GE(g_dnssnooper_fd, 0);

  // Snooped records show in the store (the agent's own questions are not
  // answered from them).
  const auto stored = [&cache] {
    std::ostringstream text;
    cache.dump(text);
    return text.str();
  };
  ASSERT_TRUE(snoop(response({10, 7, 0, 1})));
  EXPECT_TRUE(
      velomar::test::eventually([&] { return stored().find(" IN A 10.7.0.1") != std::string::npos; }));
  EXPECT_EQ(cache.foreignDatagrams(), 0u);

  // A new data-plane socket replaces the old one as the only sender.
  close_dnssnooper();
  init_dnssnooper();
  ASSERT_TRUE(snoop(response({10, 7, 0, 2})));
  EXPECT_TRUE(
      velomar::test::eventually([&] { return stored().find(" IN A 10.7.0.2") != std::string::npos; }));
  close_dnssnooper();
  cache.destroy();
  DeviceUtils::resetPaths();
}

// The bypass host names of the overlay model are subscribed at the agent's
// DNS cache; an answer for one, copied by the data plane, reaches the
// daemon's plug-in as "resolved_ip".
class DataPlaneToBypassHosts : public cachetest::CacheFixture {};

TEST_F(DataPlaneToBypassHosts, AnAnswerForABypassHostReachesThePlugin) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("dpb");
  ns.ip({"link", "set", "lo", "up"});
  LXNS::ScopedNamespace inside(ns.name(), "test");
  DeviceUtils::resetPaths();
  DNSCacheFeaturePluggableImpl& cache = DNSCacheFeaturePluggableImpl_ementation;
  cache.setRegistred();
  cache.initialize({}, nullptr);
  JsonHash settings;
  ASSERT_TRUE(JsonUtil::parse(R"({"enabled":true,"servers":"10.0.0.1"})", settings));
  cache.configure(&settings);
  init_dnssnooper();

  cachetest::PluginSink sink;
  sink.start();
  M2::M2Cache model(&tracker);
  M2::CacheInternals::setOverlayConfig(model, cachetest::modelWithHosts({"www", "other"}));
  model.reSubscribeDNSCacheForDataplane();
  M2MsgHandler::getInstance()->start();
  ASSERT_TRUE(snoop(response({10, 7, 0, 1})));
  EXPECT_EQ(sink.waitFor(1), std::vector<std::string>{R"(www add ["10.7.0.1"])"});

  M2MsgHandler::getInstance()->stop();
  close_dnssnooper();
  cache.clearSubscriptions("dp");
  cache.destroy();
  cache.flush("");
  DeviceUtils::resetPaths();
}

}  // namespace
