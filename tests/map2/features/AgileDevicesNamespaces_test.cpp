// Overlay namespaces backed by containers: the namespace of a container of
// the stand-in Docker engine (a namespace the test made) registered under
// the port group's name, the plain fallbacks, the periodic check that
// recreates a container and moves the port group's interfaces into its new
// namespace, a pod taking over the LAN-proc namespace through the local
// socket, and the lock order with the platform feature.
#include "Subprocess.h"
#include "map2/features/AgileDevicesTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/LocalRpc.h"
#include "map2/platform/StubPortGroup.h"
#include "support/FakeDockerEngine.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "support/StubK3s.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

using velomar::test::FakeDockerEngine;
using velomar::test::RegisteredFeature;
using velomar::test::runInPrivateMounts;
using velomar::test::StubK3s;
using velomar::test::TempDir;
using velomar::test::TestNetns;

using agiletest::feature;
using agiletest::TestPlatform;

// Gives the path form of a namespace name. The engine reports it as a container's namespace, and
// sameNamespace compares it with a registered name.
std::string netnsPath(const TestNetns& ns) {
  return "/var/run/netns/" + ns.name();
}

// Looks the link up from inside `ns`. The Netlink object is built after the switch because a
// netlink socket stays tied to the namespace it was opened in. `up` is written only when the link
// is found, so on a miss the caller keeps its earlier value.
bool linkIn(const std::string& ns, const std::string& name, bool* up = nullptr) {
  LXNS::ScopedNamespace inside(ns, "test");
  Netlink netlink;
  Netlink::LinkInfo info;
  if (!netlink.getLinkInfo(name, info)) return false;
  if (up != nullptr) *up = info.up;
  return true;
}

TEST(AgileDevicesNamespaces, AMissingContainerIsCreatedAndItsNamespaceRegistered) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TempDir sysfs("sysfs");
    TestNetns sandbox("sbx");
    FakeDockerEngine engine("/var/run/docker.sock");
    // The engine asks this hook for a namespace when a container starts, so the sandbox can only
    // be reached once the start request has gone through.
    engine.onStart([&](const std::string&) { return netnsPath(sandbox); });
    ASSERT_TRUE(feature().createNetworkNamespace("lanproc", "pg_docker", sysfs.file("pg_docker")));
    EXPECT_TRUE(LXNS::sameNamespace("pg_docker", netnsPath(sandbox)));
    EXPECT_EQ(feature().getNamespaceContainers().at("pg_docker"), "lanproc");
    // The engine begins empty, so the full sequence is expected: inspect by name finds nothing,
    // create, start, then a second inspect to learn the namespace of the started container.
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].path, "/v1.41/containers/lanproc/json");
    EXPECT_EQ(requests[1].path, "/v1.41/containers/create?name=lanproc");
    // The id is made up by the engine at creation. Start and the second inspect must use that id
    // rather than the name, so it is read back to build the expected paths.
    FakeDockerEngine::Container made;
    ASSERT_TRUE(engine.find("lanproc", made));
    EXPECT_EQ(requests[2].path, "/v1.41/containers/" + made.id + "/start");
    EXPECT_EQ(requests[3].path, "/v1.41/containers/" + made.id + "/json");
    LXNS::deleteNamespace("pg_docker", sysfs.file("pg_docker"));
  });
}

// Every Docker failure ends in a plain namespace of the name.
TEST(AgileDevicesNamespaces, DockerFailuresFallBackToAPlainNamespace) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* what;
    bool socket;
    int create, start, inspect;
    std::string container;
  };
  // Each row breaks one step and leaves the others at their success values, 201 for create and 204
  // for start. "idle" is the container added below as exited: its record carries a namespace path,
  // so only its state can rule it out.
  const Case cases[] = {
      {"no socket", false, 201, 204, 0, "c1"},    {"create refused", true, 500, 204, 0, "c1"},
      {"start refused", true, 201, 500, 0, "c1"}, {"inspect fails", true, 201, 204, 500, "c1"},
      {"not running", true, 201, 204, 0, "idle"}, {"unsafe name", true, 201, 204, 0, "../images/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runInPrivateMounts([&] {
      TempDir sysfs("sysfs");
      TestNetns sandbox("sbx");
      std::unique_ptr<FakeDockerEngine> engine;
      if (c.socket) {
        engine = std::make_unique<FakeDockerEngine>("/var/run/docker.sock");
        engine->setCreateStatus(c.create);
        engine->setStartStatus(c.start);
        engine->setInspectStatus(c.inspect);
        // The sandbox is still on offer here and in the container below, so a feature that adopted
        // it despite the failure would be caught by the sameNamespace check.
        engine->onStart([&](const std::string&) { return netnsPath(sandbox); });
        engine->add({"0abc", "idle", "exited", netnsPath(sandbox)});
      }
      // The call reports success in every row, since the fallback counts as a result; the next two
      // checks tell a plain namespace from the container's.
      ASSERT_TRUE(feature().createNetworkNamespace(c.container, "pg_plain", sysfs.file("pg_plain")));
      EXPECT_TRUE(velomar::test::netnsExists("pg_plain"));
      EXPECT_FALSE(LXNS::sameNamespace("pg_plain", netnsPath(sandbox)));
      // For "../images/x" this shows that the name never became part of a request path, where it
      // would have pointed at another API endpoint.
      if (c.container != "c1" && engine) {
        for (const auto& r : engine->requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
      }
      LXNS::deleteNamespace("pg_plain", sysfs.file("pg_plain"));
    });
  }
}

// The container was recreated with a new namespace: the check finds it
// missing, creates and starts it, and moves the group's interfaces over.
TEST(AgileDevicesNamespaces, TheCheckRecreatesTheContainerAndMovesTheInterfaces) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    std::filesystem::create_directories(DeviceUtils::getStatePath("ns"));
    TestNetns first("one");
    TestNetns second("two");
    FakeDockerEngine engine("/var/run/docker.sock");
    // Already running, so createNetworkNamespace below registers `first` under pg_mig without a
    // start, and no start hook is needed yet.
    engine.add({"0aa1", "lanproc", "running", netnsPath(first)});
    TestPlatform platform;
    // The check learns the group's namespace and its member from the platform. hipx9 is not named
    // there, yet it is expected to move as well.
    platform.groupNs = "pg_mig";
    platform.member = "member0";
    RegisteredFeature registered("Platform", &platform);
    const std::string sysfs = DeviceUtils::getStatePath("ns") + "/pg_mig";
    ASSERT_TRUE(feature().createNetworkNamespace("lanproc", "pg_mig", sysfs));
    // The old namespace gets a bridge with hipx9 as its port, and member0 as one end of a veth
    // pair. The expected outcome is that hipx9 and member0 move while hipbr9 and other0 stay
    // behind.
    first.ip({"link", "add", "hipbr9", "type", "bridge"});
    first.ip({"link", "add", "hipx9", "type", "veth", "peer", "name", "peerx9"});
    first.ip({"link", "set", "hipx9", "master", "hipbr9", "up"});
    first.ip({"link", "add", "member0", "type", "veth", "peer", "name", "other0"});
    first.ip({"link", "set", "member0", "up"});

    // Same namespace: nothing to do.
    feature().checkDockerNamespaceContainers();
    EXPECT_TRUE(platform.reasons.empty());

    // With the container gone the next inspect misses, and the hook set here makes its replacement
    // report `second`. Both must be in place before the check runs.
    engine.remove("lanproc");
    engine.onStart([&](const std::string&) { return netnsPath(second); });
    feature().checkDockerNamespaceContainers();
    EXPECT_TRUE(LXNS::sameNamespace("pg_mig", netnsPath(second)));
    // Linux takes an interface down when it changes namespace. hipx9 being up therefore means it
    // was brought up again after the move, while member0 is left down.
    bool up = false;
    EXPECT_TRUE(linkIn(second.name(), "hipx9", &up));
    EXPECT_TRUE(up);
    EXPECT_TRUE(linkIn(second.name(), "member0", &up));
    EXPECT_FALSE(up);
    // Linux does not let a bridge change namespace, so hipbr9 has to be found in `first` and not
    // here.
    EXPECT_FALSE(linkIn(second.name(), "hipbr9"));
    EXPECT_FALSE(linkIn(second.name(), "other0"));
    EXPECT_TRUE(linkIn(first.name(), "hipbr9", &up));
    EXPECT_FALSE(up);
    EXPECT_TRUE(linkIn(first.name(), "other0"));
    // One reason for the whole move, although two interfaces were moved and the check ran twice.
    EXPECT_EQ(platform.reasons, std::vector<std::string>{"Docker netns changed"});
    LXNS::deleteNamespace("pg_mig", sysfs);
  });
}

// The platform calls the feature under its network manager's lock; the
// feature's calls into the platform must not wait on its own lock then.
TEST(AgileDevicesNamespaces, ThePlatformMayCallBackWhileTheFeatureCallsIt) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    TestNetns first("one");
    TestNetns second("two");
    FakeDockerEngine engine("/var/run/docker.sock");
    // The container reports `second` while pg_lock is registered below for `first`. This mismatch
    // gives the check work to do and leads it into the platform.
    engine.add({"0aa1", "lanproc", "running", netnsPath(second)});
    TestPlatform platform;
    platform.groupNs = "pg_lock";
    bool answered = true;
    // Runs inside the feature's call into the platform and calls the feature from a second thread.
    // The same thread would not do: a recursive lock would let it through and hide the deadlock.
    platform.onLookup = [&] {
      auto call =
          std::async(std::launch::async, [] { feature().registerNetworkNamespace("pg_other", "c2"); });
      answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      // The future returned by std::async waits for its task when destroyed, so after a timeout a
      // normal return would hang here for good. Leaving the process turns the deadlock into a
      // failure.
      if (!answered) _exit(4);
    };
    RegisteredFeature registered("Platform", &platform);
    std::filesystem::create_directories(DeviceUtils::getStatePath("ns"));
    {
      // registerNamespace takes no path, so the thread has to be inside `first` for pg_lock to
      // name that namespace.
      LXNS::ScopedNamespace inside(first.name(), "test");
      ASSERT_TRUE(LXNS::registerNamespace("pg_lock"));
    }
    feature().registerNetworkNamespace("pg_lock", "lanproc");
    feature().checkDockerNamespaceContainers();
    EXPECT_TRUE(answered);
    // `answered` starts as true and would stay so if the lookup never happened; finding pg_other
    // proves that the hook ran and its call finished.
    EXPECT_EQ(feature().getNamespaceContainers().count("pg_other"), 1U);
    LXNS::deleteNamespace("pg_lock", DeviceUtils::getStatePath("ns") + "/pg_lock");
  });
}

TEST(AgileDevicesNamespaces, APodTakesOverTheLanProcNamespaceThroughTheLocalSocket) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    std::filesystem::create_directories(DeviceUtils::getStatePath("ns"));
    TestNetns lan("lan");
    TestNetns podNs("pod");
    lan.ip({"link", "add", "hipx7", "type", "veth", "peer", "name", "peerx7"});
    {
      LXNS::ScopedNamespace inside(lan.name(), "test");
      ASSERT_TRUE(LXNS::registerNamespace("pg_lan"));
    }
    // A process living in the pod's namespace, as crictl would report it.
    const pid_t holder = velomar::test::forkAlone();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      try {
        // While the child pauses in this scope, /proc/<holder>/ns/net refers to the pod's
        // namespace, which is what the take-over is given to work with.
        LXNS::ScopedNamespace inside(podNs.name(), "holder");
        ::pause();
      } catch (...) {
      }
      // Ends the child without running the destructors of the objects it inherited, such as the
      // two TestNetns, which still belong to the parent.
      _exit(0);
    }
    StubK3s stub;
    // The three replies form a chain: pod name to pod id ab12, pod id to container id cd34,
    // container id to the holder's pid.
    stub.reply({"crictl", "pods", "--name", "^web-0$", "--namespace", "duskbell", "-o", "json"},
               R"({"items":[{"id":"ab12"}]})");
    stub.reply({"crictl", "ps", "--pod", "ab12", "-o", "json"}, R"({"containers":[{"id":"cd34"}]})");
    stub.reply({"crictl", "inspect", "--output", "go-template", "--template", "{{.info.pid}}", "cd34"},
               std::to_string(holder));
    TestPlatform platform;
    platform.groupNs = "pg_lan";
    platform.lanProcNs = "pg_lan";
    RegisteredFeature registered("Platform", &platform);
    FakeDockerEngine engine("/var/run/docker.sock");
    featuretest::Rpc rpc;

    for (const char* method : {"lan_proc_pod_initialize", "lan_proc_pod_status", "lan_proc_pod_shutdown"})
      EXPECT_EQ(rpc.call(method, "null").find("error"), 0U) << method;
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_NE(rpc.call("lan_proc_pod_status", "null").find("-32602"), std::string::npos);

    // A refused name never reaches k3s, and nothing changes.
    EXPECT_EQ(
        rpc.call("lan_proc_pod_initialize", R"({"pod_name":"web'; reboot; '","pod_namespace":"duskbell"})"),
        "{}");
    const std::string web = R"({"pod_name":"web-0","pod_namespace":"duskbell"})";
    EXPECT_EQ(rpc.call("lan_proc_pod_status", web), R"({"status":"pending"})");
    // Neither the refused name nor the status query ran a command; status answers from what the
    // feature remembers.
    EXPECT_TRUE(stub.calls().empty());

    // The refused call above also answered "{}", so this reply alone proves nothing. The status,
    // the namespace and the moved hipx7 show that the take-over happened.
    EXPECT_EQ(rpc.call("lan_proc_pod_initialize", web), "{}");
    EXPECT_EQ(rpc.call("lan_proc_pod_status", web), R"({"status":"ready"})");
    EXPECT_TRUE(LXNS::sameNamespace("pg_lan", "/proc/" + std::to_string(holder) + "/ns/net"));
    EXPECT_TRUE(linkIn(podNs.name(), "hipx7"));
    // Only the pod that took over is ready. Shutting down another pod is answered with "unknown"
    // and must not release web-0, whose own shutdown further down still gets "ok".
    EXPECT_EQ(rpc.call("lan_proc_pod_status", R"({"pod_name":"web-1","pod_namespace":"duskbell"})"),
              R"({"status":"pending"})");
    EXPECT_EQ(rpc.call("lan_proc_pod_shutdown", R"({"pod_name":"web-1","pod_namespace":"duskbell"})"),
              R"({"status":"unknown"})");

    // While the pod holds it, the periodic check leaves Docker alone.
    feature().registerNetworkNamespace("pg_lan", "lanproc");
    feature().checkDockerNamespaceContainers();
    EXPECT_TRUE(engine.requests().empty());

    EXPECT_EQ(rpc.call("lan_proc_pod_shutdown", web), R"({"status":"ok"})");
    // After the shutdown no pod is recorded, which reads as a pair of empty strings.
    EXPECT_EQ(feature().getLanProcPod(), std::make_pair(std::string(), std::string()));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    LXNS::deleteNamespace("pg_lan", DeviceUtils::getStatePath("ns") + "/pg_lan");
  });
}

// The status method answers on the local socket's thread while another
// thread hands the LAN-proc namespace from pod to pod: it reads the pod
// under the feature's lock (a race for ThreadSanitizer otherwise).
TEST(AgileDevicesNamespaces, PodStatusWhileAnotherThreadChangesThePod) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    StubK3s stub;
    // Both pod names lead to the same pod id, so one `ps` and one `inspect` reply serve either
    // pod.
    for (const std::string pod : {"web-0", "web-1"}) {
      stub.reply({"crictl", "pods", "--name", "^" + pod + "$", "--namespace", "duskbell", "-o", "json"},
                 R"({"items":[{"id":"ab12"}]})");
    }
    stub.reply({"crictl", "ps", "--pod", "ab12", "-o", "json"}, R"({"containers":[{"id":"cd34"}]})");
    // The test's own pid, as it is sure to exist for the whole run.
    stub.reply({"crictl", "inspect", "--output", "go-template", "--template", "{{.info.pid}}", "cd34"},
               std::to_string(::getpid()));
    // No LAN-proc port group: each take-over stops before moving anything.
    TestPlatform platform;
    platform.groupNs = "pg_none";
    RegisteredFeature registered("Platform", &platform);
    featuretest::Rpc rpc;
    std::atomic<bool> done{false};
    std::thread changer([&] {
      // Six rounds starting with web-1, so the last one (i = 5) hands the namespace to web-0. The
      // checks after the join rely on that.
      for (int i = 0; i < 6; ++i) feature().setupPodLanProc(i % 2 == 0 ? "web-1" : "web-0", "duskbell");
      done = true;
    });
    const std::string web = R"({"pod_name":"web-0","pod_namespace":"duskbell"})";
    while (!done) {
      const std::string status = rpc.call("lan_proc_pod_status", web);
      // Either answer is right while the pods alternate, depending on which one holds the
      // namespace at that moment.
      EXPECT_TRUE(status == R"({"status":"ready"})" || status == R"({"status":"pending"})") << status;
    }
    changer.join();
    EXPECT_EQ(rpc.call("lan_proc_pod_status", web), R"({"status":"ready"})");
    EXPECT_EQ(rpc.call("lan_proc_pod_shutdown", web), R"({"status":"ok"})");
  });
}

}  // namespace
