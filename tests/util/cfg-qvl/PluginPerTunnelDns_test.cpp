// DNS that follows the tunnel: the plug-in reads the agent's DNS keys and
// the established-peer keys of the global state and gives the servers to
// "hip1" (a link in a namespace of the test's own, reached through a fake
// busctl) or reverts it; with user authentication the servers are pinged
// for real inside that namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PluginDeviceFixture.h"
#include "support/Netns.h"
#include "support/Paths.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/os/FakeBusctl.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using busctl_test::Argv;
using busctl_test::call;
using busctl_test::FakeBusctl;
using plugintest::json;

// A server in peer 20's network 10.20.0.0/24 that answers, one that is
// silent, and one of peer 30's lab that no tunnel serves.
constexpr const char* kAnswering = "10.20.0.53";
constexpr const char* kSilent = "10.20.0.54";
constexpr const char* kElsewhere = "192.0.2.53";

std::unique_ptr<JsonHash> threeSitesPluginPerTunnelDns() {
  return json(plugintest::readText((std::filesystem::path(velomar::test::testsSourceDir()) /
                                    "vantor-common/overlay/fixtures/three-sites.json")
                                       .string()));
}

void set(JsonHash& channels, const char* name, const char* text) {
  channels.erase(name);
  channels.add(name, json(text).release());
}

void push(const std::string& key, const std::string& value) {
  GlobalState::getInstance()->push(key, value);
}

void clearKeys() {
  GlobalState::getInstance()->clear_all("dns.");
  GlobalState::getInstance()->clear_all("est_peer_hit.");
}

Argv revert() {
  return call({"RevertLink", "i", "7"});
}

Argv setDns(const std::vector<std::string>& octets) {
  Argv argv{"SetLinkDNS", "ia(iay)", "7", std::to_string(octets.size() / 4)};
  for (size_t i = 0; i < octets.size(); i += 4) {
    argv.insert(argv.end(), {"2", "4"});
    argv.insert(argv.end(), octets.begin() + static_cast<long>(i), octets.begin() + static_cast<long>(i) + 4);
  }
  return call(argv);
}

Argv setDomain(const std::string& domain) {
  return call({"SetLinkDomains", "ia(sb)", "7", "1", domain, "false"});
}

class PerTunnelDns : public plugintest::PluginDeviceTest {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    clearKeys();
    // "hip1" with index 7 and the lab's answering server on the namespace's
    // loopback; the silent one is on hip1's subnet, where nobody owns it.
    ns_ = std::make_unique<velomar::test::TestNetns>("tundns");
    ns_->ip({"link", "add", "hip1", "index", "7", "type", "veth", "peer", "name", "hip1p"});
    ns_->ip({"link", "set", "lo", "up"});
    ns_->ip({"link", "set", "hip1", "up"});
    ns_->ip({"link", "set", "hip1p", "up"});
    ns_->ip({"addr", "add", std::string(kAnswering) + "/32", "dev", "lo"});
    ns_->ip({"addr", "add", "10.20.0.1/24", "dev", "hip1"});
    in_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "test");
  }
  void TearDown() override {
    in_.reset();
    ns_.reset();
    clearKeys();
  }

  void load(const std::unique_ptr<JsonHash>& channels) {
    plugin().updateM2Config(channels.get());
    ASSERT_NE(model(), nullptr);
  }
  std::shared_ptr<M2OverlayConfig> model() {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    return plugin().overlay_config;
  }
  // The local peer with user authentication on.
  void withUserAuth(JsonHash& channels) {
    set(channels, "peer:12:attributes",
        R"({"name": "branch-gw", "vantor_uid": "QTF@61937#A1B2C3", "enabled": true,
            "hit": "2001:10::12", "lsi": "1.0.0.12", "user_auth": {"enabled": true}})");
  }
  static void servers(const std::vector<std::string>& list, const char* kind = "server") {
    const std::string prefix = std::string("dns.data.") + kind + ".";
    for (size_t i = 0; i < list.size(); ++i) push(prefix + std::to_string(i), list[i]);
    push(prefix + "count", std::to_string(list.size()));
  }
  static void followTunnel(const std::vector<std::string>& list,
                           const std::string& domain = "corp.example.com") {
    push("dns.dns_follows_tunnel", "true");
    push("dns.data.domain", domain);
    servers(list);
  }

  // The check, with the manual clock moving while the pings wait.
  void check() {
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        clock.advance(50'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    plugin().checkApplyPerTunnelDNS(false);
    done = true;
    mover.join();
  }

  int logged(const std::string& text) { return plugintest::countLogged(capture.lines, text); }
  // The "ping_dns ping" lines, in order.
  std::vector<std::string> pings() {
    std::vector<std::string> out;
    for (const CapturedLine& l : capture.lines)
      if (l.content.rfind("ping_dns ping", 0) == 0) out.push_back(l.content);
    return out;
  }

  std::unique_ptr<velomar::test::TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> in_;
};

TEST_F(PerTunnelDns, WithoutTheFlagNothingHappens) {
  FakeBusctl busctl;
  load(threeSitesPluginPerTunnelDns());
  servers({kAnswering});
  push("est_peer_hit.2001:10::20", "1");
  check();
  EXPECT_TRUE(busctl.calls().empty());
  EXPECT_EQ(logged("checking dns to see if tunnel up & authed"), 0);
  EXPECT_EQ(logged("Dns Follows tunnel"), 0);
}

struct ServerCase {
  const char* what;
  std::function<void()> keys;
  std::vector<Argv> calls;
  const char* outcome;  // null: no UP/DOWN line
};

// Which servers count, and the link's settings that follow: no user
// authentication, peer 20's tunnel established.
TEST_F(PerTunnelDns, ServersTheCheckChoosesAndApplies) {
  const ServerCase cases[] = {
      {"one server in peer 20's network",
       [] {
         followTunnel({kElsewhere, kAnswering});
       },
       {revert(), setDns({"192", "0", "2", "53", "10", "20", "0", "53"}), setDomain("corp.example.com")},
       "Dns Follows tunnel UP"},
      {"the agent's servers win over the others",
       [] {
         followTunnel({kElsewhere, "192.0.2.54", "192.0.2.55"});
         servers({"10.20.0.9", kAnswering}, "agent_server");
       },
       {revert(), setDns({"10", "20", "0", "9", "10", "20", "0", "53"}), setDomain("corp.example.com")},
       "Dns Follows tunnel UP"},
      {"an agent count of 0 falls back to the others",
       [] {
         followTunnel({kAnswering});
         servers({}, "agent_server");
       },
       {revert(), setDns({"10", "20", "0", "53"}), setDomain("corp.example.com")},
       "Dns Follows tunnel UP"},
      {"a missing index is skipped",
       [] {
         followTunnel({kAnswering});
         push("dns.data.server.count", "3");
       },
       {revert(), setDns({"10", "20", "0", "53"}), setDomain("corp.example.com")},
       "Dns Follows tunnel UP"},
      {"no domain",
       [] {
         followTunnel({kAnswering});
         GlobalState::getInstance()->clear("dns.data.domain");
       },
       {revert(), setDns({"10", "20", "0", "53"})},
       "Dns Follows tunnel UP"},
      {"no server in a served network",
       [] { followTunnel({kElsewhere}); },
       {revert()},
       "Dns Follows tunnel DOWN"},
      {"both counts 0",
       [] {
         followTunnel({});
         servers({}, "agent_server");
       },
       {revert()},
       nullptr},
      {"both counts absent",
       [] {
         followTunnel({kAnswering});
         GlobalState::getInstance()->clear("dns.data.server.count");
       },
       {revert()},
       nullptr},
      {"a count that is no number",
       [] {
         followTunnel({kAnswering});
         push("dns.data.server.count", "many");
       },
       {revert()},
       nullptr},
  };
  load(threeSitesPluginPerTunnelDns());
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.what);
    clearKeys();
    capture.lines.clear();
    push("est_peer_hit.2001:10::20", "1");
    c.keys();
    FakeBusctl busctl;
    check();
    EXPECT_EQ(busctl.calls(), c.calls);
    for (const char* outcome : {"Dns Follows tunnel UP", "Dns Follows tunnel DOWN"})
      EXPECT_EQ(logged(outcome), c.outcome != nullptr && std::string(c.outcome) == outcome ? 1 : 0)
          << outcome;
    EXPECT_TRUE(pings().empty()) << "no user authentication, no ping";
  }
}

struct TunnelCase {
  const char* what;
  std::function<void(JsonHash&)> model;
  std::vector<std::string> established;  // HITs with the key set
  bool up;
};

// Which peers' tunnels carry a server: no user authentication, the one
// server 10.20.0.53.
TEST_F(PerTunnelDns, ATunnelCarriesTheServerOnlyWhenItsPeerIsEstablished) {
  const auto wholeInternetForLab = [](JsonHash& channels) {
    // Peer 30 serves 0.0.0.0/0 under an allowing policy.
    set(channels, "device_group:400:attributes",
        R"({"41": {"peer_id": 30, "ip": "0.0.0.0/0", "name": "all"}})");
    channels.getObjectValue("vantor:QTF@61937#A1B2C3:policy")->erase("no-lab");
    channels.getObjectValue("vantor:QTF@61937#A1B2C3:policy")
        ->add("lab", json(R"({"device_groups": [100, 400], "overlay": 5})").release());
  };
  // Peer 20 with an HA partner whose identity stands for it.
  const auto haPartnerFor20 = [](JsonHash& channels) {
    set(channels, "peer:20:attributes",
        R"({"name": "hq-gw", "vantor_uid": "QTF@61937#HQ20", "enabled": true, "hit": "2001:10::20",
            "lsi": "1.0.0.20", "ha": {"hit": "2001:10::2b", "lsi": "1.0.0.43", "pubkey": "K"}})");
  };
  const TunnelCase cases[] = {
      {"peer 20 established", [](JsonHash&) {}, {"2001:10::20"}, true},
      {"no key", [](JsonHash&) {}, {}, false},
      {"another peer's key", [](JsonHash&) {}, {"2001:10::30", "2001:10::40"}, false},
      {"an HA partner's identity stands for the peer", haPartnerFor20, {"2001:10::2b"}, true},
      {"the peer's own HIT while an HA partner stands for it", haPartnerFor20, {"2001:10::20"}, false},
      {"a network holding 0.0.0.0 tells nothing", wholeInternetForLab, {"2001:10::30"}, false},
      {"a peer without a uid is never scanned",
       [](JsonHash& channels) {
         set(channels, "peer:20:attributes",
             R"({"name": "hq-gw", "vantor_uid": "", "enabled": true, "hit": "2001:10::20", "lsi": "1.0.0.20"})");
       },
       {"2001:10::20"},
       false},
  };
  for (const TunnelCase& c : cases) {
    SCOPED_TRACE(c.what);
    clearKeys();
    capture.lines.clear();
    std::unique_ptr<JsonHash> channels = threeSitesPluginPerTunnelDns();
    c.model(*channels);
    load(channels);
    if (std::string(c.what).starts_with("a network holding")) {
      std::set<IPCidr> lab;
      ASSERT_TRUE(model()->getIPsWithPolicy(30, lab));
      ASSERT_EQ(lab.count(IPCidr(std::string("0.0.0.0/0"))), 1u);
    }
    if (std::string(c.what).starts_with("a peer without a uid")) {
      const std::shared_ptr<M2Peer> peer = model()->lookupPeer(int64_t{20});
      ASSERT_NE(peer, nullptr);
      ASSERT_TRUE(peer->uid.empty());
    }
    for (const std::string& hit : c.established) push("est_peer_hit." + hit, "1");
    followTunnel({kAnswering});
    FakeBusctl busctl;
    check();
    const std::vector<Argv> up{revert(), setDns({"10", "20", "0", "53"}), setDomain("corp.example.com")};
    EXPECT_EQ(busctl.calls(), c.up ? up : std::vector<Argv>{revert()});
    EXPECT_EQ(logged(c.up ? "Dns Follows tunnel UP" : "Dns Follows tunnel DOWN"), 1);
  }
}

struct PingCase {
  const char* what;
  std::vector<std::string> servers;
  std::vector<std::string> pinged;  // each "<address> <result>"
  bool up;
};

// With user authentication on, an established tunnel is not enough: a
// server must answer a real ping inside the namespace.
TEST_F(PerTunnelDns, WithUserAuthenticationAServerMustAnswer) {
  const PingCase cases[] = {
      {"answering", {kAnswering}, {"10.20.0.53 0"}, true},
      {"silent", {kSilent}, {"10.20.0.54 1"}, false},
      {"a silent one, then an answering one", {kSilent, kAnswering}, {"10.20.0.54 1", "10.20.0.53 0"}, true},
      {"the first answer ends the pings", {kAnswering, kSilent}, {"10.20.0.53 0"}, true},
      {"a server outside every served network is not pinged", {kElsewhere}, {}, false},
  };
  std::unique_ptr<JsonHash> channels = threeSitesPluginPerTunnelDns();
  withUserAuth(*channels);
  load(channels);
  ASSERT_TRUE(model()->localPeer->isUAuthEnabled());
  for (const PingCase& c : cases) {
    SCOPED_TRACE(c.what);
    clearKeys();
    capture.lines.clear();
    push("est_peer_hit.2001:10::20", "1");
    followTunnel(c.servers);
    FakeBusctl busctl;
    check();
    std::vector<std::string> pinged;
    for (const std::string& line : pings()) {
      const size_t ip = line.find("ip=");
      const size_t result = line.find("result=");
      ASSERT_NE(ip, std::string::npos) << line;
      ASSERT_NE(result, std::string::npos) << line;
      pinged.push_back(line.substr(ip + 3, line.find_first_of(" ,", ip) - ip - 3) + " " +
                       line.substr(result + 7, line.find_first_of(" ,", result) - result - 7));
    }
    EXPECT_EQ(pinged, c.pinged);
    if (c.up) {
      EXPECT_EQ(busctl.calls().size(), 3u);
      EXPECT_EQ(logged("Dns Follows tunnel UP"), 1);
      EXPECT_EQ(logged("dns - found auth token for peer"), 1);
    } else {
      EXPECT_EQ(busctl.calls(), std::vector<Argv>{revert()});
      EXPECT_EQ(logged("Dns Follows tunnel DOWN"), 1);
    }
  }
}

// Server texts come from the manager: one that is no address never
// matches, is never pinged and never reaches a shell.
TEST_F(PerTunnelDns, AServerTextThatIsNoAddressIsNeverRun) {
  velomar::test::TempDir dir("tundns");
  const std::string marker = dir.path() + "/ran";
  std::unique_ptr<JsonHash> channels = threeSitesPluginPerTunnelDns();
  withUserAuth(*channels);
  load(channels);
  push("est_peer_hit.2001:10::20", "1");
  followTunnel({std::string(kAnswering) + "; touch " + marker, "$(touch " + marker + ")",
                "`touch " + marker + "`", std::string(kAnswering) + " && touch " + marker});
  FakeBusctl busctl;
  check();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(pings().empty());
  EXPECT_EQ(busctl.calls(), std::vector<Argv>{revert()});
  EXPECT_EQ(logged("Dns Follows tunnel DOWN"), 1);
}

// The pings run after the plug-in lock is released: another thread takes
// it while a silent server is being pinged.
TEST_F(PerTunnelDns, ThePingDoesNotHoldThePluginLock) {
  std::unique_ptr<JsonHash> channels = threeSitesPluginPerTunnelDns();
  withUserAuth(*channels);
  load(channels);
  push("est_peer_hit.2001:10::20", "1");
  followTunnel({kSilent});
  FakeBusctl busctl;
  const int64_t waitsBefore = clock.waits();
  std::atomic<bool> done{false};
  std::thread checker([&] {
    // The pinging thread must be in the namespace as well.
    LXNS::ScopedNamespace in(ns_->name(), "test");
    plugin().checkApplyPerTunnelDNS(false);
    done = true;
  });
  // Once the ping waits on the clock the lock must be free; the clock is
  // held still until then. The real-time bound only gives up on a checker
  // that never reaches the ping.
  bool tookLock = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && !tookLock && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (clock.waits() == waitsBefore) continue;
    std::unique_lock lock(plugin().hipcfgmap_rwlock, std::try_to_lock);
    tookLock = lock.owns_lock();
  }
  while (!done) {
    clock.advance(50'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  checker.join();
  EXPECT_TRUE(tookLock);
  EXPECT_EQ(pings().size(), 1u);
}

}  // namespace
