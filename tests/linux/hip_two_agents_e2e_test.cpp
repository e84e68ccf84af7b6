// Two real executables on a veth underlay with one test manager
// (TwoDevices.h): their port groups, hosts behind them, the manager's
// reach, the shell, events and the bypass gateway monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Background.h"
#include "DnsTestServer.h"
#include "ManagedHost.h"
#include "ManagerEvents.h"
#include "Netns.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "PtyProcess.h"
#include "Root.h"
#include "ShellHarness.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "TwoDevices.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/features/BypassFeature.h"
#include "map2/features/BypassProbes.h"
#include "map2/monitor/HipTunnelMonitor.h"
#include "map2/monitor/Monitor.h"
#include "proto/M2ProtoMessage.h"
#include "proto/m2_message_pb.pb.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmcol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velomar::test::BackgroundProcess;
using velomar::test::eventBatches;
using velomar::test::has;
using velomar::test::lineWith;
using velomar::test::readFile;
using velomar::test::ReceivedEvent;
using velomar::test::RunResult;
using velomar::test::TestNetns;
using velomar::test::waitFor;
using velomar::testmgr::Credential;
using velomar::testmgr::Json;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::Record;
using velomar::testmgr::TestManager;
using namespace velomar::test::e2e;

// The "lm" file's description of the link selected for IPv4: the value of
// the line named by "selected[4]=".
std::string selectedLink(const std::string& lm) {
  const std::string key = "selected[4]=";
  const size_t at = lm.find(key);
  if (at == std::string::npos) return "";
  const std::string label = lm.substr(at + key.size(), lm.find('\n', at) - at - key.size());
  const size_t line = lm.find("\n" + label + "=");
  if (line == std::string::npos) return "";
  const size_t from = line + label.size() + 2;
  std::string value = lm.substr(from, lm.find('\n', from) - from);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// The HIP tunnel monitor, registered in this process under a test type and
// watching one peer, fed with a device's "hip_assoc_events" rows as its
// "tmstat_query" method answers them.
class TunnelEvents {
 public:
  TunnelEvents(const Device& device, long peerId, const std::string& peerHit) {
    std::unique_ptr<JsonNode> peer(JsonUtil::parse(R"({"hit":")" + peerHit + "\"}"));
    M2Client::getInstance()->getCache()->update(M2Utils::makePeerAttributesChannel(std::to_string(peerId)),
                                                *peer->asObject(), "e2e", false);
    HipTunnelRunConfiguration::setRowSource([&device](std::vector<hip_assoc_event>& rows) {
      return readRows(device.ask("tmstat_query", R"({"table":"hip_assoc_events"})"), rows);
    });
    Monitor::registerType(
        "e2e_hip_tunnels",
        [](Monitor* const& m) -> RunConfiguration* { return new HipTunnelRunConfiguration(m); },
        [](const std::string& id, const JsonNode* def) -> Monitor* { return new HipTunnelMonitor(id, def); });
    std::unique_ptr<JsonNode> def(JsonUtil::parse(
        R"({"ident":"e2e_hip_tunnels","params":{"hipservice_ids":[)" + std::to_string(peerId) + "]}}"));
    monitor_.reset(Monitor::monitorFactory("e2e_hip_tunnels")("tunnels", def.get()));
  }
  ~TunnelEvents() { HipTunnelRunConfiguration::setRowSource({}); }

  // One run: the "monitored_event" it would publish, "" when none.
  std::string run() {
    std::unique_ptr<RunConfiguration> config(monitor_->getRunConfiguration());
    config->exec();
    config->update(monitor_.get());
    return config->needPublish() && config->getEvent() != nullptr ? config->getEvent()->toString() : "";
  }

 private:
  static bool readRows(const std::string& answer, std::vector<hip_assoc_event>& rows) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(answer));
    const JsonHash* result = node ? node->asObject() : nullptr;
    const JsonArray* cols = result != nullptr ? result->getArrayValue("cols") : nullptr;
    const JsonArray* lines = result != nullptr ? result->getArrayValue("rows") : nullptr;
    if (cols == nullptr || lines == nullptr) return false;
    for (const JsonNode* line : *lines) {
      hip_assoc_event e{};
      for (unsigned i = 0; i < cols->size() && line->asArray() != nullptr; i++) {
        const std::string name = (*cols)[i]->getStringValue("name");
        for (const tmcol* col = hip_assoc_event_cols; col->name != nullptr; col++)
          if (name == col->name && (*line->asArray())[i] != nullptr)
            tmcol_value(col, reinterpret_cast<char*>(&e) + col->offset,
                        (*line->asArray())[i]->getValue().c_str());
      }
      rows.push_back(e);
    }
    return true;
  }

  std::unique_ptr<Monitor> monitor_;
};

TEST(HipAgentEndToEnd, TwoDevicesOnAVethUnderlayBuildTheirPortGroupsAndSelectTheirUnderlay) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    Device& b = site.b;
    TestManager& mgr = site.mgr;
    site.start();

    for (Device* d : {&a, &b}) {
      SCOPED_TRACE(d->address);
      int conn = 0;
      ASSERT_TRUE(sessionWithAllChannels(mgr, *d, conn)) << d->out();

      // The port group of the "device" link, as the agent answers it on its
      // local socket, exists in the device's namespaces.
      std::optional<PortGroupNames> group;
      std::string answer;
      ASSERT_NO_FATAL_FAILURE(waitForPortGroup(*d, group, answer));
      EXPECT_FALSE(group->ns.empty()) << answer;
      EXPECT_FALSE(group->tap.empty()) << answer;
      const RunResult links = d->inside({"ip", "-n", group->ns, "-o", "link", "show"});
      EXPECT_TRUE(has(links.out, group->tap + ":")) << answer << "\n" << links.out << links.err;
      if (!group->bridge.empty()) EXPECT_TRUE(has(links.out, group->bridge + ":")) << links.out;

      // The underlay: the veth's link is selected, and its address published.
      EXPECT_TRUE(waitFor([&] { return selectedLink(d->lm()) == "ul0/" + d->address + "/24"; }, kLong))
          << d->lm();
      EXPECT_TRUE(waitFor(
          [&] {
            return receivedOn(mgr, conn, "publish", {"\"underlay_ips\"", "\"ip\":\"" + d->address + "\""});
          },
          kLong))
          << d->out();
      // The daemon side asked for the port groups and attached to the
      // answer's TAP device and bridge.
      EXPECT_TRUE(waitFor([&] { return has(d->out(), "waiting for 1 overlay namespaces"); }, kLong))
          << d->out();
      EXPECT_TRUE(waitFor(
          [&] { return lineWith(d->out(), "io_channel TAP attached", "ifname=" + group->tap); }, kLong))
          << d->out();
      EXPECT_TRUE(lineWith(d->out(), "io_channel TAP attached", "bridge=" + group->bridge)) << d->out();
      // The selection is handed to the daemon side, where the configuration
      // plug-in's handler takes it.
      const std::string selection = R"("iface":"ul0","ip":")" + d->address + "\"";
      EXPECT_TRUE(
          waitFor([&] { return lineWith(d->out(), "select_underlay to the daemon", selection); }, kLong))
          << d->out();
      EXPECT_TRUE(lineWith(d->out(), "select_underlay to the daemon", "taken=true")) << d->out();
    }

    for (Device* d : {&a, &b}) expectCleanEnd(mgr, *d);
  });
}

// Device a reaches the manager by a host name: given in "mapconfig.static",
// or (without that file) found by SRV discovery in the resolver file's
// search domain. The agent asks its DNS cache, which resolves the name
// through the selected underlay link's server (the one the host's resolver
// file names), and connects.
void reachManagerByName(Site& site, bool discovered) {
  Device& a = site.a;
  const std::string name = "mgr.corp.test";
  {
    std::ofstream conf("/run/e2e-resolv.conf");
    conf << "search corp.test\nnameserver " << kHubAddress << "\n";
  }
  ASSERT_EQ(::mount("/run/e2e-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  velomar::test::DnsTestServer dns(site.hub.name(), kHubAddress);
  dns.setRule(name, 1,
              {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsA(kHubAddress, 300)}});
  const std::string staticFile = a.profile() + "mapconfig.static";
  std::string config = readFile(staticFile);
  const size_t at = config.find(kHubAddress);
  ASSERT_NE(at, std::string::npos) << config;
  if (discovered) {
    const int port = std::stoi(config.substr(at + kHubAddress.size() + 1));
    dns.setRule("_ifmap._tcp.corp.test", 33,
                {velomar::test::DnsTestServer::Reply::Answers,
                 {velomar::test::dnsSRV(10, 5, static_cast<uint16_t>(port), name, 300)}});
    fs::remove(staticFile);
  } else {
    velomar::test::writeTextFile(staticFile, config.replace(at, kHubAddress.size(), name));
  }

  a.writePlatform();
  a.start();
  ASSERT_TRUE(waitFor([&] { return connectionOf(site.mgr, a.managed.uid) != 0; }, kLong)) << a.out();
  EXPECT_GE(dns.queries(name, 1), 1);
  if (discovered) EXPECT_GE(dns.queries("_ifmap._tcp.corp.test", 33), 1);
  EXPECT_TRUE(lineWith(a.out(), "M2 connect: resolved host", kHubAddress)) << a.out();
  // The session goes on as with an address.
  EXPECT_TRUE(waitFor(
      [&] { return newestSubscribedAll(site.mgr, a.managed.uid, velomar::test::allChannels(a.managed)); },
      kLong))
      << a.out();
  expectCleanEnd(site.mgr, a);
}

TEST(HipAgentEndToEnd, ReachesTheManagerByAHostNameResolvedThroughItsDnsCache) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) { reachManagerByName(site, false); });
}

TEST(HipAgentEndToEnd, ReachesTheManagerByTheHostNameOfItsSrvRecord) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) { reachManagerByName(site, true); });
}

TEST(HipAgentEndToEnd, HostsBehindTwoDevicesFollowPolicyTunnelCommandsAndPeerRemoval) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    TestManager& mgr = site.mgr;
    const std::map<Device*, std::string> hostAddress = site.configureOverlay();
    // Each step is noted at once, so that a run cut short shows where it was.
    const auto began = std::chrono::steady_clock::now();
    const auto progress = [&](const char* step) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      std::fprintf(stderr, "two devices: %s at %.1f s\n", step, static_cast<double>(ms.count()) / 1000);
    };
    progress("start");
    site.start();

    std::map<Device*, PortGroupNames> groups;
    ASSERT_NO_FATAL_FAILURE(attachedPortGroups(site, groups));
    Host hostA("hosta", site.a, groups[&site.a], hostAddress.at(&site.a));
    Host hostB("hostb", site.b, groups[&site.b], hostAddress.at(&site.b));
    const auto pingsB = [&] { return hostA.pings(hostAddress.at(&site.b)); };
    const auto both = [&] { return "A:\n" + site.a.out() + "\nB:\n" + site.b.out(); };

    // Nothing below can pass without the first exchange.
    progress("first ping");
    ASSERT_TRUE(waitFor(pingsB, kLong)) << both();
    EXPECT_TRUE(hostB.pings(hostAddress.at(&site.a)));

    // A short TCP stream through the tunnel, where iperf3 is installed.
    if (velomar::test::run({"sh", "-c", "command -v iperf3"}).exitCode == 0) {
      progress("iperf3");
      BackgroundProcess server(
          {"ip", "netns", "exec", hostB.ns().name(), "iperf3", "-s", "-1", "-B", hostAddress.at(&site.b)},
          site.dir.path() + "/iperf-server.out", site.dir.path() + "/iperf-server.err");
      RunResult client;
      EXPECT_TRUE(waitFor(
          [&] {
            // Until the server listens, iperf3 reports the refusal in its JSON.
            client = hostA.ns().exec(
                {"iperf3", "-c", hostAddress.at(&site.b), "-t", "2", "-J", "--connect-timeout", "3000"},
                {.timeout = 15s});
            return client.exitCode == 0 && !has(client.out, "\"error\"");
          },
          kStep))
          << client.out << client.err;
      EXPECT_TRUE(has(client.out, "\"bits_per_second\"")) << client.out;
    }
    EXPECT_EQ(site.a.hasTunnels(), true);

    // Without the policy (its member deleted, as a manager deletes one) the
    // same hosts no longer reach each other; with it back they do again.
    progress("policy withdrawn");
    mgr.pushUpdate(site.a.managed.own("policy"), {{"p1", {{"unset", true}}}});
    EXPECT_TRUE(waitFor([&] { return !pingsB(); }, kStep)) << site.a.out();
    EXPECT_FALSE(pingsB());
    progress("policy restored");
    mgr.pushUpdate(site.a.managed.own("policy"),
                   {{"p1", {{"device_groups", Json::array({1, 2})}, {"overlay", 1}}}});
    ASSERT_TRUE(waitFor(pingsB, kStep)) << site.a.out();

    // The local "tunnel" method: "close" takes the tunnel down, "open" sets
    // it up; the tunnel monitor reports each from a's association events,
    // events from before its first run left out.
    progress("tunnel close and open");
    const std::string hitB = site.deviceB.hitText();
    const std::string hits = R"("peer_hits":[")" + hitB + R"("])";
    TunnelEvents tunnels(site.a, 18, hitB);
    EXPECT_EQ(tunnels.run(), "");
    EXPECT_TRUE(has(site.a.ask("tunnel", R"({"command":"close",)" + hits + "}"), "close_tunnels"));
    EXPECT_TRUE(waitFor([&] { return site.a.hasTunnels() == false; }, kStep)) << site.a.out();
    std::string down;
    EXPECT_TRUE(waitFor([&] { return has(down += tunnels.run(), R"("status":"tunnel_down")"); }, kStep))
        << down;
    EXPECT_TRUE(has(down, R"("peer_id":"18")")) << down;
    EXPECT_FALSE(has(down, "tunnel_up")) << down;
    EXPECT_TRUE(has(site.a.ask("tunnel", R"({"command":"open",)" + hits + "}"), "open_tunnels"));
    EXPECT_TRUE(waitFor([&] { return site.a.hasTunnels() == true; }, kStep)) << site.a.out();
    ASSERT_TRUE(waitFor(pingsB, kStep)) << site.a.out();
    std::string up;
    EXPECT_TRUE(waitFor([&] { return has(up += tunnels.run(), R"("status":"tunnel_up")"); }, kStep)) << up;
    EXPECT_TRUE(has(up, R"("peer_id":"18")")) << up;

    // The manager removes peer B: no group names it any more, so A's
    // configuration loses that peer and its association closes.
    progress("peer removed");
    const std::string uidB = site.b.managed.uid;
    EXPECT_EQ(site.a.peersFound(uidB), 1);
    mgr.pushUpdate(ManagedDevice::group(2), {{"m2", {{"unset", true}}}});
    EXPECT_TRUE(waitFor([&] { return site.a.peersFound(uidB) == 0; }, kStep)) << site.a.out();
    EXPECT_TRUE(waitFor([&] { return site.a.hasTunnels() == false; }, kStep)) << site.a.out();
    EXPECT_TRUE(waitFor([&] { return !pingsB(); }, kStep));
    EXPECT_FALSE(pingsB());

    // With the peer back, a stopping A closes its association: B answers
    // the CLOSE A sent on its way out.
    progress("peer restored");
    mgr.pushUpdate(ManagedDevice::group(2),
                   {{"m2", {{"peer_id", 18}, {"ip", hostAddress.at(&site.b) + "/32"}}}});
    ASSERT_TRUE(waitFor(pingsB, kLong)) << both();
    const auto closesAnswered = [&] { return linesWith(site.b.out(), "Close completed (sent ack)"); };
    const std::string answeredBefore = closesAnswered();

    // SIGTERM ends both cleanly, each closing its manager session.
    progress("SIGTERM");
    expectCleanEnd(mgr, site.a);
    EXPECT_TRUE(waitFor([&] { return closesAnswered().size() > answeredBefore.size(); }, 5s)) << both();
    expectCleanEnd(mgr, site.b);
  });
}

void cacheChannel(const std::string& channel, const std::string& json) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
  M2Client::getInstance()->getCache()->update(channel, *node->asObject(), "e2e", false);
}

// The bypass gateway monitor, run in this process as device A's agent runs
// it, against A's daemon: A's region offers B and a gateway that ranks
// first for A but does not exist. The daemon's "tunnel" probes find only B
// answering, and the monitor fails over to B. (The agent's own edition
// does not run the Bypass feature, so the monitor is run from here.)
TEST(HipAgentEndToEnd, TheBypassGatewayMonitorProbesThroughTheDaemonAndFailsOverToTheAnsweringGateway) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    TestManager& mgr = site.mgr;
    Device& a = site.a;
    site.configureOverlay();
    site.start();
    for (Device* d : {&site.a, &site.b}) {
      int conn = 0;
      ASSERT_TRUE(sessionWithAllChannels(mgr, *d, conn)) << d->out();
    }
    ASSERT_TRUE(waitFor([&] { return a.peersFound(site.b.managed.uid) == 1; }, kLong)) << a.out();

    const std::string hitA = IPAddress(site.deviceA.hitText()).toString();
    const std::string hitB = IPAddress(site.deviceB.hitText()).toString();
    // B's key comes from a certificate made for this run: among n
    // candidates none ranks before it only when B's key is the least of
    // n + 1 random keys, so n is large; the first is usually found at once.
    const std::string keyB = rankKey(hitB, hitA);
    std::string silent;
    for (unsigned i = 1; i < (1u << 24) && silent.empty(); ++i) {
      char candidate[40];
      std::snprintf(candidate, sizeof candidate, "2001:db8::%x:%x", i >> 16, i & 0xffff);
      if (rankKey(candidate, hitA) < keyB) silent = IPAddress(candidate).toString();
    }
    ASSERT_FALSE(silent.empty());
    M2::M2Cache& cache = *M2Client::getInstance()->getCache();
    cache.setLocalPeerID(17);
    cacheChannel(M2Utils::makeVantorChannel("attributes"),
                 R"({"peer_id":17,"bypass_mode":"bypass_region","regions":[7]})");
    cacheChannel("system::attributes", R"({"regions":[{"id":7,"bypass_gateway_ids":[18,19]}]})");
    cacheChannel("peer:17:attributes", R"({"hit":")" + hitA + "\"}");
    cacheChannel("peer:18:attributes", R"({"hit":")" + hitB + R"(","enabled":true})");
    cacheChannel("peer:19:attributes", R"({"hit":")" + silent + R"(","enabled":true})");
    BypassFeaturePluggableImpl feature;
    feature.configure(false);
    ASSERT_EQ(feature.getRankedGateways(), (std::vector<int64_t>{19, 18}));
    ASSERT_EQ(feature.getActiveGateway(), 19);

    // The monitor's client finds the daemon's socket in the current profile.
    fs::create_symlink(a.profile() + "velomar.sock", kProfile + "velomar.sock");
    std::unique_ptr<JsonNode> def(JsonUtil::parse(R"({"ident":"bypass","internal":true})"));
    Monitor monitor("bypass-probes", def.get());
    // A run probes the silent one alone first (the active one, ranked
    // first), then both; B's answer may need a run or two while the base
    // exchange starts up.
    EXPECT_TRUE(waitFor(
        [&] {
          BypassGatewayRunConfiguration(&monitor, &feature).exec();
          return feature.getActiveGateway() == 18;
        },
        kLong))
        << a.out();
    EXPECT_TRUE(has(a.out(), "Received probe response from")) << a.out();
    const auto list = feature.getProbes();
    EXPECT_EQ((*list)[0].status.load(), bypass::gw_status::Failed);
    EXPECT_EQ((*list)[1].status.load(), bypass::gw_status::Up);
    for (Device* d : {&site.a, &site.b}) expectCleanEnd(mgr, *d);
  });
}

std::string describe(const std::vector<ReceivedEvent>& events) {
  std::string text;
  for (const ReceivedEvent& e : events)
    text += std::to_string(e.conn) + " " + e.subtype + " " + std::to_string(e.time) + "\n";
  return text;
}
// Whether the ring file at `path` holds records: its head and tail differ.
bool ringHoldsRecords(const std::string& path) {
  const std::string file = readFile(path);
  if (file.size() < 24) return false;
  uint64_t head = 0, tail = 0;
  std::memcpy(&head, file.data() + 8, 8);
  std::memcpy(&tail, file.data() + 16, 8);
  return head != tail;
}

// Device A raises events while its tunnel to B comes up; they leave in
// velomar_events batches. The manager then refuses sessions and A is
// restarted as after a reboot: what A raised meanwhile is kept across the
// stop in its configuration folder and reaches the manager, in the order it
// was raised, at the first session after the outage.
TEST(HipAgentEndToEnd, EventsKeptInTheRingFileAcrossAManagerOutageAndARestartArriveInOrder) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    TestManager& mgr = site.mgr;
    Device& a = site.a;
    velomar::testmgr::SessionPolicy open;
    open.capabilities = Json{{"public_keys", true}, {"yrd_publish", {{"m2pb", {{"velomar_events", true}}}}}};
    mgr.setSessionPolicy(open);
    site.configureOverlay();
    site.start();
    const std::string ring = a.profile() + "state/m2pb_queue";

    // The tunnel comes up.
    ASSERT_TRUE(waitFor(
        [&] { return newestSubscribedAll(mgr, a.managed.uid, velomar::test::allChannels(a.managed)); },
        kLong))
        << a.out();
    const std::string hits = R"("peer_hits":[")" + site.deviceB.hitText() + R"("])";
    // Asked again every few hundred checks until the peer is known to the
    // daemon: an "open" before that finds no peer to open.
    int checks = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          if (checks++ % 300 == 0) a.ask("tunnel", R"({"command":"open",)" + hits + "}");
          return a.hasTunnels() == true;
        },
        kLong))
        << a.out();
    EXPECT_TRUE(waitFor([&] { return fs::exists(ring); }, kStep)) << a.out();

    // The outage: new sessions are refused, and A's session ends.
    velomar::testmgr::SessionPolicy refused = open;
    refused.mode = velomar::testmgr::SessionPolicy::Refuse;
    refused.refuseCode = "server_busy";
    mgr.setSessionPolicy(refused);
    const int64_t outage = current_time_usec1970();
    a.ask("map_control", R"({"command":"reconnect"})");
    const auto heldEvent = [&](const std::string& subtype) {
      return lineWith(a.out(), "Map2ProtoBufFeatureCommon::handleVelomarEvent",
                      "\"subtype\":\"" + subtype + "\"");
    };
    ASSERT_TRUE(waitFor([&] { return heldEvent("disconnected"); }, kStep)) << a.out();
    ASSERT_TRUE(waitFor([&] { return ringHoldsRecords(ring); }, kStep));

    // A restarts while the manager still refuses; the new run takes up the
    // ring file as it was left.
    const int64_t restart = current_time_usec1970();
    const RunResult stopped = a.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    const std::string firstRun = a.out();
    // The stop keeps what is undelivered beside the configuration, and the
    // state folder is emptied as a reboot empties memory.
    const std::string kept = a.profile() + "m2pb_queue";
    EXPECT_TRUE(ringHoldsRecords(kept)) << firstRun;
    fs::remove(ring);
    const std::vector<int> before = connectionsOf(mgr, a.managed.uid);
    a.start();
    ASSERT_TRUE(waitFor([&] { return heldEvent("disconnected"); }, kLong)) << a.out();
    EXPECT_TRUE(ringHoldsRecords(ring));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(has(a.out(), "Invalid MMappedCircularBuffer found")) << a.out();

    // The manager is back: A's first session after the restart brings the events.
    mgr.setSessionPolicy(open);
    std::vector<int> conns;
    const auto afterRestart = [&] {
      conns = connectionsOf(mgr, a.managed.uid);
      for (const ReceivedEvent& e : eventBatches(mgr, conns))
        if (e.subtype == "disconnected" && std::find(before.begin(), before.end(), e.conn) == before.end())
          return true;
      return false;
    };
    ASSERT_TRUE(waitFor(afterRestart, kLong)) << describe(eventBatches(mgr, conns)) << a.out();
    const std::vector<ReceivedEvent> events = eventBatches(mgr, conns);
    // In the order the agent handed them to the telemetry feature, each once.
    const std::string handed = linesWith(firstRun + a.out(), "Map2ProtoBufFeatureCommon::handleVelomarEvent");
    size_t from = 0;
    for (const ReceivedEvent& e : events) {
      const std::string time = "\"timestamp\":\"" + M2ProtoMessage::timeText(e.time, ' ') + "\"";
      size_t at = from;
      for (; at < handed.size(); at = handed.find('\n', at) + 1) {
        const std::string line = handed.substr(at, handed.find('\n', at) - at);
        if (has(line, "\"subtype\":\"" + e.subtype + "\"") && has(line, time)) break;
      }
      ASSERT_LT(at, handed.size()) << e.subtype << " " << time << " out of order\n"
                                   << describe(events) << handed;
      from = handed.find('\n', at) + 1;
    }
    // From before the outage, and raised by the first run during it.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const ReceivedEvent& e) {
      return e.time < outage && e.subtype != "disconnected";
    })) << describe(events);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const ReceivedEvent& e) {
      return e.subtype == "disconnected" && e.time >= outage && e.time < restart;
    })) << describe(events);
    expectCleanEnd(mgr, a);
    expectCleanEnd(mgr, site.b);
  });
}

// Device a has two underlay links to the hub, both up. The manager stops
// answering over the selected one (its traffic dropped inside a's
// namespace): the link ping monitor fails that link, the link manager
// selects the other one, the manager connection moves there and the
// manager hears of the failover.
TEST(HipAgentEndToEnd, AnUnreachableManagerFailsOverToTheOtherUnderlayLink) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    const std::string second = "10.77.0.3";
    a.addSecondUnderlay(site.hub, "pa2", second);
    a.writeTwoLinkPlatform(second);
    std::ofstream(a.profile() + "vantor.conf", std::ios::app)
        << "lm.lm_ping.ips=" << kHubAddress << "\nlm.lm_ping.timeout=1\nlm.lm_ping.freq_s=5\n";
    a.start();

    // Both links ping the manager; the group's first link carries the session.
    const auto pinged = [&](const std::string& ifname) {
      return has(a.lm(), ".lm_ping-" + ifname + "-5-v4.score[4]=2");
    };
    ASSERT_TRUE(waitFor([&] { return pinged("ul0") && pinged("ul1"); }, kLong)) << a.lm() << a.out();
    ASSERT_TRUE(waitFor([&] { return selectedLink(a.lm()) == "ul0/" + a.address + "/24"; }, kLong)) << a.lm();
    int conn = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          conn = connectionOf(site.mgr, a.managed.uid);
          return conn != 0 && receivedOn(site.mgr, conn, "publish", {"\"underlay_ips\"", a.address});
        },
        kLong))
        << a.out();
    // Start-up may move between the links while their first pings come in.
    const auto failovers = [&] {
      size_t n = 0;
      for (const Record& r : site.mgr.records())
        n += r.fromAgent && r.msg.verb == "publish" && has(r.msg.raw, "\"link_failover\"") &&
             has(r.msg.raw, R"("old_link":"ul0")") && has(r.msg.raw, R"("new_link":"ul1")");
      return n;
    };
    const size_t before = failovers();

    const RunResult drop =
        a.inNetns({"iptables", "-A", "OUTPUT", "-o", "ul0", "-d", kHubAddress, "-j", "DROP"});
    ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
    EXPECT_TRUE(waitFor([&] { return selectedLink(a.lm()) == "ul1/" + second + "/24"; }, kLong))
        << a.lm() << linesWith(a.out(), "lm_ping");
    // The read that saw the switch need not show the score yet (seen under
    // load); the monitor's next run does.
    EXPECT_TRUE(waitFor([&] { return pinged("ul1"); }, kLong)) << a.lm();
    // The session continues from the second link, which the manager is told.
    EXPECT_TRUE(waitFor([&] { return failovers() > before; }, kLong))
        << linesWith(a.out(), "link_failover") << linesWith(a.out(), "session");
    EXPECT_TRUE(waitFor(
        [&] {
          const int now = connectionOf(site.mgr, a.managed.uid);
          return now != conn && receivedOn(site.mgr, now, "publish", {"\"underlay_ips\"", second});
        },
        kLong))
        << linesWith(a.out(), "session");
    expectCleanEnd(site.mgr, a);
  });
}

// What an operator sees of both running devices through the shell itself,
// one-shot and at a terminal: the device's true state, one LSI everywhere,
// the peer table, tunnel commands, tables, the log and the policy dump, and
// errors that say what is wrong, with an exit status scripts can use.
TEST(HipAgentEndToEnd, TheShellShowsEachRunningDeviceAsItIs) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    site.configureOverlay();
    site.start();
    const std::map<Device*, const Credential*> identity{{&site.a, &site.deviceA}, {&site.b, &site.deviceB}};
    for (Device* d : {&site.a, &site.b}) {
      SCOPED_TRACE(d->address);
      Device& other = d == &site.a ? site.b : site.a;
      const std::string hit = identity.at(d)->hitText(), lsi = identity.at(d)->lsiText();
      const std::string otherHit = identity.at(&other)->hitText(), otherLsi = identity.at(&other)->lsiText();
      std::optional<PortGroupNames> group;
      std::string answer;
      ASSERT_NO_FATAL_FAILURE(waitForPortGroup(*d, group, answer));

      // The summary reads the state the daemon writes: connected, with the
      // device's HIT and the LSI it derives from it.
      RunResult r;
      EXPECT_TRUE(waitFor([&] { return has((r = d->velsh({"status"})).out, "Connected"); }, kLong))
          << r.out << r.err;
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(lineWith(r.out, "Dirigon:", "Connected")) << r.out;
      EXPECT_TRUE(lineWith(r.out, "HIT:", hit)) << r.out;
      EXPECT_TRUE(lineWith(r.out, "LSI:", lsi)) << r.out;
      EXPECT_FALSE(has(r.out, "sec") && has(r.out, "(-")) << r.out;
      r = d->velsh({"status", "dirigon"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(lineWith(r.out, "Connection status:", "Connected")) << r.out;
      r = d->velsh({"status", "hip"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "_HIT=" + hit)) << r.out;
      EXPECT_TRUE(has(r.out, "_LSI=" + lsi)) << r.out;

      // One LSI: the peer table and the port group's bridge show the same.
      // The other device, once the manager's peer channel reached this one
      // (the manager is a peer too).
      EXPECT_TRUE(waitFor(
          [&] {
            return has((r = d->velsh({"status", "peers"})).out, otherHit);
          },
          kLong))
          << r.out << r.err;
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(lineWith(r.out, hit, " " + lsi + " ")) << r.out;
      EXPECT_TRUE(lineWith(r.out, otherHit, " " + otherLsi + " ")) << r.out;
      EXPECT_TRUE(lineWith(r.out, "e2e-dev-", otherHit)) << r.out;
      // The HIT and LSI columns start where their headings do, whatever the
      // width of the UIDs before them.
      const std::string heading = linesWith(r.out, "UID ");
      for (const auto& [rowHit, rowLsi] : {std::pair{hit, lsi}, std::pair{otherHit, otherLsi}}) {
        const std::string row = linesWith(r.out, rowHit);
        EXPECT_EQ(row.find(rowHit), heading.find("HIT ")) << r.out;
        EXPECT_EQ(row.find(" " + rowLsi + " ") + 1, heading.find("LSI ")) << r.out;
      }
      const RunResult bridge = d->inside({"ip", "-n", group->ns, "-4", "-o", "addr", "show"});
      if (!group->bridge.empty() && has(bridge.out, " 1."))
        EXPECT_TRUE(has(bridge.out, " " + lsi + "/")) << bridge.out;
      r = d->velsh({"peer", "search", other.managed.uid});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "1 peer found")) << r.out;
    }

    // Tunnel commands from a to b, followed by the tunnel list.
    Device& a = site.a;
    const std::string hitB = site.deviceB.hitText();
    RunResult r = a.velsh({"tunnel", "open", hitB});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "open tunnel with peer " + hitB) && has(r.out, "Done.")) << r.out;
    EXPECT_TRUE(waitFor([&] { return a.hasTunnels() == true; }, kLong)) << a.out();
    r = a.velsh({"tunnel", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "peer_hit") && has(r.out, hitB)) << r.out;
    r = a.velsh({"tunnel", "probe", hitB});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Waiting for probe results...")) << r.out;
    EXPECT_TRUE(lineWith(r.out, hitB, "ESTABLISHED") || lineWith(r.out, hitB, "AVAILABLE")) << r.out;
    r = a.velsh({"tunnel", "close", hitB});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(waitFor([&] { return a.hasTunnels() == false; }, kStep)) << a.out();
    r = a.velsh({"tunnel", "open", "*"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(waitFor([&] { return a.hasTunnels() == true; }, kStep)) << a.out();

    // A table, the log, the policy dump.
    r = a.velsh({"table", "hip_assoc", "--select=peer_hit,state"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, hitB)) << r.out;
    // The daemons here log to standard output: the log's levels and sizes.
    r = a.velsh({"log", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = a.velsh({"policy", "dump"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "PGID")) << r.out;
    // No relay here has been probed: said plainly, not as a missing table.
    r = a.velsh({"status", "relays"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "No relay probes yet.")) << r.out;

    // Failures say what is wrong and end with a non-zero status.
    struct Failure {
      std::vector<std::string> words;
      const char* says;
    };
    const Failure failures[] = {
        {{"table", "nosuchtable"}, "error: no table named \"nosuchtable\""},
        {{"rekey", "junk"}, "error: rekey takes no argument (\"junk\")"},
        {{"diag-report"}, "error: the report script is not installed"},
        {{"nosuch"}, "nosuch: error with command"},
    };
    for (const Failure& f : failures) {
      r = a.velsh(f.words);
      EXPECT_EQ(r.exitCode, 255) << f.words[0] << "\n" << r.out << r.err;
      EXPECT_TRUE(has(r.out, f.says)) << r.out << r.err;
    }
    // The rekey that was refused left the tunnel alone.
    EXPECT_EQ(a.hasTunnels(), true);

    // At a terminal: the same truths, a failure does not end the session.
    auto session = a.velshSession();
    ASSERT_TRUE(session->expect("velsh")) << session->output();
    session->send("status\r");
    EXPECT_TRUE(session->expect(site.deviceA.lsiText())) << session->output();
    session->send("status peers\r");
    EXPECT_TRUE(session->expect("peers found")) << session->output();
    EXPECT_TRUE(session->expect(site.deviceB.lsiText())) << session->output();
    session->send("table nosuchtable\r");
    EXPECT_TRUE(session->expect("no table named")) << session->output();
    session->send("exit\r");
    EXPECT_EQ(session->wait(), 0) << session->output();

    // With the agent stopped the shell says so, and fails: the shell reads
    // the stopped device's folder as it would on that device.
    expectCleanEnd(site.mgr, site.b);
    ASSERT_EQ(::mount((site.b.profile() + "../..").c_str(), "/opt/qvl", nullptr, MS_BIND, nullptr), 0);
    const RunResult stopped =
        velomar::test::run({"env", kDeviceEnv, velomar::test::velshLink(), "-c", "--", "status", "peers"});
    EXPECT_EQ(stopped.exitCode, 255) << stopped.out << stopped.err;
    EXPECT_TRUE(has(stopped.out, "cannot reach the daemon: it is not running")) << stopped.out << stopped.err;
    expectCleanEnd(site.mgr, a);
  });
}

// The agent's own services on a running device: the shell typed inside it
// (its ping in the port group's namespace, "activate", the log level) and
// the manager's support requests, answered with statuses for their keys.
TEST(HipAgentEndToEnd, ShellAndManagerReachTheAgentsSupportSystemAndProvisioningServices) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    a.writePlatform();
    a.start();
    ASSERT_TRUE(waitFor(
        [&] { return newestSubscribedAll(site.mgr, a.managed.uid, velomar::test::allChannels(a.managed)); },
        kLong))
        << a.out();
    std::optional<PortGroupNames> group;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(waitForPortGroup(a, group, answer));

    // A host on a veth whose other end lies in the port group's namespace.
    TestNetns host("pinghost");
    const std::string port = velomar::test::uniqueIfName("pp");
    host.ip({"link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", a.netns().name()});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ip", "link", "set", port, "netns", group->ns},
          std::vector<std::string>{"ip", "-n", group->ns, "addr", "add", "10.98.0.254/24", "dev", port},
          std::vector<std::string>{"ip", "-n", group->ns, "link", "set", port, "up"}}) {
      const RunResult r = a.inside(words);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    host.ip({"addr", "add", "10.98.0.1/24", "dev", "eth0"});
    host.ip({"link", "set", "eth0", "up"});

    const auto velsh = [&](std::vector<std::string> words) {
      // "--": the command's own options are not the shell's.
      words.insert(words.begin(), {"-c", "--"});
      const RunResult r = a.inside(velomar::test::velshArgv(words));
      return r.out + r.err;
    };
    std::string shown = velsh({"ping", "-o", "10.98.0.1"});
    EXPECT_TRUE(has(shown, "ping OK: 10.98.0.1")) << shown << a.out();
    shown = velsh({"ping", "-o", "10.98.0.9"});
    EXPECT_TRUE(has(shown, "ping failed: 10.98.0.9")) << shown;
    shown = velsh({"ping", "-o", "-pg", "99", "10.98.0.1"});
    EXPECT_TRUE(has(shown, "error: invalid port group ID (-32602)")) << shown;

    // The device holds its certificate: it is enrolled.
    shown = velsh({"activate", "ABC-123"});
    EXPECT_TRUE(has(shown, "error: Velomar already provsioned (-32602)")) << shown;
    shown = velsh({"activate", "status"});
    EXPECT_TRUE(lineWith(shown, "Provisioning State:", "provisioned")) << shown;
    EXPECT_TRUE(lineWith(shown, "Device ID:", "e2e-dev-a")) << shown;

    shown = velsh({"log", "set", "vnm2", "debug"});
    EXPECT_TRUE(has(shown, "Log level updated.")) << shown;
    EXPECT_TRUE(has(readFile(a.profile() + "vantor.conf"), "vnm2.log_level=debug\n"));

    // The manager's requests: the one this build carries out and one it does not.
    site.mgr.pushUpdate(a.managed.own("notify"),
                        {{"support",
                          {{"request", "log_level"},
                           {"key", "e2e-ll"},
                           {"options", {{"log_name", "global"}, {"level", "info"}}}}}});
    EXPECT_TRUE(waitFor(
        [&] {
          return receivedOn(site.mgr, connectionOf(site.mgr, a.managed.uid), "publish",
                            {"e2e-ll", "set log_level=info"});
        },
        kStep))
        << a.out();
    site.mgr.pushUpdate(
        a.managed.own("notify"),
        {{"support", {{"request", "create_csr"}, {"key", "e2e-csr"}, {"options", Json::object()}}}});
    EXPECT_TRUE(waitFor(
        [&] {
          return receivedOn(site.mgr, connectionOf(site.mgr, a.managed.uid), "publish",
                            {"e2e-csr", "unsupported request"});
        },
        kStep))
        << a.out();
    EXPECT_TRUE(has("\n" + readFile(a.profile() + "vantor.conf"), "\nlog_level=info\n"));

    expectCleanEnd(site.mgr, a);
  });
}

// The daemon half of device A hands its agent what it sees, and the agent
// publishes it to the manager with A's peer id: the flows of the hosts'
// traffic through the tunnel once the manager has turned flow reporting on
// in A's attributes, the statistics of the association with B, and the
// events the daemon raises (a peer disabled), which wait for the next batch.
TEST(HipAgentEndToEnd, TheDaemonsFlowsSAStatisticsAndEventsReachTheManagerWithTheDevicesPeerId) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    TestManager& mgr = site.mgr;
    Device& a = site.a;
    Device& b = site.b;
    velomar::testmgr::SessionPolicy open;
    open.capabilities = Json{{"public_keys", true},
                             {"yrd_publish", {{"m2pb", {{"velomar_events", true}, {"sa_stats", true}}}}}};
    mgr.setSessionPolicy(open);
    const std::map<Device*, std::string> hostAddress = site.configureOverlay();
    // The hosts as devices with ids, as a manager numbers them: a flow
    // between two known devices is device activity, and the first of a
    // device is reported at once, not with the full report 300 s on.
    mgr.setChannel(a.managed.own("devices"),
                   {{"5", {{"ip", hostAddress.at(&a) + "/32"}, {"dg", Json::array({1})}}}});
    mgr.setChannel(b.managed.own("devices"),
                   {{"6", {{"ip", hostAddress.at(&b) + "/32"}, {"dg", Json::array({1})}}}});
    mgr.setChannel(ManagedDevice::group(2), {{"5", {{"peer_id", 17}, {"ip", hostAddress.at(&a) + "/32"}}},
                                             {"6", {{"peer_id", 18}, {"ip", hostAddress.at(&b) + "/32"}}}});
    Json attributes = a.managed.ownAttributes();
    attributes["device_activity"] = {{"enabled", true}, {"seconds", 300}};
    attributes["logging"] = {{"overlay_activity_level", "info"}};
    attributes["sa_stats"] = {{"interval", 2}, {"window", 20}};
    mgr.setChannel(a.managed.own("attributes"), attributes);
    // The statistics settings as the daemon keeps them once the manager has
    // asked for them (switching them on restarts the daemon).
    std::ofstream(a.profile() + "hip.conf", std::ios::app) << "sa_stats_interval=2\nsa_stats_window=20\n";
    site.start();
    ASSERT_TRUE(
        waitFor([&] { return lineWith(a.out(), "Configure overlay device flows", "time=300"); }, kLong))
        << a.out();
    ASSERT_TRUE(
        waitFor([&] { return lineWith(a.out(), "Configure overlay device flows", "log_level="); }, kLong))
        << a.out();

    std::map<Device*, PortGroupNames> groups;
    ASSERT_NO_FATAL_FAILURE(attachedPortGroups(site, groups));
    Host hostA("hosta", a, groups[&a], hostAddress.at(&a));
    Host hostB("hostb", b, groups[&b], hostAddress.at(&b));
    ASSERT_TRUE(waitFor([&] { return hostA.pings(hostAddress.at(&b)); }, kLong)) << a.out();

    // What A published to the manager in any of its sessions that `pred` picks.
    const auto publishes = [&](const std::function<bool(const M2MessagePB&)>& pred) {
      std::vector<std::shared_ptr<M2MessagePB>> out;
      for (const int conn : connectionsOf(mgr, a.managed.uid))
        for (const Record& r : mgr.records())
          if (r.conn == conn && r.fromAgent && r.msg.verb == "publish" && r.msg.proto && pred(*r.msg.proto))
            out.push_back(r.msg.proto);
      return out;
    };
    const auto ip = [](const std::string& text) { return IPAddress(text).toByteString(); };
    // A flow from host A to host B: the first (the ARP request before the
    // pings) is device 5's first activity.
    const auto hostsFlow = [&](const M2MessagePB& m) -> const OverlayFlow* {
      for (const OverlayFlow& f : m.overlay_flows().flows())
        if (f.src_sock().ip() == ip(hostAddress.at(&a)) && f.dst_sock().ip() == ip(hostAddress.at(&b)))
          return &f;
      return nullptr;
    };
    std::vector<std::shared_ptr<M2MessagePB>> flows;
    EXPECT_TRUE(waitFor(
        [&] {
          return !(flows = publishes([&](const M2MessagePB& m) { return hostsFlow(m) != nullptr; })).empty();
        },
        kStep))
        << a.out();
    for (const auto& m : flows) {
      EXPECT_EQ(m->id(), static_cast<uint64_t>(a.managed.peerId));
      const OverlayFlow& f = *hostsFlow(*m);
      const std::string shown = M2ProtoMessage::jsonNodeFromProto(m->overlay_flows())->toString();
      // The daemon leaves the local peer out of a local host's flow; the report names it.
      EXPECT_EQ(f.src_peer_id(), a.managed.peerId) << shown;
      EXPECT_EQ(f.dst_peer_id(), b.managed.peerId) << shown;
      EXPECT_EQ(f.src_device_id(), 5) << shown;
      EXPECT_EQ(f.dst_device_id(), 6) << shown;
      EXPECT_EQ(f.state(), OverlayFlow_State_TX_HIT) << shown;
      EXPECT_GT(f.pkts(), 0u) << shown;
      // Wall-clock milliseconds.
      EXPECT_GT(f.created_at(), current_time_usec1970() / 1000 - 3'600'000) << shown;
    }
    // Its log line, at the level "logging" set: port group 2, A's peer id.
    EXPECT_TRUE(lineWith(linesWith(a.out(), "FLOWLOG: flow_key=[2, 17, "), "[INFO ",
                         hostAddress.at(&a) + ", " + hostAddress.at(&b) + "] action=TX_HIT"))
        << a.out();

    const auto statsWithB = [&](const M2MessagePB& m) {
      for (const SAStat& s : m.sa_stats().stats())
        if (s.peer1_id() == static_cast<uint64_t>(a.managed.peerId) &&
            s.peer2_id() == static_cast<uint64_t>(b.managed.peerId) && s.state() == SAStat_State_ESTABLISHED)
          return true;
      return false;
    };
    std::vector<std::shared_ptr<M2MessagePB>> stats;
    EXPECT_TRUE(waitFor([&] { return !(stats = publishes(statsWithB)).empty(); }, kStep)) << a.out();
    for (const auto& m : stats) EXPECT_EQ(m->id(), static_cast<uint64_t>(a.managed.peerId));

    // The manager disables peer B: A's daemon raises the event, which the
    // agent keeps for the next batch, here a new session's.
    mgr.pushUpdate(a.managed.secondPeer(), {{"enabled", false}});
    ASSERT_TRUE(waitFor([&] { return lineWith(a.out(), "handleVelomarEvent", "velomar_disabled"); }, kStep))
        << a.out();
    a.ask("map_control", R"({"command":"reconnect"})");
    const auto disabledEvent = [](const M2MessagePB& m) {
      for (const VelomarEvent& e : m.velomar_events().events())
        if (e.subtype() == "velomar_disabled") return true;
      return false;
    };
    std::vector<std::shared_ptr<M2MessagePB>> events;
    EXPECT_TRUE(waitFor([&] { return !(events = publishes(disabledEvent)).empty(); }, kLong)) << a.out();
    for (const auto& m : events) EXPECT_EQ(m->id(), static_cast<uint64_t>(a.managed.peerId));
    EXPECT_FALSE(has(a.out(), "unknown method")) << a.out();
  });
}

}  // namespace
