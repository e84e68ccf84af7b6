// The appliance build beside a Docker engine: the test's stand-in engine
// listens on the appliance's "/run/docker.sock", and a "container" is a
// network namespace the test makes where Docker keeps them
// ("/run/docker/netns/<id>" inside the appliance's mount namespace), named
// by the engine's "SandboxKey". Device A is the appliance, device B the
// plain build; one test manager manages both.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeDockerEngine.h"
#include "ManagedHost.h"
#include "Paths.h"
#include "Root.h"
#include "TwoDevices.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using velomar::test::FakeDockerEngine;
using velomar::test::has;
using velomar::test::lineWith;
using velomar::test::RunResult;
using velomar::test::waitFor;
using namespace velomar::test::e2e;

const std::string kContainer = "web";
// The container's address, A's port-group address: the address of A's
// device in the overlay (Site::configureOverlay); B's port-group address
// is B's device.
const std::string kContainerAddress = "10.99.0.1";
const std::string kGroupAddressB = "10.99.0.2";
// The first 10-second checks may meet a device still starting.
constexpr auto kChecks = 60s;

// Makes the namespace of a container with `id` inside the device's mount
// namespace; returns its path as Docker names it.
std::string makeSandbox(const Device& d, const std::string& id) {
  const std::string path = "/var/run/docker/netns/" + id;
  const RunResult r = d.inside(
      {"sh", "-c", "mkdir -p /run/docker/netns && touch \"$1\" && unshare --net=\"$1\" true", "sh", path});
  if (r.exitCode != 0) throw std::runtime_error("sandbox " + id + ": " + r.out + r.err);
  return path;
}

void removeSandbox(const Device& d, const std::string& path) {
  const RunResult r = d.inside({"sh", "-c", "umount \"$1\" && rm \"$1\"", "sh", path});
  if (r.exitCode != 0) throw std::runtime_error("remove " + path + ": " + r.out + r.err);
}

// The device and inode of a namespace file inside the device: equal for
// two names of one namespace, and never for a missing one.
std::string nsIdentity(const Device& d, const std::string& path) {
  const RunResult r = d.inside({"stat", "-L", "-c", "%d:%i", path});
  return r.exitCode == 0 ? r.out : "nothing at " + path;
}

// Argv run inside the container's namespace on the device.
RunResult inContainer(const Device& d, const std::string& sandbox, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"nsenter", "--net=" + sandbox, "--"});
  return d.inside(argv);
}

// A device's underlay link and its device port group (2) with the address
// `group`/24; `member` is the group's member when not empty, `container`
// the container that backs it when not empty.
std::string platform(const Device& d, const std::string& group, const std::string& member,
                     const std::string& container) {
  const std::string port =
      member.empty()
          ? ""
          : R"(,{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":")" + member + R"("}]})";
  const std::string members = member.empty() ? "" : "\"" + member + "\"";
  const std::string named = container.empty() ? "" : R"("docker_container":")" + container + R"(",)";
  return R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]})" + port + R"(],
  "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
            "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" +
         d.address + R"(/24","dns":[]}]},
           {"id":2,"name":"lan","role":"device",)" +
         named + R"("interfaces":[)" + members + R"(],
            "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":")" +
         group + R"(/24","dns":[]}]}]})";
}

// The discovery reports A's agent published, newest last.
std::vector<DeviceDiscoveryInfo> reportedInfos(const TestManager& mgr) {
  std::vector<DeviceDiscoveryInfo> infos;
  for (const auto& m : mgr.received({.verb = "publish"})) {
    if (m.proto == nullptr || !m.proto->has_device_infos()) continue;
    for (const DeviceDiscoveryInfo& info : m.proto->device_infos().infos()) infos.push_back(info);
  }
  return infos;
}

// The report of the container with Docker id `id`.
std::optional<DeviceDiscoveryInfo> reportOf(const TestManager& mgr, const std::string& id) {
  for (const DeviceDiscoveryInfo& info : reportedInfos(mgr))
    if (info.docker().id() == id) return info;
  return std::nullopt;
}

std::string listing(const std::string& id) {
  return "[" +
         FakeDockerEngine::listed(id, kContainer,
                                  R"({"bridge":{"IPAddress":")" + kContainerAddress + R"("}})") +
         "]";
}

// The appliance scans its Docker engine and reports the container it
// finds to the manager; the manager then names the container in a device
// port group, which comes to live in the container's namespace with its
// member and address, and the container's address reaches device B's port
// group through the overlay. When the container goes away (no longer
// listed, its namespace gone) the 10-second check has Docker make it again
// and moves the port group into the new container's namespace; the new
// container is reported with its new id.
TEST(HipApplianceContainers, AContainerIsReportedBacksAPortGroupAndIsFollowedWhenItIsReplaced) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    Device& b = site.b;
    TestManager& mgr = site.mgr;
    a.binary = velomar::test::firmwareHipBinary();
    site.configureOverlay();
    Json attributes = a.managed.ownAttributes();
    attributes["device_auto_detect"] = true;
    mgr.setChannel(a.managed.own("attributes"), attributes);

    FakeDockerEngine engine(a.dockerSocket());
    const std::string firstId(64, 'a');
    engine.setList(200, listing(firstId));
    a.inNetns({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    velomar::test::writeTextFile(a.profile() + "platform.json", platform(a, kContainerAddress, "lan0", ""));
    velomar::test::writeTextFile(b.profile() + "platform.json", platform(b, kGroupAddressB, "", ""));
    a.start();
    b.start();
    // The container's namespace is made in A's mount namespace once A runs there.
    std::optional<PortGroupNames> group;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(waitForPortGroup(a, group, answer));
    const std::string firstSandbox = makeSandbox(a, firstId);
    engine.add({firstId, kContainer, "running", firstSandbox});

    // The report: the container's name, address, port group and Docker id,
    // under A's peer id.
    std::optional<DeviceDiscoveryInfo> first;
    ASSERT_TRUE(waitFor([&] { return (first = reportOf(mgr, firstId)).has_value(); }, kLong)) << a.out();
    EXPECT_EQ(first->ident(), kContainer);
    EXPECT_EQ(first->port_group(), 2U);
    EXPECT_EQ(first->ip(), IPAddress(kContainerAddress).toByteString());
    EXPECT_EQ(first->docker().image(), "img");
    EXPECT_TRUE(has(a.out(), "have_docker=true")) << a.out();

    // The manager names the container in the port group.
    velomar::test::requestPlatformChange(mgr, a.managed, "e2e-container",
                                         platform(a, kContainerAddress, "lan0", kContainer));
    ASSERT_TRUE(
        waitFor([&] { return velomar::test::requestReports(mgr, "e2e-container").size() >= 2; }, kLong))
        << a.out();
    EXPECT_EQ(velomar::test::requestReports(mgr, "e2e-container"),
              (std::vector<std::string>{"started", "done"}));
    const auto livesIn = [&](const std::string& sandbox) {
      group = readyPortGroup(answer = a.askPortGroups());
      return group && nsIdentity(a, "/run/netns/" + group->ns) == nsIdentity(a, sandbox);
    };
    ASSERT_TRUE(waitFor([&] { return livesIn(firstSandbox); }, kLong)) << answer << "\n" << a.out();
    const auto holdsMember = [&](const std::string& sandbox) {
      return has(inContainer(a, sandbox, {"ip", "-o", "link", "show", "lan0"}).out, "lan0") &&
             has(inContainer(a, sandbox, {"ip", "-o", "addr", "show"}).out, kContainerAddress + "/24");
    };
    EXPECT_TRUE(waitFor([&] { return holdsMember(firstSandbox); }, kStep))
        << inContainer(a, firstSandbox, {"ip", "addr", "show"}).out;

    // The container's address reaches B's port group through the tunnel.
    const auto reachesB = [&](const std::string& sandbox) {
      return inContainer(a, sandbox, {"ping", "-c", "1", "-W", "1", kGroupAddressB}).exitCode == 0;
    };
    ASSERT_TRUE(waitFor([&] { return reachesB(firstSandbox); }, kLong)) << "A:\n"
                                                                        << a.out() << "\nB:\n"
                                                                        << b.out();

    // The container goes away; Docker makes the next one in a namespace of its own.
    engine.onStart([&a](const std::string&) { return makeSandbox(a, "second"); });
    engine.remove(kContainer);
    engine.setList(200, "[]");
    removeSandbox(a, firstSandbox);
    FakeDockerEngine::Container second;
    ASSERT_TRUE(
        waitFor([&] { return engine.find(kContainer, second) && !second.sandboxKey.empty(); }, kChecks))
        << "made and started again\n"
        << a.out();
    EXPECT_TRUE(lineWith(a.out(), "created missing container", "container=" + kContainer)) << a.out();
    const std::string secondSandbox = second.sandboxKey;
    ASSERT_TRUE(waitFor([&] { return livesIn(secondSandbox); }, kChecks)) << answer << "\n" << a.out();
    EXPECT_TRUE(has(a.out(), "migrateNamespace complete")) << a.out();
    EXPECT_TRUE(has(inContainer(a, secondSandbox, {"ip", "-o", "link", "show", "lan0"}).out, "lan0"));
    // Listed again under its new id, the container is reported again.
    engine.setList(200, listing(second.id));
    std::optional<DeviceDiscoveryInfo> again;
    EXPECT_TRUE(waitFor([&] { return (again = reportOf(mgr, second.id)).has_value(); }, kChecks)) << a.out();
    if (again) EXPECT_EQ(again->ident(), kContainer);
    EXPECT_TRUE(waitFor([&] { return reachesB(secondSandbox); }, kLong)) << "A:\n" << a.out();

    for (Device* d : {&a, &b}) expectCleanEnd(mgr, *d);
  });
}

}  // namespace
