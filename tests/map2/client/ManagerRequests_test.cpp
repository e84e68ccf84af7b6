// The dispatch thread against the test manager over TLS: a changed key
// reaching its feature on "m2mh", a live connection moving to a new server
// once its URI is gone, the cloud-attribute jobs and their answers, the
// manager's certificate, and the answers the handlers publish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map2/client/ClientTestSupport.h"
#include "map2/client/DispatchTestSupport.h"
#include "map2/feature/JobQueue.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {

using clienttest::eventually;
using dispatchtest::Calls;
using dispatchtest::Product;
using dispatchtest::ScriptStubs;
using velomar::testmgr::Json;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::TestManager;
using velomar::testmgr::WireMessage;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Runs a client with a real session against an in-process manager and judges it from outside: by
// recorded feature calls, log lines, stubbed commands and what the manager receives. Tests of
// pushed updates open a session and then start the shared dispatch thread; the others call a
// handler of their own on the test thread, and its cloud-attribute work goes on to the job queue.
// Results that come from another thread are therefore waited for, while absence is checked only
// after something queued later has finished. The handler, the queue, the product model and the
// recorded calls are shared between tests, so the fixture puts them back each time.
const char kPassPhrase[] = "dispatch test pass phrase";

// Matches whole lines, arguments included: "HipConfig.configureHipRelay true" does not satisfy a
// search for the same call with false.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ManagerRequestsTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    // The recording features first: the first entry under a name stays.
    dispatchtest::installFeatures();
    startClient(kPassPhrase);
    Product::setModel(dispatchtest::kPlainModel);
    // Only the job queue starts here. The dispatch thread waits for startDispatch, so a test can
    // handle messages on its own thread instead.
    JobQueue::getInstance()->start();
  }
  void TearDown() override {
    // Both threads wait on the fixture's clock: they stop before it goes.
    M2MsgHandler::getInstance()->stop();
    // Stopping keeps queued messages for the next start, so without this the shared handler would
    // carry leftovers into the next test.
    M2MsgHandler::getInstance()->clear();
    JobQueue::getInstance()->stop();
    // The client goes after both threads have stopped, so no message or job can be in the middle
    // of using it.
    dropClient();
    Product::setModel(dispatchtest::kPlainModel);
    Calls::take();
  }

  // Reads the session count before connecting and waits for one more, for example 0 to 1. Read
  // afterwards, the count could already include the new session and the wait would be for one that
  // never comes.
  void session() {
    const int before = client->sessions;
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(before + 1));
  }
  // The dispatch thread runs from here on: what the client posted so far
  // (the initial configuration) is performed first.
  void startDispatch() {
    M2MsgHandler::getInstance()->start();
    flushDispatch();
    // The calls made by the initial configuration are dropped, so a test that looks for a line
    // finds only what its own update caused.
    Calls::take();
  }
  // Returns once everything queued earlier has been handled, because the queue runs in order and
  // the callback is its last entry. The callback shares ownership of the promise, so a callback
  // that runs after the wait has timed out still finds it alive.
  void flushDispatch() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    M2MsgHandler::getInstance()->runAsync("flush", [done](const JsonHash*) { done->set_value(); });
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  }
  // Publishes on the own "yrd_publish" whose data hold `member`.
  std::optional<WireMessage> answer(const std::string& member) {
    // An empty `member` asks for a publish whose data are an empty object, not for just any
    // publish. The tests for "data" and for an object come before the reads because the message is
    // const, so a lookup can't create what is missing, and other publishes may hold another kind
    // of value.
    return mgr->waitFor(
        {.verb = "publish", .channel = device.own("yrd_publish"), .pred = [member](const WireMessage& m) {
           return m.json.contains("data") && m.json["data"].is_object() &&
                  (member.empty() ? m.json["data"].empty() : m.json["data"].contains(member));
         }});
  }
};

TEST_F(ManagerRequestsTest, KeyChangedOnTheManagerReachesItsFeatureOnTheDispatchThread) {
  session();
  startDispatch();
  mgr->pushUpdate(device.own("attributes"), {{"relay", false}, {"esp_encryption", "aes128"}});
  // Polls with peek, which leaves the lines in place; take would empty the record on the first try
  // and lose them for the checks below.
  ASSERT_TRUE(eventually([] { return contains(Calls::peek(), "HipConfig.configureHipRelay false"); }));
  // Calls and thread names are parallel lists. The calls are copied first, so an index found in
  // them also exists in the thread list even if another call is recorded between the two copies.
  const Lines calls = Calls::peek();
  const Lines threads = Calls::threads();
  const auto at = std::find(calls.begin(), calls.end(), "HipConfig.configureHipRelay false") - calls.begin();
  EXPECT_EQ(threads[at], "m2mh");
  EXPECT_TRUE(contains(calls, "HipConfig.configureHipTransform aes128"));
}

TEST_F(ManagerRequestsTest, LiveConnectionMovesToTheNewServerOnceItsUriIsGone) {
  session();
  startDispatch();
  const std::string first = client->conn().currentConnectionURI();
  ASSERT_FALSE(first.empty());

  TestManager second;
  // The same device is set up on the second manager too, since it has to open a session there once
  // it moves.
  device.install(second);
  const std::string other = "https://127.0.0.1:" + std::to_string(second.listen({}).port());

  // Still listed: the connection stays.
  mgr->pushUpdate("system::attributes", {{"map_urls", Json::array({first, other})}});
  // The URIs are numbered from 1 in the order of the list, so the second one shows up as m2_uri_2.
  // Seeing it proves that the update has reached the file.
  ASSERT_TRUE(eventually([&] {
    return velomar::test::readFile(folder.dir.file("mapconfig.static")).find("m2_uri_2=" + other) !=
           std::string::npos;
  }));
  // The file can be written before the dispatch thread is done with the update. Without this wait,
  // the two checks for "nothing happened" could pass merely because they ran too early.
  flushDispatch();
  EXPECT_FALSE(log.has("disconnecting from Dirigon because URI not found in mapconfig.static"));
  EXPECT_EQ(second.count({.verb = "new_session"}), 0u);

  // Gone: the connection moves.
  mgr->pushUpdate("system::attributes", {{"map_urls", Json::array({other})}});
  ASSERT_TRUE(driveUntil([&] { return second.count({.verb = "new_session"}) > 0; }));
  EXPECT_TRUE(log.has("disconnecting from Dirigon because URI not found in mapconfig.static"));
  // Waited for separately: the manager may count the request before the client reports the new URI
  // as its current one.
  EXPECT_TRUE(driveUntil([&] { return client->conn().currentConnectionURI() == other; }));
}

// The file is polled for even after the flush, so the fetch need not be complete when the dispatch
// thread has performed the configuration.
TEST_F(ManagerRequestsTest, ManagerCertificateIsFetchedIntoTheConfigurationFolder) {
  session();
  startDispatch();
  // The initial configuration named the manager's certificate digest.
  EXPECT_TRUE(eventually([&] { return FileUtils::fileExists(folder.dir.file("rvmp.pem")); }));
}

struct CloudCase {
  const char* name;
  int status;        // of the stubbed command
  const char* file;  // the attributes file; null: none
  // When true, the platform calls are expected if the command succeeds and the file is missing or
  // holds an object; a failed command or unusable content leads to none.
  bool configurePlatform;
  const char* answer;  // the "cloud_attributes_data" answered, "{}" for an empty answer
  // The exact calls expected, in order; an empty list means that none may be made.
  Lines calls;
};

class CloudAttributesTest : public ManagerRequestsTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(CloudAttributesTest, RequestIsAnsweredWithTheKey) {
  const CloudCase& c = GetParam();
  session();
  ScriptStubs stubs;
  stubs.install("/etc/init.d/rc.cloud-metadata", c.status);
  Product::setModel("WKM-820v");
  if (c.file != nullptr) folder.dir.write("cloud_attributes", c.file);
  // Drops what was recorded while connecting, because the final comparison is with the complete
  // list.
  Calls::take();
  auto request = dispatchtest::json(R"({"key":"k\"1\\","other":1})");
  M2MsgHandler handler;
  handler.handleCloudAttributesRequest(request->asObject(), c.configurePlatform);

  const std::string member = std::string(c.answer) == "{}" ? "" : "cloud_attributes_data";
  auto got = answer(member);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(stubs.args("/etc/init.d/rc.cloud-metadata"), "start\n");
  if (member.empty()) {
    EXPECT_TRUE(got->json["data"].empty());
  } else {
    // Works on a copy. The timestamp differs from run to run, so only its type is checked before
    // it is removed; the rest is compared as a whole, which catches a lost "region" as well as a
    // stray "other".
    Json data = got->json["data"]["cloud_attributes_data"];
    EXPECT_EQ(data["key"], "k\"1\\");
    EXPECT_TRUE(data["timestamp"].is_string());
    data.erase("timestamp");
    EXPECT_EQ(data, Json::parse(c.answer));
  }
  EXPECT_EQ(Calls::take(), c.calls);
}

// A good file is merged with the key: {"region":"r1"} gives region and key. If the command fails
// or the content is not a JSON object, the answer is the key alone, while a missing file after a
// successful command gives empty data. In "not_json" the text would slip in a second key if it
// were pasted into an object, so the answer must still hold the requested one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudAttributesTest,
    ::testing::Values(
        CloudCase{"script_fails", 1, R"({"region":"r1"})", true, R"({"key":"k\"1\\"})", {}},
        CloudCase{"file_missing", 0, nullptr, false, "{}", {}},
        CloudCase{"file_missing_with_platform",
                  0,
                  nullptr,
                  true,
                  "{}",
                  {"Platform.setPlatformFromCloudAttributes ", "Platform.publishConfig",
                   "Service.platformUpdated 2"}},
        CloudCase{"not_an_object", 0, "[1,2]", true, R"({"key":"k\"1\\"})", {}},
        CloudCase{"not_json", 0, R"({"region":"r1"}, "key": "forged")", false, R"({"key":"k\"1\\"})", {}},
        CloudCase{"success", 0, R"({"region":"r1"})", false, R"({"region":"r1","key":"k\"1\\"})", {}},
        CloudCase{"success_with_platform",
                  0,
                  R"({"region":"r1"})",
                  true,
                  R"({"region":"r1","key":"k\"1\\"})",
                  {R"(Platform.setPlatformFromCloudAttributes {"region":"r1"})", "Platform.publishConfig",
                   "Service.platformUpdated 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerRequestsTest, CloudAttributesMessagePublishesTheFileAsParsed) {
  session();
  ScriptStubs stubs;
  stubs.install("/etc/init.d/rc.cloud-metadata", 0);
  Product::setModel("WKM-820v");
  folder.dir.write("cloud_attributes", R"({"zone":"z2","tags":["a"]})");
  M2MsgHandler handler;
  JsonMessage m(R"({"msg":"cloud_attributes"})");
  // The message lives on the stack: handle does not delete it, that is left to the worker loop,
  // which is not involved here.
  handler.handle(&m);
  auto got = answer("cloud_attributes");
  ASSERT_TRUE(got.has_value());
  // Unlike the keyed request, this answer holds the file's content alone, with no key or timestamp
  // added.
  EXPECT_EQ(got->json["data"]["cloud_attributes"], Json::parse(R"({"zone":"z2","tags":["a"]})"));
}

TEST_F(ManagerRequestsTest, CloudAttributesMessageFailuresPublishNothing) {
  session();
  ScriptStubs stubs;
  Product::setModel("WKM-820v");
  M2MsgHandler handler;
  JsonMessage m(R"({"msg":"cloud_attributes"})");
  struct Step {
    int status;
    const char* file;
    const char* logged;
  };
  const Step steps[] = {
      {1, R"({"zone":"z"})", "M2MsgHandler::handleCloudAttributes() DeviceUtils::runCmd failed"},
      {0, nullptr, "M2MsgHandler::handleCloudAttributes() - DeviceUtils::readFile1 failed"},
      // Pasted into an object, this text would have added a member "x".
      {0, R"({"zone":"z"}, "x": {})", "M2MsgHandler::handleCloudAttributes() - JsonUtil::parse failed"},
  };
  for (const Step& s : steps) {
    stubs.install("/etc/init.d/rc.cloud-metadata", s.status);
    ::unlink(folder.dir.file("cloud_attributes").c_str());
    // The previous step's file has just been removed, so a null here really means a missing file
    // and not the content left by the step before.
    if (s.file != nullptr) folder.dir.write("cloud_attributes", s.file);
    handler.handle(&m);
    // The job runs on the queue's thread. Waiting for its log line keeps the next step from
    // changing the file or the exit status while this one still needs them.
    EXPECT_TRUE(eventually([&] { return log.has(s.logged); })) << s.logged;
  }
  // A marker request queued after them is answered; nothing before it was.
  stubs.install("/etc/init.d/rc.cloud-metadata", 0);
  folder.dir.write("cloud_attributes", R"({"marker":true})");
  handler.handle(&m);
  ASSERT_TRUE(answer("cloud_attributes").has_value());
  EXPECT_EQ(
      mgr->count({.verb = "publish",
                  .channel = device.own("yrd_publish"),
                  .pred = [](const WireMessage& w) { return w.json["data"].contains("cloud_attributes"); }}),
      1u);
}

TEST_F(ManagerRequestsTest, OtherModelsQueueNoCloudAttributesJob) {
  session();
  ScriptStubs stubs;
  stubs.install("/etc/init.d/rc.cloud-metadata", 0);
  stubs.install("/opt/qvl/bin/qvl-cloud-attributes", 0);
  // Shares its first letters with the "ZVKns" of the next test, which does run a command, so a
  // match on the prefix alone would be caught here.
  Product::setModel("ZVKws-100");
  M2MsgHandler handler;
  auto request = dispatchtest::json(R"({"key":"k"})");
  handler.handleCloudAttributesRequest(request->asObject(), true);
  JsonMessage m(R"({"msg":"cloud_attributes"})");
  handler.handle(&m);
  // A job queued after them has run: theirs would have run before.
  std::promise<void> done;
  JobQueue::getInstance()->addJob(new AsyncJob([&](AsyncJob*) { done.set_value(); }, "marker", nullptr));
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(stubs.ran("/etc/init.d/rc.cloud-metadata"));
  EXPECT_FALSE(stubs.ran("/opt/qvl/bin/qvl-cloud-attributes"));
}

TEST_F(ManagerRequestsTest, SoftwareAgentRunsItsOwnCommand) {
  session();
  ScriptStubs stubs;
  // The command fails with status 2, yet the request is still answered with its key, as in the
  // "script_fails" case.
  stubs.install("/opt/qvl/bin/qvl-cloud-attributes", 2);
  Product::setModel("ZVKns");
  M2MsgHandler handler;
  auto request = dispatchtest::json(R"({"key":"agent"})");
  handler.handleCloudAttributesRequest(request->asObject(), false);
  auto got = answer("cloud_attributes_data");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(stubs.ran("/opt/qvl/bin/qvl-cloud-attributes"));
  EXPECT_EQ(got->json["data"]["cloud_attributes_data"]["key"], "agent");
}

TEST_F(ManagerRequestsTest, TerminatedSessionIsAnswered) {
  session();
  M2MsgHandler handler;
  EXPECT_TRUE(handler.handleTerminateRemoteSession());
  auto got = answer("user_auth_terminated");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->json["data"]["user_auth_terminated"], true);
  EXPECT_TRUE(contains(Calls::take(), "UAuth.terminateSession"));
}

TEST_F(ManagerRequestsTest, ReconnectWithASessionStartsANewOne) {
  session();
  // The first session is already counted, so the reconnect has to raise the number, for example
  // from 1 to 2.
  const size_t before = mgr->count({.verb = "new_session"});
  M2MsgHandler handler;
  JsonMessage m(R"({"msg":"reconnect"})");
  handler.handle(&m);
  EXPECT_TRUE(driveUntil([&] { return mgr->count({.verb = "new_session"}) > before; }));
}

TEST_F(ManagerRequestsTest, UnderlayAddressesArePublishedOnlyWhenValid) {
  session();
  M2MsgHandler handler;
  JsonMessage invalid(R"({"msg":"underlay_ips","ips":[{"ip":""}]})");
  handler.handle(&invalid);
  EXPECT_TRUE(log.has("got underlay_ips with invalid data: "));
  JsonMessage valid(R"({"msg":"underlay_ips","ips":[{"ip":"192.0.2.7","port":"10500","priority":1}]})");
  handler.handle(&valid);
  auto got = answer("underlay_ips");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->json["data"]["underlay_ips"]["ips"][0]["ip"], "192.0.2.7");
  // The invalid message was handled first, so a count of one after the valid answer shows that it
  // published nothing.
  EXPECT_EQ(
      mgr->count({.verb = "publish",
                  .channel = device.own("yrd_publish"),
                  .pred = [](const WireMessage& w) { return w.json["data"].contains("underlay_ips"); }}),
      1u);
}

TEST_F(ManagerRequestsTest, SupportStatusMessageReachesTheManager) {
  session();
  M2MsgHandler handler;
  JsonMessage m(R"({"msg":"support","key":"req-3","options":{"status":"done"}})");
  handler.handle(&m);
  // This answer goes out on another channel than the one `answer` watches. The key is searched for
  // in the dumped text, so the match does not depend on how deep it is nested.
  auto got = mgr->waitFor(
      {.verb = "publish", .channel = device.own("yrd_fasttrack"), .pred = [](const WireMessage& w) {
         return w.json["data"].is_object() && w.json["data"].dump().find("req-3") != std::string::npos;
       }});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->json["data"]["event"], "yrd_request");
}

}  // namespace
