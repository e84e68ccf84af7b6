// The real executable with its agent, end to end: the daemon in private
// mounts and a network namespace of its own, a test manager on loopback
// speaking the manager protocol over TLS with the channels of one managed
// device. The daemon's port groups are played by the test, which takes the
// agent's local socket over once the agent has made it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "ManagedHost.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "WsRelayServer.h"
#include "map2/Curler.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::BackgroundProcess;
using velomar::test::has;
using velomar::test::lineWith;
using velomar::test::readFile;
using velomar::test::RunResult;
using velomar::test::waitFor;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::TestManager;

const std::string kProfileHipAgentE2e = "/opt/qvl/profiles/default/";
constexpr auto kLongAgentE2e = 60s;

// A managed device whose manager is the test's: its profile, identity and
// manager address, the daemon's settings, loopback and one overlay namespace.
class ManagedHost {
 public:
  // ownPortGroups: the agent's port groups serve the daemon. "default" is
  // never registered here: the daemon registers it, as on a host.
  explicit ManagedHost(const velomar::testmgr::ListenerOptions& options = {},
                       const velomar::testmgr::SessionPolicy& policy = {}, bool ownPortGroups = false)
      : ownPortGroups_(ownPortGroups) {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare");
    velomar::test::ip({"link", "set", "lo", "up"});
    std::filesystem::create_directories(kProfileHipAgentE2e);
    EXPECT_TRUE(ProfileUtils::write_dot_current("default"));
    ::setenv("QVL_STATE_DIR", (kProfileHipAgentE2e + "state/").c_str(), 1);
    ::mkdir((kProfileHipAgentE2e + "state").c_str(), 0755);
    DeviceUtils::resetPaths();
    mgr.setSessionPolicy(policy);
    const auto& listener = mgr.listen(options);
    port = listener.port();
    // A certificate that names the device: the configuration plug-in loads
    // the host identity only from such a certificate.
    velomar::test::writeManagedProfile(
        kProfileHipAgentE2e,
        {.deviceId = "e2e-device",
         .managerUri = "https://" + options.address + ":" + std::to_string(listener.port()),
         .identity = &identity_});
    DeviceUtils::reloadIdentity();
    device.uid = DeviceUtils::getQTF_UID();
    device.self = &identity_;
    device.install(mgr);
    netns_ = "hipe" + std::to_string(::getpid());
    velomar::test::ip({"netns", "add", netns_});
  }
  ~ManagedHost() {
    stopWatching();
    velomar::test::run({"ip", "netns", "del", netns_});
  }

  std::unique_ptr<BackgroundProcess> start() {
    stopWatching();
    ::unlink((kProfileHipAgentE2e + "velomar.sock").c_str());
    stop_ = false;
    if (!ownPortGroups_) watcher_ = std::thread([this] { takeOverTheAgentsSocket(); });
    const std::string run = std::to_string(++runs_);
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{velomar::test::hipBinary()},
                                               dir_.file("out" + run), dir_.file("err" + run));
  }

  std::vector<std::string> subscribes(int conn) { return velomar::test::subscribes(mgr, conn); }
  // The connection of the device's newest session; 0 before the first.
  int lastConnection() const { return velomar::test::connectionOf(mgr, device.uid); }
  // Whether the newest session after connection `after` subscribed every channel.
  bool subscribedAll(int after = 0, int* conn = nullptr) const {
    return velomar::test::newestSubscribedAll(mgr, device.uid, channels(), conn, after);
  }
  // Every channel the device needs; those with data first.
  std::vector<std::string> channels() const { return velomar::test::allChannels(device); }
  std::vector<std::string> withData() const { return velomar::test::channelsWithData(device); }

  // Before the manager and the device that point at it.
  const velomar::testmgr::Credential identity_ =
      velomar::testmgr::TestPki::shared().intermediate().issue("e2e-device");
  TestManager mgr;
  ManagedDevice device;
  uint16_t port = 0;

 private:
  void stopWatching() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (server_) server_->shutdown();
    server_.reset();
  }
  void takeOverTheAgentsSocket() {
    const std::string path = kProfileHipAgentE2e + "velomar.sock";
    while (!stop_ && ::access(path.c_str(), F_OK) != 0) ::usleep(10'000);
    if (stop_) return;
    server_ = std::make_unique<JsonRpcServer>(path);
    EXPECT_TRUE(server_->listen());
  }

  bool ownPortGroups_;
  velomar::test::TempDir dir_{"hipe2e"};
  int runs_ = 0;
  std::string netns_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::unique_ptr<JsonRpcServer> server_;
  JsonRpcDispatcher::Binding portGroups_{
      "get_port_groups", [this](JsonRpcMessage* m) {
        m->replyResult(R"({"ready":true,"port_groups":[{"ovl_id":1,"ovl_ns":")" + netns_ +
                       R"(","bridge_device":"","tap_device":"pg1"}]})");
      }};
};

TEST(HipAgentEndToEnd, SubscribesStoresDeliversEndsCleanlyAndResumesFromItsCache) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ManagedHost host;
    const std::string cacheFile = DeviceUtils::getConfigPath("m2_cache");
    const std::string subscriptionsFile = DeviceUtils::getStatePath("m2_subscriptions");
    const std::string runModeFile = DeviceUtils::getStatePath("run_mode");

    auto daemon = host.start();
    // Own, base and dynamic channels, each subscribed once the answers
    // naming it are in.
    int conn = 0;
    ASSERT_TRUE(waitFor([&] { return host.subscribedAll(0, &conn); }, kLongAgentE2e))
        << daemon->wait(1ms).out;
    const std::vector<std::string> first = host.subscribes(conn);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 3),
              (std::vector<std::string>{host.device.own("attributes"), host.device.own("notify"),
                                        host.device.own("publish")}));

    // The complete cache is written, with the subscriptions and the run mode.
    ASSERT_TRUE(waitFor([&] { return has(readFile(cacheFile), host.device.secondPeer()); }, kLongAgentE2e));
    EXPECT_TRUE(waitFor([&] { return has(readFile(subscriptionsFile), host.device.secondPeer() + " "); },
                        kLongAgentE2e))
        << readFile(subscriptionsFile);
    EXPECT_TRUE(has(readFile(runModeFile), "protected")) << readFile(runModeFile);

    // An update is stored and handed to the features.
    const std::string marker = host.mgr.pushUpdate(host.device.own("attributes"), {{"name", "renamed"}});
    EXPECT_TRUE(waitFor([&] { return has(readFile(cacheFile), "renamed"); }, kLongAgentE2e));

    ASSERT_TRUE(daemon->signal(SIGTERM));
    RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(host.mgr.count({.verb = "end_session"}), 1u);
    // The change went to the dispatch thread, which hands deltas to the features.
    EXPECT_TRUE(lineWith(r.out, "M2Client::handleUpdate() - delta update (vnm2)", "renamed")) << r.out;
    EXPECT_TRUE(has(r.out, "MapClient thread terminating"));

    // Started again: the cache comes from its file, complete, and every
    // channel with data is asked for from its stored marker.
    std::map<std::string, std::string> markers;
    for (const std::string& c : host.withData()) markers[c] = host.mgr.marker(c);
    EXPECT_EQ(markers[host.device.own("attributes")], marker);
    const int before = host.lastConnection();
    auto again = host.start();
    ASSERT_TRUE(waitFor([&] { return host.subscribedAll(before, &conn); }, kLongAgentE2e))
        << again->wait(1ms).out;
    const std::vector<std::string> resumed = host.subscribes(conn);
    for (const std::string& c : host.withData())
      EXPECT_EQ(std::count(resumed.begin(), resumed.end(), c + "@" + markers[c]), 1) << c;
    ASSERT_TRUE(again->signal(SIGTERM));
    RunResult second = again->wait(kLongAgentE2e);
    EXPECT_EQ(second.exitCode, 0) << "signal " << second.signal << "\n" << second.out << second.err;
    // The first run's cache became complete through the session; the
    // second one's was complete from the start.
    EXPECT_TRUE(has(r.out, "cache state transitioning to complete"));
    EXPECT_FALSE(has(second.out, "cache state transitioning to complete"));
    EXPECT_TRUE(has(second.out, "cache is complete"));
  });
}

// The manager's web interface on the address and port of the real agent's
// session: it grants that live session's cookie with the device's HIT, or
// the device's client certificate (its key under the keystore's pass
// phrase), and nothing else; the cookie ends with the session.
TEST(HipAgentEndToEnd, TheWebInterfaceGrantsTheLiveSessionsCookieOrTheDevicesCertificate) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::testmgr::ListenerOptions options;
    options.clientAuth = velomar::testmgr::ClientAuth::Optional;
    velomar::testmgr::SessionPolicy policy;
    policy.mode = velomar::testmgr::SessionPolicy::AuthRequired;
    ManagedHost host(options, policy);
    host.mgr.setWebReply("/version", 200, "9.9.9");
    auto daemon = host.start();
    ASSERT_TRUE(waitFor([&] { return !host.mgr.sessions().empty(); }, kLongAgentE2e))
        << daemon->wait(1ms).out;
    std::string cookie;
    for (const auto& [challenge, verified] : host.mgr.challenges())
      if (verified) cookie = challenge;
    ASSERT_FALSE(cookie.empty());

    const std::string target = R"("url":"https://127.0.0.1:)" + std::to_string(host.port) +
                               R"(/version","ssl_verifypeer":true,"ca_path":")" + kProfileHipAgentE2e +
                               "ca-certs\"";
    const std::string hit = host.identity_.hitText();
    auto ask = [&](const std::string& members) {
      std::unique_ptr<JsonNode> request(JsonUtil::parse("{" + target + members + "}"));
      Curler c;
      c.configure(request->asObject());
      c.doRequest();
      return std::make_pair(c.getHttpStatus(), std::string(c.getContent()));
    };
    const std::string certificate = R"(,"sslcert":")" + kProfileHipAgentE2e + R"(device.pem","sslkey":")" +
                                    kProfileHipAgentE2e + R"(device.key","keypasswd":"e2e pass phrase")";
    EXPECT_EQ(ask(R"(,"headers":["X-QVL-Cookie: )" + cookie + R"(","x-hit: )" + hit + "\"]"),
              std::make_pair(200, std::string("9.9.9")));
    EXPECT_EQ(ask(certificate), std::make_pair(200, std::string("9.9.9")));
    EXPECT_EQ(ask(R"(,"headers":["X-QVL-Cookie: )" + cookie + R"(","x-hit: 2001:db8::1"])").first, 401);
    EXPECT_EQ(ask("").first, 401);
    const auto seen = host.mgr.webRequests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].byCookie);
    EXPECT_TRUE(seen[1].byCertificate);

    ASSERT_TRUE(daemon->signal(SIGTERM));
    RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ask(R"(,"headers":["X-QVL-Cookie: )" + cookie + R"(","x-hit: )" + hit + "\"]").first, 401);
  });
}

// The device's "platform.json" with its underlay link's priority raised: a
// change of the underlay, applied with a reconnection to the manager.
std::string underlayChange(const std::string& platform) {
  auto doc = velomar::testmgr::Json::parse(platform);
  for (auto& link : doc["links"])
    if (link.value("role", "") == "shared") link["prio"] = link.value("prio", 1) + 1;
  return doc.dump();
}

// A daemon started again after a roll-back (by its time-out or at this
// start): the manager hears of it with the new session, once, the pending
// report goes, and a SIGTERM ends the run cleanly. Returns its output.
std::string expectRollBackReportedByTheNextStart(ManagedHost& host, const std::string& key) {
  host.mgr.clearFaults();
  const int cut = host.lastConnection();
  auto again = host.start();
  EXPECT_TRUE(waitFor([&] { return host.subscribedAll(cut); }, kLongAgentE2e)) << again->wait(1ms).out;
  EXPECT_TRUE(
      waitFor([&] { return velomar::test::requestReports(host.mgr, key).size() >= 2; }, kLongAgentE2e))
      << again->wait(1ms).out;
  EXPECT_EQ(velomar::test::requestReports(host.mgr, key),
            (std::vector<std::string>{"started", "error \"rolled_back\""}));
  EXPECT_FALSE(std::filesystem::exists(kProfileHipAgentE2e + "state/platform_rollback"));
  EXPECT_TRUE(again->signal(SIGTERM));
  RunResult second = again->wait(kLongAgentE2e);
  EXPECT_EQ(second.exitCode, 0) << "signal " << second.signal << "\n" << second.out << second.err;
  return second.out;
}

// A platform change from the manager on the real executable: the request
// through the device's "notify" channel, "started" answered before the
// change, the reconnection the underlay change asks for, and "done" once
// the new session verified it; the change stays. A change after which the
// device cannot reach its manager again is rolled back when the time-out
// passes: the daemon ends for its restart, and started again it has its old
// "platform.json" and a session with the manager.
TEST(HipAgentEndToEnd, PlatformChangesAreKeptWithTheSessionAndRolledBackWithoutIt) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ManagedHost host;
    // One wired port for the generated platform, and a short verification.
    velomar::test::ip({"link", "add", "e2ewan0", "type", "veth", "peer", "name", "e2ewan1"});
    velomar::test::ip({"link", "set", "e2ewan0", "up"});
    velomar::test::writeTextFile(
        kProfileHipAgentE2e + "vantor.conf",
        readFile(kProfileHipAgentE2e + "vantor.conf") + "platform_config_timeout=8\n");
    const std::string platformFile = kProfileHipAgentE2e + "platform.json";
    auto daemon = host.start();
    ASSERT_TRUE(waitFor([&] { return host.subscribedAll(); }, kLongAgentE2e)) << daemon->wait(1ms).out;
    ASSERT_TRUE(waitFor([&] { return has(readFile(platformFile), "\"shared\""); }, kLongAgentE2e))
        << readFile(platformFile);
    const std::string original = readFile(platformFile);

    // Kept: the session comes back on a new connection.
    const int before = host.lastConnection();
    const std::string kept = underlayChange(original);
    velomar::test::requestPlatformChange(host.mgr, host.device, "e2e-keep", kept);
    ASSERT_TRUE(waitFor([&] { return velomar::test::requestReports(host.mgr, "e2e-keep").size() >= 2; },
                        kLongAgentE2e))
        << daemon->wait(1ms).out;
    EXPECT_EQ(velomar::test::requestReports(host.mgr, "e2e-keep"),
              (std::vector<std::string>{"started", "done"}));
    EXPECT_GT(host.lastConnection(), before) << "reconnected for the underlay change";
    const std::string changed = readFile(platformFile);
    EXPECT_EQ(velomar::testmgr::Json::parse(changed), velomar::testmgr::Json::parse(kept))
        << "the change stays";
    EXPECT_TRUE(daemon->running());

    // Cut off: once the change is in, the manager takes no new session.
    host.mgr.setFault("new_session", {velomar::testmgr::Fault::Close});
    // A key of this run's own: the temporary folder is the machine's, which
    // other runs (and builds before the stash moved) share.
    const std::string cutKey = "e2e-cut-" + std::to_string(::getpid());
    velomar::test::requestPlatformChange(host.mgr, host.device, cutKey, underlayChange(changed));
    RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(velomar::test::requestReports(host.mgr, cutKey), std::vector<std::string>{"started"});
    EXPECT_TRUE(has(r.out, "timeout, rolling back config")) << r.out;
    EXPECT_TRUE(has(r.out, "Rebooting Velomar because configuration job failed"));
    EXPECT_EQ(readFile(platformFile), changed) << "the files before the change are back";
    // The saved copies went with the job, and never to the temporary folder.
    std::string tmp;
    FileUtils::tempdir_path(tmp);
    EXPECT_FALSE(std::filesystem::exists(tmp + cutKey));
    EXPECT_FALSE(std::filesystem::exists(kProfileHipAgentE2e + "state/config_stash/" + cutKey));

    // Started again by its service manager, with its manager reachable.
    expectRollBackReportedByTheNextStart(host, cutKey);
    EXPECT_EQ(readFile(platformFile), changed);
  });
}

// On a host without "/run/netns/default": a platform change that takes the
// LAN port out of the device link tears the port group down, and the port
// comes back into the host's own namespace (the daemon registered it as
// "default"), where the new platform leaves it.
TEST(HipAgentEndToEnd, ALanPortTakenOutOfTheDeviceLinkComesBackToTheHost) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ManagedHost host({}, {}, true);
    ASSERT_FALSE(std::filesystem::exists("/var/run/netns/default"));
    for (const char* end : {"ul0", "lan0"})
      velomar::test::ip({"link", "add", end, "type", "veth", "peer", "name", std::string(end) + "p"});
    velomar::test::ip({"addr", "add", "10.78.0.1/24", "dev", "ul0"});
    velomar::test::ip({"link", "set", "ul0", "up"});
    const std::string platform =
        R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]},
                     {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"lan0"}]}],
            "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
                      "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"10.78.0.1/24","dns":[]}]},
                     {"id":2,"name":"lan","role":"device","interfaces":["lan0"]}]})";
    velomar::test::writeTextFile(kProfileHipAgentE2e + "platform.json", platform);
    const auto here = [] { return velomar::test::run({"ip", "link", "show", "dev", "lan0"}).ok(); };
    auto daemon = host.start();
    ASSERT_TRUE(waitFor([&] { return host.subscribedAll(); }, kLongAgentE2e)) << daemon->wait(1ms).out;
    ASSERT_TRUE(waitFor([&] { return !here(); }, kLongAgentE2e)) << "the LAN port joins its port group";

    auto doc = velomar::testmgr::Json::parse(platform);
    for (auto& link : doc["links"])
      if (link.value("role", "") == "device") link["interfaces"] = velomar::testmgr::Json::array();
    velomar::test::requestPlatformChange(host.mgr, host.device, "e2e-lan-out", doc.dump());
    ASSERT_TRUE(waitFor([&] { return velomar::test::requestReports(host.mgr, "e2e-lan-out").size() >= 2; },
                        kLongAgentE2e))
        << daemon->wait(1ms).out;
    EXPECT_EQ(velomar::test::requestReports(host.mgr, "e2e-lan-out"),
              (std::vector<std::string>{"started", "done"}));
    EXPECT_TRUE(here()) << "the LAN port is back in the host's namespace";
    ASSERT_TRUE(daemon->signal(SIGTERM));
    const RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    for (const char* failed : {"unable to move back", "Failed to move", "Error tearing down"})
      EXPECT_FALSE(has(r.out, failed)) << failed << "\n" << r.out;
    EXPECT_TRUE(here()) << "a stop leaves it there";
  });
}

// The daemon killed while a platform change waits for its session: the
// stash of a change never confirmed is rolled back at the next start, before
// anything reads the files, the stash goes, and the manager hears of it with
// the new session, as it would of a time-out's roll-back, and of an earlier
// roll-back still pending beside it.
TEST(HipAgentEndToEnd, APlatformChangeCutByAKillIsRolledBackAtTheNextStart) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ManagedHost host;
    velomar::test::ip({"link", "add", "e2ewan0", "type", "veth", "peer", "name", "e2ewan1"});
    velomar::test::ip({"link", "set", "e2ewan0", "up"});
    const std::string platformFile = kProfileHipAgentE2e + "platform.json";
    auto daemon = host.start();
    ASSERT_TRUE(waitFor([&] { return host.subscribedAll(); }, kLongAgentE2e)) << daemon->wait(1ms).out;
    ASSERT_TRUE(waitFor([&] { return has(readFile(platformFile), "\"shared\""); }, kLongAgentE2e))
        << readFile(platformFile);
    const std::string original = readFile(platformFile);

    // The change goes in; the manager takes no new session to confirm it.
    host.mgr.setFault("new_session", {velomar::testmgr::Fault::Close});
    const std::string key = "e2e-kill-" + std::to_string(::getpid());
    const std::string changed = underlayChange(original);
    velomar::test::requestPlatformChange(host.mgr, host.device, key, changed);
    ASSERT_TRUE(waitFor(
        [&] {
          return velomar::test::requestReports(host.mgr, key).size() >= 1 &&
                 velomar::testmgr::Json::parse(readFile(platformFile)) ==
                     velomar::testmgr::Json::parse(changed);
        },
        kLongAgentE2e))
        << daemon->wait(1ms).out;
    const std::string stash = kProfileHipAgentE2e + "state/config_stash/" + key;
    EXPECT_TRUE(std::filesystem::exists(stash));
    ASSERT_TRUE(daemon->signal(SIGKILL));
    RunResult killed = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(killed.signal, SIGKILL);
    // A roll-back an earlier run kept and no session heard of: the next
    // session reports both.
    const std::string earlier = "e2e-earlier-" + std::to_string(::getpid());
    velomar::test::writeTextFile(kProfileHipAgentE2e + "state/platform_rollback", earlier + "\n");

    const std::string second = expectRollBackReportedByTheNextStart(host, key);
    EXPECT_EQ(velomar::test::requestReports(host.mgr, earlier),
              std::vector<std::string>{"error \"rolled_back\""});
    EXPECT_EQ(readFile(platformFile), original) << "the files before the change are back";
    EXPECT_FALSE(std::filesystem::exists(stash));
    EXPECT_TRUE(has(second, "Platform change cut short before it was confirmed - rolled back")) << second;
  });
}

// The manager connection carried by the device's own websocket proxy. The
// manager listens on a loopback address other than 127.0.0.1 (the fallback
// probe asks no server there); the test relay reaches it from an address of
// its own, the only source the device's direct path lets through.
constexpr char kManagerAddress[] = "127.0.0.2";
constexpr char kRelaySource[] = "127.0.0.3";
constexpr char kRelayAddress[] = "127.0.0.4";
// One run of the fallback probe comes within its period of 180 seconds;
// what follows from it takes as long as any other step on a loaded machine.
constexpr auto kProbePeriod = 180s;
constexpr auto kAfterAProbe = kProbePeriod + kLongAgentE2e;

class ProxiedHost {
 public:
  ProxiedHost() : host(managerOptions()) {
    velomar::test::WsRelayServer::Options options;
    options.address = kRelayAddress;
    options.protocol = "MAP2";
    options.forward_address = kManagerAddress;
    options.forward_port = host.port;
    options.forward_source = kRelaySource;
    relay = std::make_unique<velomar::test::WsRelayServer>(options);
    velomar::test::writeTextFile(kProfileHipAgentE2e + "mapconfig.static",
                                 readFile(kProfileHipAgentE2e + "mapconfig.static") + "map_uri2=wss://" +
                                     kRelayAddress + ":" + std::to_string(relay->port()) + "\n");
    directPath(false);
  }

  // Opens or blocks (with a reset) the device's direct TCP path to its manager.
  void directPath(bool open) {
    const RunResult r = velomar::test::run({"iptables", "-w", open ? "-D" : "-A", "OUTPUT", "-p", "tcp", "-d",
                                            kManagerAddress, "--dport", std::to_string(host.port), "!", "-s",
                                            kRelaySource, "-j", "REJECT", "--reject-with", "tcp-reset"});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // The daemon started with its session up through the proxy.
  std::unique_ptr<BackgroundProcess> startThroughTheProxy() {
    auto daemon = host.start();
    EXPECT_TRUE(waitFor([&] { return host.subscribedAll(); }, kLongAgentE2e)) << daemon->wait(1ms).out;
    EXPECT_EQ(relay->forwarded(), 1);
    return daemon;
  }

  size_t versionRequests() const {
    const auto seen = host.mgr.webRequests();
    return std::count_if(seen.begin(), seen.end(),
                         [](const velomar::testmgr::WebRequest& r) { return r.path == "/version.txt"; });
  }

  ManagedHost host;
  std::unique_ptr<velomar::test::WsRelayServer> relay;

 private:
  static velomar::testmgr::ListenerOptions managerOptions() {
    velomar::testmgr::ListenerOptions options;
    options.address = kManagerAddress;
    return options;
  }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// With its direct path blocked the device reaches its manager through its
// own proxy on 127.0.0.1:8096 and the relay; once the manager answers
// "/version.txt" directly again, the probe makes one reconnection, and the
// next session is direct.
TEST(WsProxyEndToEnd, SessionRunsThroughTheProxyThenFallsBackOnceToTheDirectServer) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ProxiedHost proxied;
    auto daemon = proxied.startThroughTheProxy();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string relayed = daemon->wait(1ms).out;
    EXPECT_TRUE(has(relayed, "WebsocketMapProxy::Session::connect_ws connecting to WSS relay")) << relayed;
    EXPECT_TRUE(lineWith(relayed, "connecting to WSS relay", kRelayAddress));

    const int throughTheProxy = proxied.host.lastConnection();
    proxied.directPath(true);
    proxied.host.mgr.setWebReply("/version.txt", 200, "9.9.9");
    ASSERT_TRUE(waitFor([&] { return proxied.host.subscribedAll(throughTheProxy); }, kAfterAProbe))
        << daemon->wait(1ms).out;
    EXPECT_EQ(proxied.relay->forwarded(), 1) << "the new session is direct";
    EXPECT_GE(proxied.versionRequests(), 1u);

    ASSERT_TRUE(daemon->signal(SIGTERM));
    RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(count(r.out, "Falling back to non-WSS MAP connection. Successfully connected on"), 1u) << r.out;
    EXPECT_EQ(proxied.host.lastConnection(), 2);
  });
}

// While no manager server answers "/version.txt" directly, the probe
// reconnects nothing: the session stays on the proxy.
TEST(WsProxyNoFallbackEndToEnd, NoDirectAnswerKeepsTheProxiedSession) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    ProxiedHost proxied;
    auto daemon = proxied.startThroughTheProxy();
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The path is open, but the manager has no "/version.txt" (404).
    proxied.directPath(true);
    ASSERT_TRUE(waitFor([&] { return proxied.versionRequests() >= 1; }, kAfterAProbe))
        << daemon->wait(1ms).out;
    ASSERT_TRUE(
        waitFor([&] { return has(daemon->wait(1ms).out, "WSS fallback monitor failed for"); }, kLongAgentE2e))
        << daemon->wait(1ms).out;
    ASSERT_TRUE(daemon->signal(SIGTERM));
    RunResult r = daemon->wait(kLongAgentE2e);
    EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_TRUE(lineWith(r.out, "WSS fallback monitor failed for", "404")) << r.out;
    EXPECT_FALSE(has(r.out, "Falling back to non-WSS MAP connection")) << r.out;
    EXPECT_EQ(proxied.host.lastConnection(), 1);
    EXPECT_EQ(proxied.relay->forwarded(), 1);
  });
}

}  // namespace
