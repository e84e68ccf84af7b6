// Two devices running the real executable, each in a network namespace and
// mount namespace of its own (its own /opt/qvl, /run with /run/netns,
// /etc/iproute2), joined by a veth underlay: each device's "ul0" is a port
// of a bridge in a third namespace, which holds the test manager's address.
// One test manager speaks the manager protocol over TLS with both; each is
// the other's peer. Hosts join a device's port group from namespaces of
// their own.
//
//   inSite([](Site& site) {
//     site.configureOverlay();
//     site.start();
//     std::map<Device*, PortGroupNames> groups;
//     ASSERT_NO_FATAL_FAILURE(attachedPortGroups(site, groups));
//     Host hostA("hosta", site.a, groups[&site.a], "10.99.0.1");
//   });
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Background.h"
#include "ManagedHost.h"
#include "Netns.h"
#include "Paths.h"
#include "PtyProcess.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "testmgr/TestPki.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace velomar::test::e2e {

using namespace std::chrono_literals;
using testmgr::Credential;
using testmgr::Json;
using testmgr::ManagedDevice;
using testmgr::Record;
using testmgr::TestManager;
using velomar::test::connectionOf;
using velomar::test::connectionsOf;
using velomar::test::newestSubscribedAll;

// Start-up (provisioning, sessions, port groups, the first exchange) may
// take long on a loaded machine; once traffic flows each later step is
// quick, so its deadline is shorter and a failure costs little.
inline constexpr auto kLong = 90s;
inline constexpr auto kStep = 30s;
// How long SIGTERM may take before the executable is killed.
inline constexpr auto kStopGrace = 30s;
inline const std::string kProfile = "/opt/qvl/profiles/default/";
inline const std::string kHubAddress = "10.77.0.254";

// Where every program of a device finds its state folder: the daemon and
// the shell run inside it alike, so the shell reads what the daemon writes.
inline const std::string kDeviceEnv = "QVL_STATE_DIR=" + kProfile + "state/";

// The UID the executable derives from a device id.
std::string uidOf(const std::string& deviceId);

// One device: its folder (bound over its /opt/qvl and /etc/iproute2), its
// network namespace with the underlay end "ul0", and the executable.
class Device {
 public:
  Device(const std::string& tag, const std::string& address, const std::string& root, const TestNetns& hub,
         const std::string& hubPort)
      : address(address), root_(root), ns_(tag), veth_(&ns_, "ul0", &hub, hubPort) {
    ns_.ip({"addr", "add", address + "/24", "dev", "ul0"});
    std::filesystem::create_directories(root_ + "iproute2");
    std::filesystem::copy("/etc/iproute2", root_ + "iproute2", std::filesystem::copy_options::recursive);
    writeTextFile(root_ + "qvl/profiles/.current", "default\n");
  }
  // A test that failed half-way still ends the executable, soon.
  ~Device() { stop(10s); }

  std::string profile() const { return root_ + "qvl/profiles/default/"; }

  // A second underlay end "ul1" with `address`, also a port of the hub's
  // bridge; neither end answers ARP for the other's address.
  void addSecondUnderlay(const TestNetns& hub, const std::string& hubPort, const std::string& second) {
    veth2_ = std::make_unique<VethPair>(&ns_, "ul1", &hub, hubPort);
    ns_.ip({"addr", "add", second + "/24", "dev", "ul1"});
    hub.ip({"link", "set", hubPort, "master", "br0"});
    for (const char* key : {"net.ipv4.conf.all.arp_ignore=1", "net.ipv4.conf.all.arp_announce=2"})
      ns_.exec({"sysctl", "-qw", key});
  }
  // Both underlay ends as shared links of one managed group (5), "ul0" first.
  void writeTwoLinkPlatform(const std::string& second) const {
    const auto link = [](int id, const char* name, const char* ifname, int prio, const std::string& ip) {
      return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","role":"shared","prio":)" +
             std::to_string(prio) + R"(,"lm_config_id":5,"interfaces":[")" + ifname +
             R"("],"ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" + ip + R"(/24","dns":[]}]})";
    };
    writeTextFile(profile() + "platform.json",
                  R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]},
  {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"ul1"}]}],
  "links":[)" + link(1, "wan", "ul0", 1, address) +
                      "," + link(3, "wan2", "ul1", 2, second) +
                      R"(,{"id":2,"name":"lan","role":"device","interfaces":[]}]})");
  }
  // argv run inside the device's network namespace.
  RunResult inNetns(const std::vector<std::string>& argv) const { return ns_.exec(argv); }

  const TestNetns& netns() const { return ns_; }

  // A "shared" link on the underlay veth with its address, and a "device"
  // link ("lan", id 2), whose port group holds `lanPrefix` when one is given.
  void writePlatform(const std::string& lanPrefix = "") const {
    const std::string lanConfigs = lanPrefix.empty()
                                       ? ""
                                       : R"(,"ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" +
                                             lanPrefix + R"(","dns":[]}])";
    writeTextFile(profile() + "platform.json",
                  R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]}],
  "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
            "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" +
                      address + R"(/24","dns":[]}]},
           {"id":2,"name":"lan","role":"device","interfaces":[])" +
                      lanConfigs + "}]}");
  }

  // Starts `binary` in the device's namespaces; with `ownEtc` the device
  // gets a writable /etc of its own, so files it keeps there (the overlay
  // firewall's rules) stay apart from the host's and the other device's.
  void start();
  // Where a socket the test listens on becomes the device's
  // "/run/docker.sock" (bound there at start when it exists).
  std::string dockerSocket() const { return root_ + "docker.sock"; }
  // Ends the executable with SIGTERM; killed when it has not ended within `grace`.
  RunResult stop(std::chrono::milliseconds grace = kStopGrace) {
    if (!process) return {};
    process->signal(SIGTERM);
    RunResult r = process->wait(grace);
    process.reset();
    return r;
  }
  std::string out() const { return readFile(root_ + "out"); }
  std::string lm() const { return readFile(profile() + "state/lm"); }

  // argv run inside the executable's mount and network namespaces. The
  // network namespace is named, not taken from the process: the
  // executable's main thread enters its port groups' namespaces now and
  // then, and /proc/<pid>/ns/net follows it there.
  RunResult inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{
        "nsenter", "-t", std::to_string(process->pid()), "-m", "--net=/var/run/netns/" + ns_.name(), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }

  // The shell's one-shot command run inside the device, as an operator
  // there runs it: its exit status and what it printed.
  RunResult velsh(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{"env", kDeviceEnv, velshLink(), "-c", "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    return inside(argv);
  }
  // The shell's interactive session inside the device, on a terminal.
  std::unique_ptr<PtyProcess> velshSession() const {
    return PtyProcess::exec({"/usr/bin/nsenter", "-t", std::to_string(process->pid()), "-m",
                             "--net=/var/run/netns/" + ns_.name(), "--", "/usr/bin/env", kDeviceEnv,
                             velshLink()});
  }

  // A method on the agent's local socket, the answer's "result", or why
  // none came. The socket lives in the device's folder (its /opt/qvl), so
  // the test reaches it without entering the device's namespaces; the
  // client's connect and read are bounded, so a stuck agent costs one
  // deadline, not the test.
  std::string ask(const std::string& method, const std::string& params = "{}") const {
    JsonRpcClient rpc(profile() + "velomar.sock");
    if (!rpc.connect()) return "no connection";
    const int id = rpc.sendRequest(method, params);
    if (id <= 0) return "not sent";
    std::unique_ptr<JsonRpcMessage> reply(rpc.receiveResult(id, 10'000'000));
    const JsonHash* result = reply ? reply->getObjectValue("result") : nullptr;
    return result != nullptr ? result->toString() : "no answer";
  }
  std::string askPortGroups() const { return ask("get_port_groups"); }
  // Whether the data plane holds an outbound SA, as "tunnel" "has_tunnels" answers.
  std::optional<bool> hasTunnels() const {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(ask("tunnel", R"({"command":"has_tunnels"})")));
    const JsonHash* result = node ? node->asObject() : nullptr;
    if (result == nullptr || result->get("has_tunnels") == nullptr) return std::nullopt;
    return result->getBoolValue("has_tunnels");
  }

  // How many peers of the configuration the local "peer" search finds for `text`.
  std::optional<int> peersFound(const std::string& text) const {
    std::unique_ptr<JsonNode> node(
        JsonUtil::parse(ask("peer", R"({"command":"search","search":")" + text + "\"}")));
    const JsonHash* result = node ? node->asObject() : nullptr;
    if (result == nullptr || result->get("num_peers") == nullptr) return std::nullopt;
    return result->getIntValue("num_peers");
  }

  const std::string address;
  // What start() runs, and how.
  std::string binary = hipBinary();
  bool ownEtc = false;
  ManagedDevice managed;
  std::unique_ptr<BackgroundProcess> process;

 private:
  std::string root_;
  TestNetns ns_;
  VethPair veth_;
  std::unique_ptr<VethPair> veth2_;
};

// Whether connection `conn` sent a `verb` message holding every part.
bool receivedOn(const TestManager& mgr, int conn, const std::string& verb,
                const std::vector<std::string>& parts = {});
// The lines of `text` that hold `part`.
std::string linesWith(const std::string& text, const std::string& part);
// Whether the device opened a session (`conn`) and subscribed every channel on it.
bool sessionWithAllChannels(const TestManager& mgr, const Device& d, int& conn);
// SIGTERM ends the executable with status 0 after it ended its manager session.
void expectCleanEnd(const TestManager& mgr, Device& d);

// The first port group of a "get_port_groups" answer that is ready.
struct PortGroupNames {
  std::string ns, bridge, tap;
};
std::optional<PortGroupNames> readyPortGroup(const std::string& answer);

// A host behind a device's port group: its own namespace, whose "eth0" is
// the peer of a veth port on the port group's bridge; without an address
// it takes none of its own.
class Host {
 public:
  Host(const std::string& tag, const Device& device, const PortGroupNames& group, const std::string& address)
      : ns_(tag), port_(uniqueIfName("hp")) {
    ns_.ip({"link", "add", "eth0", "type", "veth", "peer", "name", port_, "netns", device.netns().name()});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"ip", "link", "set", port_, "netns", group.ns},
          std::vector<std::string>{"ip", "-n", group.ns, "link", "set", port_, "master", group.bridge,
                                   "up"}}) {
      const RunResult r = device.inside(words);
      if (r.exitCode != 0) throw std::runtime_error("host port: " + r.out + r.err);
    }
    if (!address.empty()) ns_.ip({"addr", "add", address + "/24", "dev", "eth0"});
    ns_.ip({"link", "set", "eth0", "up"});
  }
  // One ping of `address`, answered within a second.
  bool pings(const std::string& address) const {
    return ns_.exec({"ping", "-c", "1", "-W", "1", address}).exitCode == 0;
  }
  const TestNetns& ns() const { return ns_; }

 private:
  TestNetns ns_;  // removing it removes both ends of the veth
  std::string port_;
};

// Both devices on the hub's bridge, managed by one test manager in the hub
// namespace; each is the other's second peer.
struct Site {
  Site()
      : hub("hub"),
        a("deva", "10.77.0.1", dir.path() + "/a/", hub, "pa"),
        b("devb", "10.77.0.2", dir.path() + "/b/", hub, "pb"),
        // Certificates that name their device: the configuration plug-in
        // loads the host identity only from such a certificate.
        deviceA(testmgr::TestPki::shared().intermediate().issue("e2e-dev-a")),
        deviceB(testmgr::TestPki::shared().intermediate().issue("e2e-dev-b")) {
    makeBridge(hub, "br0", {"pa", "pb"});
    hub.ip({"addr", "add", kHubAddress + "/24", "dev", "br0"});
    const auto& listener = mgr.listen({.address = kHubAddress, .netns = hub.name()});
    uri = "https://" + kHubAddress + ":" + std::to_string(listener.port());
    writeManagedProfile(a.profile(), {.deviceId = "e2e-dev-a", .managerUri = uri, .identity = &deviceA});
    writeManagedProfile(b.profile(), {.deviceId = "e2e-dev-b", .managerUri = uri, .identity = &deviceB});
    a.managed = ManagedDevice{.uid = uidOf("e2e-dev-a"), .peerId = 17, .secondPeerId = 18};
    b.managed = ManagedDevice{.uid = uidOf("e2e-dev-b"), .peerId = 18, .secondPeerId = 17};
    a.managed.secondUid = b.managed.uid;
    a.managed.self = &deviceA;
    a.managed.second = &deviceB;
    b.managed.secondUid = a.managed.uid;
    b.managed.self = &deviceB;
    b.managed.second = &deviceA;
    a.managed.install(mgr);
    b.managed.install(mgr);
    // The group channel both share names both peers.
    mgr.setChannel(ManagedDevice::group(2), {{"m1", {{"peer_id", 17}}}, {"m2", {{"peer_id", 18}}}});
  }

  void start() {
    for (Device* d : {&a, &b}) {
      d->writePlatform();
      d->start();
    }
  }

  // Each device's own host is its local device in group 1; group 2 holds
  // both hosts, and each device's policy allows group 1 to group 2 on
  // overlay 1. Returns the hosts' addresses.
  std::map<Device*, std::string> configureOverlay() {
    const std::map<Device*, std::string> hostAddress{{&a, "10.99.0.1"}, {&b, "10.99.0.2"}};
    mgr.setChannel("overlay:1:attributes", {{"name", "e2e"}, {"enabled", true}});
    mgr.setChannel(ManagedDevice::group(2), {{"m1", {{"peer_id", 17}, {"ip", hostAddress.at(&a) + "/32"}}},
                                             {"m2", {{"peer_id", 18}, {"ip", hostAddress.at(&b) + "/32"}}}});
    for (Device* d : {&a, &b}) {
      mgr.setChannel(d->managed.own("devices"),
                     {{"d1", {{"ip", hostAddress.at(d) + "/32"}, {"dg", Json::array({1})}}}});
      mgr.setChannel(d->managed.own("policy"),
                     {{"p1", {{"device_groups", Json::array({1, 2})}, {"overlay", 1}}}});
      // The peer channel as both devices see it: the real underlay address.
      Json peer = d->managed.peerAttributes(false);
      peer["underlay_ips"] = Json::array({Json{{"ip", d->address}, {"priority", 1}}});
      peer["enabled"] = true;
      mgr.setChannel(d->managed.peer(), peer);
    }
    return hostAddress;
  }

  TempDir dir{"hip2agents"};
  TestNetns hub;
  Device a;
  Device b;
  Credential deviceA;
  Credential deviceB;
  TestManager mgr;
  std::string uri;  // the manager's
};

// The test body runs in private mounts, on the default profile, with a Site.
void inSite(const std::function<void(Site&)>& body);
// Device `d`'s port group once its agent answers it ready (the test fails
// when it does not in time); `answer` is the last answer.
void waitForPortGroup(const Device& d, std::optional<PortGroupNames>& group, std::string& answer);
// Each device's port group, ready, with a bridge, and the daemon attached
// to its TAP device: hosts may join it.
void attachedPortGroups(Site& site, std::map<Device*, PortGroupNames>& groups);

// The key by which a device ranks a bypass gateway: SHA-256 of the
// gateway's HIT text followed by the device's own, in hexadecimal.
std::string rankKey(const std::string& gatewayHit, const std::string& ownHit);

}  // namespace velomar::test::e2e
