// The k3s commands run as argument vectors against a stub k3s: the exact
// arguments, the names and ids refused before any command runs, and the
// steps from crictl's outputs to a pod's network namespace.
#include "map2/docker/K3s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map2/docker/DockerAPI.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/StubK3s.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::runInPrivateMounts;
using velomar::test::StubK3s;
using Args = std::vector<std::string>;

// Both ids consist of hex digits only, as they must pass isHexId before they go into the next
// command.
const std::string kPodId = "8f1e2d3c4b5a";
const std::string kContainerId = "0a1b2c3d4e5f";

Args podsArgs(const std::string& name) {
  // crictl takes the name as a pattern. Without the anchors "web-0" would also find a pod named
  // "web-01".
  return {"crictl", "pods", "--name", "^" + name + "$", "--namespace", "duskbell", "-o", "json"};
}
Args psArgs(const std::string& id) {
  return {"crictl", "ps", "--pod", id, "-o", "json"};
}
Args inspectArgs(const std::string& id) {
  // The template reduces the output to the process id alone, which inspectPid then reads.
  return {"crictl", "inspect", "--output", "go-template", "--template", "{{.info.pid}}", id};
}

TEST(K3sNames, KubernetesNamesAndHexIds) {
  // One text is tried against three rules: a label has no dots, a subdomain is made of labels
  // joined by dots, and a hex id may use either letter case.
  struct Case {
    std::string text;
    bool label, subdomain, hex;
  };
  // The last two rows mark the limit: 63 characters still form a label, while 64 are refused as
  // label and subdomain but pass as a hex id. "web..x" fails because the part between its dots is
  // empty.
  const Case cases[] = {
      {"web", true, true, false},
      {"web-0", true, true, false},
      {"web.pod-1", false, true, false},
      {"abc123", true, true, true},
      {"ABC", false, false, true},
      {"", false, false, false},
      {"-web", false, false, false},
      {"web-", false, false, false},
      {"web..x", false, false, false},
      {"web$", false, false, false},
      {"x'; touch /tmp/p; '", false, false, false},
      {"a b", false, false, false},
      {std::string(63, 'a'), true, true, true},
      {std::string(64, 'a'), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(k3s::isLabelName(c.text), c.label);
    EXPECT_EQ(k3s::isSubdomainName(c.text), c.subdomain);
    EXPECT_EQ(k3s::isHexId(c.text), c.hex);
  }
}

TEST(K3sOutputs, CrictlOutputsGiveIdsAndAProcessId) {
  std::string id;
  // Items with an empty or missing id are passed over, so "abc" is the first usable one.
  EXPECT_TRUE(k3s::firstPodId(R"({"items":[{"id":""},{"name":"x"},{"id":"abc"},{"id":"def"}]})", id));
  EXPECT_EQ(id, "abc");
  // An empty list counts as success and clears the id left from the call before, so a caller has
  // to check the id as well as the result.
  EXPECT_TRUE(k3s::firstPodId(R"({"items":[]})", id));
  EXPECT_EQ(id, "");
  EXPECT_FALSE(k3s::firstPodId("not json", id));
  // For containers the last entry counts, not the first.
  EXPECT_TRUE(k3s::lastContainerId(R"({"containers":[{"id":"aa"},{"id":"bb"}]})", id));
  EXPECT_EQ(id, "bb");
  // A missing "containers" member is a failure, unlike an empty list.
  EXPECT_FALSE(k3s::lastContainerId(R"({"items":[]})", id));

  struct Case {
    std::string out;
    bool ok;
    long long pid;
  };
  // Surrounding white space is accepted, any other extra character is not. The strings with NUL
  // bytes carry an explicit length, since a plain literal would end at the first NUL. The largest
  // and smallest long long are refused although they are numbers.
  const Case cases[] = {{"1234", true, 1234},
                        {" 42\n", true, 42},
                        {"", false, 0},
                        {"12x", false, 0},
                        {std::string("\0\0o", 3), false, 0},
                        {std::string("12\0", 3), false, 0},
                        {"x", false, 0},
                        {"9223372036854775807", false, 0},
                        {"-9223372036854775808", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    long long pid = 0;
    EXPECT_EQ(k3s::inspectPid(c.out, pid), c.ok);
    // The process id is compared only on success.
    if (c.ok) EXPECT_EQ(pid, c.pid);
  }
}

TEST(K3sStub, APodsNamespaceIsFoundWithThreeCrictlCalls) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    StubK3s stub;
    // Replies are matched to exact arguments. The first pod has an empty id, so the search has to
    // go on to the second.
    stub.reply(podsArgs("web-0"), R"({"items":[{"id":""},{"id":")" + kPodId + R"("}]})");
    // The last container is used, so "ffff" must not show up in the inspect call.
    stub.reply(psArgs(kPodId), R"({"containers":[{"id":"ffff"},{"id":")" + kContainerId + R"("}]})");
    stub.reply(inspectArgs(kContainerId), "4321\n");
    std::string path;
    EXPECT_TRUE(k3s::podNetns("web-0", "duskbell", path));
    EXPECT_EQ(path, "/proc/4321/ns/net");
    // Comparing whole argument vectors shows the order of the three calls and that each id went in
    // as a single argument.
    EXPECT_EQ(stub.calls(),
              (std::vector<Args>{podsArgs("web-0"), psArgs(kPodId), inspectArgs(kContainerId)}));
  });
}

// Names from the local socket and ids from crictl's output never reach a
// command unchecked.
TEST(K3sStub, RefusedNamesAndIdsStopBeforeTheNextCommand) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    StubK3s stub;
    std::string path;
    EXPECT_FALSE(k3s::podNetns("web'; touch /tmp/owned; '", "duskbell", path));
    // The namespace is checked like the name: the added option would otherwise end up in crictl's
    // arguments.
    EXPECT_FALSE(k3s::podNetns("web-0", "duskbell --all", path));
    EXPECT_TRUE(stub.calls().empty());

    stub.reply(podsArgs("web-0"), R"({"items":[{"id":"abc --all"}]})");
    EXPECT_FALSE(k3s::podNetns("web-0", "duskbell", path));
    // The pod id holds a space and is no hex id, so the search ends after the first command.
    EXPECT_EQ(stub.calls().size(), 1U);

    stub.reply(podsArgs("web-1"), R"({"items":[{"id":")" + kPodId + R"("}]})");
    stub.reply(psArgs(kPodId), R"({"containers":[{"id":"`reboot`"}]})");
    EXPECT_FALSE(k3s::podNetns("web-1", "duskbell", path));
    // One call from the pod before plus two for this one. The container id is refused, so no
    // inspect follows.
    EXPECT_EQ(stub.calls().size(), 3U);
    // The path is still empty after all four refusals.
    EXPECT_TRUE(path.empty());
  });
}

TEST(K3sStub, EachFailedStepEndsTheSearch) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    std::string path;
    // No k3s at all: the command cannot be started.
    EXPECT_FALSE(k3s::podNetns("web-0", "duskbell", path));
    // From here on a k3s command exists, but it has no replies yet.
    StubK3s stub;
    EXPECT_FALSE(k3s::podNetns("web-0", "duskbell", path));  // no output
    stub.reply(podsArgs("web-0"), R"({"items":[]})");
    EXPECT_FALSE(k3s::podNetns("web-0", "duskbell", path));  // no pod id
    // Each further step uses a new pod name, so the replies set earlier do not answer for it.
    stub.reply(podsArgs("web-1"), R"({"items":[{"id":")" + kPodId + R"("}]})");
    stub.reply(psArgs(kPodId), R"({"containers":[]})");
    EXPECT_FALSE(k3s::podNetns("web-1", "duskbell", path));  // no container
    // A new pod id is needed as well, because kPodId already answers with an empty container list.
    stub.reply(podsArgs("web-2"), R"({"items":[{"id":"ab"}]})");
    stub.reply(psArgs("ab"), R"({"containers":[{"id":"cd"}]})");
    stub.reply(inspectArgs("cd"), "not a pid");
    EXPECT_FALSE(k3s::podNetns("web-2", "duskbell", path));
    EXPECT_TRUE(path.empty());
  });
}

TEST(K3sStub, ARunningPodAsksForItsServiceByArguments) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    StubK3s stub;
    // The service is looked up under the pod's name, here taken from the "app" label.
    stub.reply({"kubectl", "get", "services", "web", "-n", "duskbell", "-o", "json"},
               R"({"spec":{"ports":[{"port":80,"nodePort":30080,"targetPort":8080,"protocol":"TCP"}]}})");
    JsonHash pod;
    ASSERT_TRUE(JsonUtil::parse(
        R"({"metadata":{"labels":{"app":"web"}},"status":{"phase":"Running","podIPs":[{"ip":"10.42.0.7"}]}})",
        pod));
    // The pod is running, so the constructor itself runs kubectl and adds the one forward from the
    // reply.
    Pod running(&pod);
    EXPECT_EQ(running.portForwards.size(), 1U);
    EXPECT_EQ(stub.calls().size(), 1U);

    // A label that is no service name never reaches kubectl.
    JsonHash odd;
    ASSERT_TRUE(JsonUtil::parse(
        R"({"metadata":{"labels":{"app":"web;reboot"}},"status":{"phase":"Running","podIPs":[{"ip":"10.42.0.7"}]}})",
        odd));
    Pod refused(&odd);
    // The name is kept as given. Only the service lookup is skipped, so the call count stays at 1.
    EXPECT_EQ(refused.name, "web;reboot");
    EXPECT_TRUE(refused.portForwards.empty());
    EXPECT_EQ(stub.calls().size(), 1U);
  });
}

}  // namespace
