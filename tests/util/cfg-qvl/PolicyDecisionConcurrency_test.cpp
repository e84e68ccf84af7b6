// Data-plane workers deciding frames at once while the handler thread
// replaces the overlay model, clears the policy cache and sweeps, and the
// workers' frames keep bringing new source MACs. Locks: plug-in, cache,
// then the MAC tables' or the exporter's; a reversal shows under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PolicyDecisionFixture.h"

namespace {

using namespace decisiontest;

#ifdef VELOMAR_TSAN_BUILD
constexpr int kFramesPerWorker = 400;
#else
constexpr int kFramesPerWorker = 1500;
#endif

std::string macOf(int worker, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "02:%02x:00:00:%02x:%02x", worker, (i >> 8) & 0xff, i & 0xff);
  return text;
}

class PolicyDecisionConcurrency : public plugintest::PluginDeviceTest {};

TEST_F(PolicyDecisionConcurrency, WorkersDecideWhileTheModelIsReplaced) {
  write("platform.json", "{}");
  DecisionPlugin plugin;
  const std::shared_ptr<M2OverlayConfig> models[2] = {loadModel(), loadModel()};
  installModel(plugin, models[0]);
  mapPortGroups(plugin);
  {
    qvl::ScopedLock guard(plugin.hipcfgmap_rwlock);
    plugin.dhcp_allowed_pg_pairs = {{2, 3}};
  }

  std::atomic<int> workersLeft{4};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kFramesPerWorker; ++i) {
        const std::string mac = macOf(w, i % 600);
        const int64_t now = clock.monotonicTicks();
        // Both models allow these: a decision other than the one asked is a
        // torn read of a model or a cache entry.
        auto toHq = packet(ip4Frame(2, "10.12.2.10", "10.20.0.5", mac.c_str(), kMacGw));
        const auto r = plugin.packetPolicyCheck(toHq.get(), now);
        if (r.action != TX_HIT && r.action != TX_HIT_ROUTED) ++wrong;

        auto fromHq = packet(ip4Frame(-1, "10.20.0.5", "10.12.3.20", kMacGw, kMacB));
        const auto in = plugin.packetPolicyCheck(fromHq.get(), now);
        if ((in.action != TX_PG && in.action != TX_PG_ROUTED) || in.pg_id != 3) ++wrong;

        auto flood = packet(ip4Frame(2, "10.12.2.10", "255.255.255.255", mac.c_str(), kBroadcast));
        if (plugin.packetPolicyCheck(flood.get(), now).action != TX_FLOOD_LOCAL_AND_REMOTE) ++wrong;

        auto dhcp = packet(dhcpFrame(2, true, static_cast<uint32_t>(w << 16 | i), mac.c_str()));
        plugin.packetPolicyCheck(dhcp.get(), now);
        auto icmp = packet(icmp4Error(2, 11, "10.12.3.20", "10.12.2.10"));
        plugin.packetPolicyCheck(icmp.get(), now);
      }
      --workersLeft;
    });
  }

  // "plugin-mh": new models, cache clears, sweeps and save passes.
  int replaced = 0;
  while (workersLeft.load() > 0) {
    {
      qvl::ScopedLock guard(plugin.hipcfgmap_rwlock);
      plugin.overlay_config = models[++replaced % 2];
    }
    plugin.clearPolicyCache("test");
    plugin.expireMacAddresses(clock.monotonicTicks());
    plugin.policy_cache.expire(clock.monotonicTicks());
    clock.advance(11'000'000);
    plugin.checkSaveConfig();
    std::this_thread::yield();
  }
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(replaced, 0);
  qvl::ScopedLock guard(plugin.mac_tables_lock);
  EXPECT_FALSE(plugin.local_macs.empty());
  EXPECT_LE(plugin.local_macs.size() + plugin.remote_macs.size(), plugin.max_macs * 17 / 16);
}

}  // namespace
