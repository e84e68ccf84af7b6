// The bypass host names of the overlay model are subscribed at the DNS
// cache; what it reports reaches the daemon's plug-in as "resolved_ip",
// sent from the "m2mh" thread. A program of its own: it registers and
// enables a DNSCache feature for the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/BypassHostSupport.h"
#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MessageHandler.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "support/LiveFeature.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using cachetest::CacheFixture;
using cachetest::modelWithHosts;
using cachetest::PluginSink;
using M2::CacheInternals;
using M2::M2Cache;
using Callback = std::function<void(const std::string&, const std::set<IPAddress>&, bool)>;

// Records the subscriptions; a name it already knows is reported from
// inside subscribe, as the DNS cache does.
class TestDNSCache : public DNSCacheFeaturePluggable {
 public:
  void subscribe(const std::string& key, const std::string& name, const Callback& callback) override {
    std::set<IPAddress> addresses;
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back("subscribe " + key + " " + name);
      callbacks[name] = callback;
      if (auto it = known.find(name); it != known.end()) addresses = it->second;
    }
    if (!addresses.empty()) callback(name, addresses, true);
  }
  void clearSubscriptions(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("clear " + key);
    callbacks.clear();
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    callbacks.clear();
    known.clear();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, Callback> callbacks;
  std::map<std::string, std::set<IPAddress>> known;
};

TestDNSCache& dnsCache() {
  return velomar::test::feature<TestDNSCache>();
}

class DnsResubscriptionTest : public CacheFixture {
 protected:
  DnsResubscriptionTest() { dnsCache().reset(); }
  ~DnsResubscriptionTest() override {
    M2MsgHandler::getInstance()->stop();
    dnsCache().reset();
  }
};

TEST_F(DnsResubscriptionTest, BypassHostsAreSubscribedAndReportsReachTheDaemonFromTheDispatcher) {
  PluginSink sink;
  sink.start();
  M2Cache c(&tracker);
  CacheInternals::setOverlayConfig(c, modelWithHosts({"b.example", "a.example"}));
  dnsCache().known["a.example"] = {IPAddress(std::string("10.0.0.1")), IPAddress(std::string("fd00::1"))};

  c.reSubscribeDNSCacheForDataplane();
  {
    std::lock_guard<std::mutex> lock(dnsCache().mutex);
    EXPECT_EQ(dnsCache().calls,
              (std::vector<std::string>{"clear dp", "subscribe dp a.example", "subscribe dp b.example"}));
  }
  // The known name was reported at once, inside subscribe: only a job on
  // the dispatcher, which is not running yet.
  EXPECT_TRUE(sink.now().empty());

  M2MsgHandler::getInstance()->start();
  EXPECT_EQ(sink.waitFor(1), (std::vector<std::string>{R"(a.example add ["10.0.0.1","fd00::1"])"}));

  // A later report from the DNS cache's own thread: addresses expired.
  Callback expired;
  {
    std::lock_guard<std::mutex> lock(dnsCache().mutex);
    expired = dnsCache().callbacks.at("b.example");
  }
  std::thread([&] { expired("b.example", {IPAddress(std::string("10.0.0.2"))}, false); }).join();
  EXPECT_EQ(sink.waitFor(2), (std::vector<std::string>{R"(a.example add ["10.0.0.1","fd00::1"])",
                                                       R"(b.example del ["10.0.0.2"])"}));
  // The dispatcher sends into the sink: it ends before the sink does.
  M2MsgHandler::getInstance()->stop();
}

TEST_F(DnsResubscriptionTest, ResubscriptionReplacesTheEarlierSubscriptions) {
  M2Cache c(&tracker);
  CacheInternals::setOverlayConfig(c, modelWithHosts({"a.example"}));
  c.reSubscribeDNSCacheForDataplane();
  CacheInternals::setOverlayConfig(c, modelWithHosts({"c.example"}));
  c.reSubscribeDNSCacheForDataplane();
  std::lock_guard<std::mutex> lock(dnsCache().mutex);
  EXPECT_EQ(dnsCache().calls, (std::vector<std::string>{"clear dp", "subscribe dp a.example", "clear dp",
                                                        "subscribe dp c.example"}));
  EXPECT_EQ(dnsCache().callbacks.size(), 1u);
  EXPECT_EQ(dnsCache().callbacks.count("c.example"), 1u);
}

TEST_F(DnsResubscriptionTest, WithoutAModelNothingChanges) {
  M2Cache c(&tracker);
  GlobalCapture log;
  c.reSubscribeDNSCacheForDataplane();
  std::lock_guard<std::mutex> lock(dnsCache().mutex);
  EXPECT_TRUE(dnsCache().calls.empty());
  bool logged = false;
  for (const auto& l : log.lines)
    logged |= l.content.find("reSubscribeDNSCacheForDataplane: null policy") == 0;
  EXPECT_TRUE(logged);
}

TEST_F(DnsResubscriptionTest, AnInvalidModelIsWarnedOfAndStillSubscribed) {
  M2Cache c(&tracker);
  auto model = modelWithHosts({"a.example"});
  model->invalid = true;
  model->warnings = {"w1", "w2", "w3", "w4", "w5"};
  CacheInternals::setOverlayConfig(c, model);
  GlobalCapture log;
  c.reSubscribeDNSCacheForDataplane();
  std::string warning;
  for (const auto& l : log.lines) {
    if (l.content.find("M2 configuration invalid or incomplete") != std::string::npos) warning = l.content;
  }
  EXPECT_NE(warning.find("w1, w2, w3, ... (2 items)"), std::string::npos) << warning;
  std::lock_guard<std::mutex> lock(dnsCache().mutex);
  EXPECT_EQ(dnsCache().calls, (std::vector<std::string>{"clear dp", "subscribe dp a.example"}));
}

}  // namespace
