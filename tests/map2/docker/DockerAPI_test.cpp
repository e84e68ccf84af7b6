// The Docker client against a stand-in engine on a unix socket: the request
// paths, methods and bodies, the refused names, and the records built from
// the engine's and Kubernetes' JSON.
#include "map2/docker/DockerAPI.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map2/conn/ConnTestSupport.h"
#include "support/FakeDockerEngine.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::FakeDockerEngine;
using velomar::test::HttpsTestServer;
using velomar::test::TempDir;

// Never returns null: text that does not parse fails the test but still gives a hash that callers
// can dereference.
std::unique_ptr<JsonHash> objectDockerAPI(const std::string& text) {
  auto hash = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *hash)) << text;
  return hash;
}

// Members are built in the order of declaration: the directory first, then the engine on a socket
// inside it, then the client for the same path. They are destroyed in reverse, so the directory
// outlives both of its users.
class DockerAPITest : public ::testing::Test {
 protected:
  conntest::DeviceFolder folder;
  TempDir dir{"docker"};
  FakeDockerEngine engine{dir.file("docker.sock")};
  DockerAPI api{dir.file("docker.sock")};

  HttpsTestServer::Request last() const {
    auto all = engine.requests();
    EXPECT_FALSE(all.empty());
    // The test has already failed when the list is empty. The blank request only avoids calling
    // back() on an empty vector.
    return all.empty() ? HttpsTestServer::Request{} : all.back();
  }
};

TEST_F(DockerAPITest, ListsContainersAndKeepsOnlyAnArrayAnsweredWith200) {
  engine.setList(200, R"([{"Id":"abc"},{"Id":"def"}])");
  // The first value is the HTTP status and the second the parsed array, which is null unless the
  // answer is both a 200 and an array.
  auto [status, list] = api.listContainers("");
  EXPECT_EQ(status, 200);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2U);
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().path, "/v1.41/containers/json");
  // The host in the URL is only a name for HTTP, as the connection itself goes over the unix
  // socket. An empty filter adds no query string.
  EXPECT_EQ(api.getURL(), "http://localhost/v1.41/containers/json");

  // The filter is appended to the path as it stands, behind "?filter=".
  EXPECT_EQ(api.listContainers("status=running").first, 200);
  EXPECT_EQ(last().path, "/v1.41/containers/json?filter=status=running");

  engine.setList(200, R"({"Id":"abc"})");
  // The status was 200, but an object is not a list, so nothing is returned.
  EXPECT_EQ(api.listContainers("").second, nullptr);
  engine.setList(500, R"([{"Id":"abc"}])");
  auto [failed, none] = api.listContainers("");
  // The body is a proper array this time, but the 500 discards it while the status is still passed
  // on.
  EXPECT_EQ(failed, 500);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DockerAPITest, AMissingSocketShowsAsTheTransferStatus) {
  DockerAPI absent(dir.file("nothing.sock"));
  auto [status, list] = absent.listContainers("");
  // Status 0 means that no HTTP answer arrived. The reason is then in the text from getStatus().
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(absent.getStatus().empty());
}

TEST_F(DockerAPITest, InspectsCreatesAndStartsByNameAndId) {
  // The engine derives a started container's sandbox key from its name, so "ns1" gives
  // "/var/run/netns/ns1", which the inspection at the end reads back.
  engine.onStart([](const std::string& name) { return "/var/run/netns/" + name; });
  // Nothing has been created yet, so the name is unknown and the answer is 404. The request was
  // still sent.
  auto [missing, nothing] = api.getContainer("ns1");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(last().path, "/v1.41/containers/ns1/json");

  auto [created, answer] = api.createContainer("ns1");
  EXPECT_EQ(created, 201);
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().path, "/v1.41/containers/create?name=ns1");
  EXPECT_NE(last().head.find("Content-Type: application/json"), std::string::npos);
  // The body is compared as text, so the order of its fields counts too. The endless sleep keeps
  // the container running, network mode "none" gives it no interfaces from the engine, and
  // AutoRemove deletes it once it stops.
  EXPECT_EQ(
      last().body,
      R"({"Hostname":"","Domainname":"","User":"","AttachStdout":false,"AttachStderr":false,)"
      R"("Entrypoint":["/bin/sleep","infinity"],"Image":"busybox","NetworkDisabled":false,"StopTimeout":0,)"
      R"("HostConfig":{"AutoRemove":true,"NetworkMode":"none"},"NetworkConfig":{"EndpointsConfig":{}}})");
  const std::string id = answer.getStringValue("Id");
  // Stops the test here if the create answer holds no full id, because the following requests are
  // built from it.
  ASSERT_EQ(id.size(), 64U);

  EXPECT_EQ(api.startContainer(id), 204);
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().path, "/v1.41/containers/" + id + "/start");
  EXPECT_TRUE(last().body.empty());

  // The container was created by name and is now looked up by id, which uses the same request
  // path.
  auto [found, json] = api.getContainer(id);
  EXPECT_EQ(found, 200);
  // The slash in the key steps into nested objects, here from "State" to "Status".
  EXPECT_EQ(json.digStringValue("State/Status"), "running");
  EXPECT_EQ(json.digStringValue("NetworkSettings/SandboxKey"), "/var/run/netns/ns1");
}

// The configured image may hold any text: it stays one JSON string.
TEST_F(DockerAPITest, TheConfiguredImageIsEscapedInTheCreateBody) {
  // The text tries to close the JSON string and add its own HostConfig with "Privileged" set. It
  // ends in a backslash pair that is no legal JSON escape, so backslashes must be escaped as well
  // as quotes.
  const std::string image = R"(img","HostConfig":{"Privileged":true},"x":"\y)";
  folder.dir.write("vantor.conf", "netns_docker_image=" + image + "\n");
  EXPECT_EQ(api.createContainer("ns1").first, 201);
  // Parsing the body back proves the escaping: a quote let through would break the JSON or bring
  // up a second HostConfig.
  auto body = objectDockerAPI(last().body);
  EXPECT_EQ(body->getStringValue("Image"), image);
  EXPECT_FALSE(body->digBoolValue("HostConfig/Privileged"));
  EXPECT_EQ(body->digStringValue("HostConfig/NetworkMode"), "none");
}

TEST_F(DockerAPITest, OnlySafeNamesReachARequestPath) {
  // `sent` tells whether the name may go into a request path. Refused are the empty name, a
  // leading dash, and characters that would change the path, the query or the header lines.
  struct Case {
    std::string name;
    bool sent;
  };
  const Case cases[] = {
      {"ns1", true},  {"lan_proc.pg-2", true}, {"0123abcdef", true},
      {"", false},    {"-x", false},           {"../../images/create?fromImage=evil", false},
      {"a/b", false}, {"a b", false},          {"a%2Fb", false},
      {"a?b", false}, {"a#b", false},          {"a\r\nHost: x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine collects requests across all cases, so each case counts only the difference.
    const size_t before = engine.requests().size();
    const int inspect = api.getContainer(c.name).first;
    const int create = api.createContainer(c.name).first;
    const int start = api.startContainer(c.name);
    const size_t sent = engine.requests().size() - before;
    if (c.sent) {
      // One request for each of the three calls. The statuses are left unchecked here, since only
      // the sending matters.
      EXPECT_EQ(sent, 3U);
    } else {
      EXPECT_EQ(sent, 0U);
      // No request went out, so this 400 comes from the client itself.
      EXPECT_EQ(inspect, 400);
      EXPECT_EQ(create, 400);
      EXPECT_EQ(start, 400);
    }
  }
}

TEST(DockerContainerTest, ReadsAnEntryOfTheEngineList) {
  auto json = objectDockerAPI(
      R"({"Id":"c1","Names":["/web","side",5],"State":"running","Image":"nginx","Created":1700000000,
    "Labels":{"tier":"front","n":7},
    "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2","MacAddress":"02:42:ac:11:00:02"},
                                   "none":{"IPAddress":"","MacAddress":"bad"}}},
    "Ports":[{"PrivatePort":80,"Type":"tcp"},
             {"IP":"0.0.0.0","PublicPort":8080,"PrivatePort":80,"Type":"tcp"},
             {"IP":"0.0.0.0","PublicPort":8080,"PrivatePort":81,"Type":"tcp"},
             {"IP":"::","PublicPort":53,"PrivatePort":5353,"Type":"udp"},
             {"IP":"0.0.0.0","PublicPort":9,"PrivatePort":9,"Type":"sctp"},
             "junk"]})");
  DockerContainer c(json.get());
  EXPECT_EQ(c.id, "c1");
  // The leading slash is removed, a name without one is kept as it is, and the number 5 is
  // dropped.
  EXPECT_EQ(c.names, (std::vector<std::string>{"web", "side"}));
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.image, "nginx");
  EXPECT_EQ(c.created, 1700000000);
  // A label value that is not a string is kept as its text, so 7 becomes "7".
  EXPECT_EQ(c.labels, (std::map<std::string, std::string>{{"n", "7"}, {"tier", "front"}}));
  ASSERT_EQ(c.networks.size(), 2U);
  EXPECT_EQ(c.networks["bridge"].ip, IPAddress("172.17.0.2"));
  EXPECT_EQ(c.networks["bridge"].mac, MACAddress("02:42:ac:11:00:02"));
  // A network without a usable address stays in the map with an invalid IP, and an unreadable MAC
  // becomes the default one.
  EXPECT_FALSE(c.networks["none"].ip.isValid());
  EXPECT_EQ(c.networks["none"].mac, MACAddress());
  const std::map<PortForward::Source, uint16_t> forwards{
      {PortForward::Source(IPAddress("0.0.0.0"), "tcp", 8080), 80},
      {PortForward::Source(IPAddress("::"), "udp", 53), 5353}};
  EXPECT_EQ(c.portForwards, forwards);
}

TEST(DockerContainerTest, MissingFieldsGiveEmptyValuesAndMinusOne) {
  auto json = objectDockerAPI(R"({"State":"exited","Created":"yesterday"})");
  DockerContainer c(json.get());
  EXPECT_FALSE(c.running);
  // "yesterday" is not a number, so it counts as missing and gives -1.
  EXPECT_EQ(c.created, -1);
  EXPECT_TRUE(c.id.empty());
  EXPECT_TRUE(c.names.empty());
  EXPECT_EQ(c.getContainerNetwork(), nullptr);
  // A default record differs from one read out of sparse JSON: it counts as running and its
  // creation time is 0, not -1.
  DockerContainer none;
  EXPECT_TRUE(none.running);
  EXPECT_EQ(none.created, 0);
}

TEST(DockerContainerTest, TheContainerNetworkIsTheFirstIPv4OneByName) {
  auto json = objectDockerAPI(
      R"({"NetworkSettings":{"Networks":{"a6":{"IPAddress":"fd00::5"},"b4":{"IPAddress":"10.2.0.5"}}}})");
  DockerContainer c(json.get());
  ASSERT_NE(c.getContainerNetwork(), nullptr);
  // "a6" comes first by name but is IPv6, so the IPv4 network "b4" is chosen.
  EXPECT_EQ(c.getContainerNetwork()->name, "b4");
  c.networks.erase("b4");
  // With no IPv4 network left, the IPv6 one is returned rather than null.
  EXPECT_EQ(c.getContainerNetwork()->name, "a6");
}

TEST(DockerContainerTest, CreationTimeAndPortsTakeNoPartInEquality) {
  auto json =
      objectDockerAPI(R"({"Id":"c1","Names":["/web"],"State":"running","Image":"nginx","Created":1})");
  DockerContainer a(json.get());
  DockerContainer b = a;
  b.created = 2;
  b.portForwards[PortForward::Source(IPAddress("0.0.0.0"), "tcp", 80)] = 80;
  // Still equal although both the creation time and the forwards differ. Code that compares
  // records will not notice a change in either.
  EXPECT_EQ(a, b);
  b.image = "other";
  EXPECT_NE(a, b);
  // The two fields that equality ignores must still travel with a move.
  DockerContainer moved(std::move(b));
  EXPECT_EQ(moved.created, 2);
  EXPECT_EQ(moved.portForwards.size(), 1U);
}

TEST(PodTest, APodWithoutStatusIsTheDefaultRecord) {
  // The labels would give the name "web", but without a "status" they are not read either.
  auto json = objectDockerAPI(R"({"metadata":{"labels":{"app":"web"}}})");
  Pod p(json.get());
  EXPECT_EQ(p, Pod());
  EXPECT_TRUE(p.name.empty());
  EXPECT_TRUE(p.running);
  EXPECT_TRUE(p.ips.empty());
}

// Not running: no service query is made.
TEST(PodTest, ReadsAPodAndItsLabelNamesIt) {
  auto json = objectDockerAPI(R"({"metadata":{"labels":{"app":"web","run":"other"}},
    "status":{"phase":"Pending","startTime":"Jan 02 2025 03:04:05",
      "containerStatuses":[{"containerID":"containerd://ab12","image":"nginx:1","name":"first"},{"name":"second"}],
      "podIPs":[{"ip":"10.42.0.7"},{"ip":"nonsense"},"junk",{"ip":"fd00::7"}]}})");
  Pod p(json.get());
  EXPECT_FALSE(p.running);
  // Id and image come from the first container status. The second one is ignored.
  EXPECT_EQ(p.id, "containerd://ab12");
  EXPECT_EQ(p.image, "nginx:1");
  // "app" is preferred over "run" when both labels are present.
  EXPECT_EQ(p.name, "web");
  // Three of four entries: the string "junk" is skipped, but an object whose address does not
  // parse keeps its place as an invalid address.
  ASSERT_EQ(p.ips.size(), 3U);
  EXPECT_EQ(p.ips[0], IPAddress("10.42.0.7"));
  EXPECT_FALSE(p.ips[1].isValid());
  EXPECT_EQ(p.ips[2], IPAddress("fd00::7"));
  std::tm t{};
  // The tm fields count years from 1900 and months from 0, so 125 and 0 stand for January 2025.
  t.tm_year = 125;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // The start time is read as local time, and -1 lets mktime decide about daylight saving. The
  // record holds milliseconds, hence the factor 1000.
  t.tm_isdst = -1;
  EXPECT_EQ(p.created, static_cast<int64_t>(std::mktime(&t)) * 1000);
  EXPECT_TRUE(p.portForwards.empty());

  // An empty "app" label counts as absent, so "run" gives the name.
  auto byRun =
      objectDockerAPI(R"({"metadata":{"labels":{"app":"","run":"runner"}},"status":{"phase":"Pending"}})");
  EXPECT_EQ(Pod(byRun.get()).name, "runner");
}

TEST(PodTest, ServicePortsBecomeNodePortForwards) {
  // A pending pod with an address: the constructor asks for no service, so the forwards come from
  // the calls below alone.
  auto json = objectDockerAPI(R"({"status":{"phase":"Pending","podIPs":[{"ip":"10.42.0.7"}]}})");
  Pod p(json.get());
  p.addServicePorts(R"({"spec":{"ports":[
      {"port":80,"nodePort":30080,"targetPort":8080,"protocol":"TCP"},
      {"port":81,"nodePort":30080,"targetPort":9090,"protocol":"TCP"},
      {"port":53,"targetPort":53,"protocol":"UDP"},
      {"port":443,"nodePort":30443,"targetPort":"https","protocol":"TCP"},
      {"port":9,"nodePort":30009,"targetPort":9,"protocol":"SCTP"}]}})");
  // The protocol is lowered to "tcp" and the first entry for node port 30080 wins, giving 8080 and
  // not 9090. A named target such as "https" becomes 65535. The entry without a nodePort and the
  // SCTP one are left out.
  const std::map<PortForward::Source, uint16_t> forwards{
      {PortForward::Source(IPAddress("0.0.0.0"), "tcp", 30080), 8080},
      {PortForward::Source(IPAddress("0.0.0.0"), "tcp", 30443), 65535}};
  EXPECT_EQ(p.portForwards, forwards);

  // The ports are also accepted under the single flat key "spec.ports", here with the protocol
  // already in lower case.
  Pod flat(json.get());
  flat.addServicePorts(R"({"spec.ports":[{"port":80,"nodePort":30080,"targetPort":80,"protocol":"tcp"}]})");
  EXPECT_EQ(flat.portForwards.size(), 1U);

  Pod noAddress;
  noAddress.addServicePorts(
      R"({"spec":{"ports":[{"port":80,"nodePort":30080,"targetPort":80,"protocol":"TCP"}]}})");
  // A pod that has no address gets no forwards, even from a valid service.
  EXPECT_TRUE(noAddress.portForwards.empty());
  // Text that is not JSON and a spec without ports both leave the map empty.
  for (const char* bad : {"not json", R"({"spec":{}})"}) {
    Pod q(json.get());
    q.addServicePorts(bad);
    EXPECT_TRUE(q.portForwards.empty());
  }
}

}  // namespace
