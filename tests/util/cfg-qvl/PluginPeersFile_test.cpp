// The state file "peers" and the peers' global-state keys, written from the
// shared three-site model; and what a new full configuration carries over
// from the model it replaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "PluginDeviceFixture.h"
#include "support/Paths.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using plugintest::json;
using plugintest::kOwnUid;

std::unique_ptr<JsonHash> threeSites() {
  const std::string path = (std::filesystem::path(velomar::test::testsSourceDir()) /
                            "vantor-common/overlay/fixtures/three-sites.json")
                               .string();
  auto channels = json(plugintest::readText(path));
  // Underlay addresses for two remote peers; an HA partner for a third.
  auto set = [&](const char* name, const char* text) { channels->add(name, json(text).release()); };
  set("peer:20:attributes", R"({"name": "hq-gw", "vantor_uid": "QTF@61937#HQ20", "enabled": true,
      "hit": "2001:10::20", "lsi": "1.0.0.20", "underlay_ips": [{"ip": "198.51.100.20"}]})");
  set("peer:40:attributes", R"({"name": "cloud-bypass", "vantor_uid": "QTF@61937#CL40", "enabled": true,
      "hit": "2001:10::40", "lsi": "1.0.0.40", "underlay_ips": [{"ip": "203.0.113.40"}]})");
  set("peer:21:attributes", R"({"name": "hq-relay", "vantor_uid": "QTF@61937#HQ21", "enabled": true,
      "hit": "2001:10::21", "lsi": "1.0.0.21", "ha": {"hit": "2001:10::2a", "lsi": "1.0.0.42", "pubkey": "K"}})");
  // And peer 20's devices in a second overlay, below its first one.
  channels->getObjectValue("vantor:QTF@61937#A1B2C3:policy")
      ->add("cams-to-hq-too", json(R"({"device_groups": [100, 200], "overlay": 5})").release());
  return channels;
}

std::string global(const std::string& key) {
  std::string value;
  return globalstate_fetch(value, key.c_str()) ? value : std::string("<absent>");
}

// The comma-separated items as a set: their order follows the model's set.
std::set<std::string> items(const std::string& joined) {
  std::set<std::string> out;
  std::stringstream in(joined);
  for (std::string item; std::getline(in, item, ',');) out.insert(item);
  return out;
}

// The value of `key=` in the file text; "<absent>" without such a line.
std::string line(const std::string& file, const std::string& key) {
  const size_t at = file.find("\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + key.size() + 2;
  return file.substr(start, file.find('\n', start) - start);
}

class PeersFile : public plugintest::PluginDeviceTest {
 protected:
  void write(std::unique_ptr<JsonHash> channels) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    plugin().updateM2Config(channels.get());
    ASSERT_NE(plugin().overlay_config, nullptr);
  }
  void externalize() {
    qvl::ScopedLock guard(plugin().hipcfgmap_rwlock);
    plugin().externalizePeers();
  }
};

TEST_F(PeersFile, BlocksLinesAndGlobalKeys) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  write(threeSites());
  plugin().overlay_config->lookupPeer(int64_t{21})->flags = 0x01 | 0x08 | 0x10;
  plugin().overlay_config->lookupPeer(int64_t{30})->flags = 0;
  externalize();
  const std::string file = "\n" + state("peers");

  // The local peer: named "local", no user-authentication lines, its
  // overlays numbered in ascending id.
  EXPECT_NE(file.find("\nlocal.name=branch-gw\nlocal.vnuid=" + std::string(kOwnUid) +
                      "\nlocal.hit=2001:10::12\nlocal.lsi=1.0.0.12\nlocal.flags="),
            std::string::npos)
      << file;
  EXPECT_EQ(line(file, "local.uauth.enabled"), "<absent>");
  EXPECT_EQ(line(file, "local.overlay1.id"), "'5'");

  EXPECT_EQ(line(file, "peer20.ul_ip"), "198.51.100.20");
  EXPECT_EQ(line(file, "peer20.uauth.authenticated"), "0");
  EXPECT_EQ(line(file, "peer20.uauth.enabled"), "0");
  // Overlays numbered in ascending id, each with its own items.
  EXPECT_EQ(line(file, "peer20.overlay1.id"), "'5'") << file;
  EXPECT_EQ(line(file, "peer20.overlay2.id"), "'6'");
  EXPECT_EQ(items(line(file, "peer20.overlay2.ol_pols")),
            (std::set<std::string>{"servers:10.20.0.0/24", "db:10.20.5.5/32", ":1.0.0.20/32"}));
  EXPECT_EQ(line(file, "peer20.overlay3.id"), "<absent>");
  EXPECT_EQ(items(line(file, "peer40.overlay1.ol_pols")),
            (std::set<std::string>{"updates:updates.example.com", "saas:203.0.113.0/24"}));

  // The HA partner's identity stands for the peer; no underlay, no line.
  EXPECT_EQ(line(file, "peer21.hit"), "2001:10::2a");
  EXPECT_EQ(line(file, "peer21.lsi"), "1.0.0.42");
  EXPECT_EQ(line(file, "peer21.ul_ip"), "<absent>");
  EXPECT_EQ(line(file, "peer21.flags"), "OP,RC,BG");
  EXPECT_EQ(line(file, "peer30.flags"), "");
  // Each block ends with an empty line; the counts close the file.
  EXPECT_NE(file.find("\n\npeers.count=2\ndevices.count=2\n"), std::string::npos) << file;

  // Only remote peers with an underlay are published, in block order
  // (by UID): CL40 before HQ20.
  EXPECT_EQ(global("peers.1.vnuid"), "QTF@61937#CL40");
  EXPECT_EQ(global("peers.1.ip"), "203.0.113.40");
  EXPECT_EQ(global("peers.1.hit"), "2001:10::40");
  EXPECT_EQ(global("peers.1.lsi"), "1.0.0.40");
  EXPECT_EQ(global("peers.2.vnuid"), "QTF@61937#HQ20");
  EXPECT_EQ(global("peers.3.vnuid"), "<absent>");
  EXPECT_EQ(global("devices.1.peer"), "1");
  EXPECT_EQ(items(global("devices.1.ip")), items(line(file, "peer40.overlay1.ol_pols")));
  EXPECT_EQ(global("devices.2.peer"), "2");
  EXPECT_EQ(global("devices.2.ip"), line(file, "peer20.overlay1.ol_pols"));
  EXPECT_EQ(global("peers.count"), "2");
  EXPECT_EQ(global("devices.count"), "2");

  // Fewer peers later: counts drop, the higher keys of before stay.
  auto fewer = threeSites();
  fewer->erase("peer:40:attributes");
  write(std::move(fewer));
  externalize();
  EXPECT_EQ(global("peers.1.vnuid"), "QTF@61937#HQ20");
  EXPECT_EQ(global("peers.2.vnuid"), "QTF@61937#HQ20") << "left from the earlier write";
  EXPECT_EQ(global("peers.count"), "1");
  EXPECT_EQ(global("devices.count"), "1");
}

// The periodic save writes the file only when something changed.
TEST_F(PeersFile, SavePassWritesOnlyAfterAChange) {
  write(threeSites());
  clock.advance(10'000'001);
  plugin().checkSaveConfig();
  EXPECT_NE(state("peers").find("peer20.name=hq-gw"), std::string::npos);
  ::unlink((dir_.path() + "/state/peers").c_str());
  clock.advance(10'000'001);
  plugin().checkSaveConfig();
  EXPECT_EQ(state("peers"), "") << "nothing changed since";
}

// Addresses resolved for bypass host names survive a new configuration.
TEST_F(PeersFile, BypassNamesAreCarriedOver) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  write(threeSites());
  plugin().overlay_config->addRemoveResolvedIP("updates.example.com", IPAddress(std::string("198.51.100.80")),
                                               true);
  write(threeSites());
  std::set<IPCidr> prefixes;
  EXPECT_TRUE(plugin().overlay_config->getIPsWithPolicy(40, prefixes));
  EXPECT_EQ(prefixes.count(IPCidr(std::string("198.51.100.80/32"))), 1u);
}

}  // namespace
