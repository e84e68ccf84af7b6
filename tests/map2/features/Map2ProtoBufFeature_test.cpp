// The telemetry publisher against the test manager over TLS: sent at once
// while a managed session is up, otherwise kept in the ring file and
// flushed in order at the next session or timer, single events always kept
// and sent as one batch after the rest; the ring file's move between the
// state and the configuration folder; and records kept when the session
// goes in the middle of a flush.
#include "map2/features/Map2ProtoBufFeature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/ManagerTestSupport.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/VLEvent.h"
#include "map2/telemetry/MMappedCircularBuffer.h"
#include "proto/M2ReportNotification.h"
#include "proto/m2_message_pb.pb.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Subprocess.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

struct Map2ProtoBufFeatureAccess {
  static MMappedCircularBuffer* ring(Map2ProtoBufFeaturePluggableImpl& f) {
    qvl::ScopedLock lock(f.ringMutex);
    return f.ring.get();
  }
  static void replaceRing(Map2ProtoBufFeaturePluggableImpl& f, std::unique_ptr<MMappedCircularBuffer> r) {
    qvl::ScopedLock lock(f.ringMutex);
    f.ring = std::move(r);
  }
};

namespace {

namespace fs = std::filesystem;
using velomar::test::eventually;
using velomar::testmgr::Json;
using Access = Map2ProtoBufFeatureAccess;

constexpr int64_t kSecondMap2ProtoBufFeature = 1'000'000;
constexpr int64_t kPeer = 17;
const char kPassPhraseMap2ProtoBufFeature[] = "telemetry test pass phrase";

Map2ProtoBufFeaturePluggableImpl& featureMap2ProtoBufFeature() {
  return Map2ProtoBufFeaturePluggableImpl_ementation;
}

// A connection whose send buffer takes only so many more messages when told.
// Only the test thread's sends count: the connection's own thread may send
// meanwhile (a keep-alive), which must not use up the flush's allowance.
class LimitedConnection : public conntest::TestConnection {
 public:
  using conntest::TestConnection::TestConnection;
  bool bufferAccepts(size_t) override {
    if (std::this_thread::get_id() != tester) return true;
    int left = accepts.load();
    if (left < 0) return true;
    while (left > 0 && !accepts.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
  std::atomic<int> accepts{-1};  // -1: any number
  const std::thread::id tester = std::this_thread::get_id();
};

// Counts the sessions it has taken in, managed state and capabilities included.
class ClientMap2ProtoBufFeature : public M2Client {
 public:
  ClientMap2ProtoBufFeature() : M2Client([](M2Client* self) { return new LimitedConnection(self); }) {}
  LimitedConnection& conn() { return *static_cast<LimitedConnection*>(getConnection()); }
  void connected(const M2Message* reply, const bool* managed) override {
    M2Client::connected(reply, managed);
    ++sessions;
  }
  std::atomic<int> sessions{0};
};

// A ring that records its write-back requests.
class RecordingRing : public MMappedCircularBuffer {
 public:
  using MMappedCircularBuffer::MMappedCircularBuffer;
  std::atomic<int> writeBacks{0};

 protected:
  void requestWriteBack(void*, size_t) override { ++writeBacks; }
};

M2MessagePB* stats(int64_t tag) {
  auto* m = new M2MessagePB;
  m->set_id(kPeer);
  m->mutable_traffic_stats()->set_timestamp(tag);
  return m;
}

VLEvent::Event* event(const std::string& subtype) {
  return new VLEvent::Event(VelomarEvent_Type_system, subtype, VelomarEvent_Severity_info,
                            1'700'000'000'000'000);
}

using Strings = std::vector<std::string>;

// The agent's local server, and a client sending as the daemon half does.
class LocalSocket {
 public:
  explicit LocalSocket(const std::string& path) : server(path), daemon(path) {
    EXPECT_TRUE(server.listen());
    EXPECT_TRUE(eventually([&] { return daemon.connect(); }));
  }
  ~LocalSocket() { server.shutdownAndWait(); }
  void notify(const std::string& method, const std::string& params) {
    EXPECT_TRUE(daemon.sendNotification(method, params));
  }

  JsonRpcServer server;
  JsonRpcClient daemon;
};

const char kNoEventParams[] = "handleVelomarEventJRPC: missing params of velomar_event message";

std::string flowBatch() {
  OverlayFlows b;
  OverlayFlow* f = b.add_flows();
  f->set_flow_id(1);
  f->set_src_device_id(7);
  f->set_dst_device_id(8);
  f->set_pkts(3);
  f->set_state(OverlayFlow_State_TX_HIT);
  return M2ReportNotification::params(b);
}

std::string saStats(int count) {
  SAStats s;
  s.set_timestamp(5);
  for (int i = 0; i < count; ++i) s.add_stats();
  return M2ReportNotification::params(s);
}

std::string velomarEvent(const std::string& subtype) {
  VelomarEvent e;
  e.set_subtype(subtype);
  return M2ReportNotification::params(e);
}

std::unique_ptr<JsonHash> objectMap2ProtoBufFeature(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// The client core's fixture (device folder, clock, manager), with a client
// of this test's own over a connection that can refuse.
class TelemetryPublisher : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    fs::create_directories(folder.dir.path() + "/state");
    velomar::testmgr::TestPki::shared().installDevice(folder.dir.path(), kPassPhraseMap2ProtoBufFeature);
    device.uid = DeviceUtils::getQTF_UID();
    newManager(policy(true));
    own = std::make_unique<ClientMap2ProtoBufFeature>();
    M2Client::setInstance(own.get());
    own->conn().configure({{"m2_message_timeout", "30"}, {"m2_connect_timeout", "10"}});
    own->getCache()->setLocalPeerID(kPeer);
  }
  void TearDown() override {
    own->conn().disconnect(2);
    M2Client::setInstance(nullptr);
    own.reset();
    featureMap2ProtoBufFeature().destroy();
    // What the client posted to the dispatch thread is no concern here.
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    for (const auto& [name, timer] : PluggablePeriodical::registered())
      PluggablePeriodical::remove(nullptr, name);
    runDispatchJobs();
  }
  // Runs what was posted to the dispatch thread, then stops it.
  static void runDispatchJobs() {
    M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
    dispatcher->start();
    std::atomic<bool> done{false};
    dispatcher->runAsync("flush", [&done](const JsonHash*) { done = true; });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    dispatcher->stop();
  }

  // Sessions declare the telemetry capabilities for events and SA statistics.
  static velomar::testmgr::SessionPolicy policy(bool managed, bool saStats = true, bool events = true) {
    velomar::testmgr::SessionPolicy p;
    p.managed = managed;
    p.capabilities = Json{{"public_keys", true},
                          {"yrd_publish", {{"m2pb", {{"velomar_events", events}, {"sa_stats", saStats}}}}}};
    return p;
  }
  void setManaged(bool managed) { mgr->setSessionPolicy(policy(managed)); }
  void connect() {
    const int before = own->sessions.load();
    own->conn().connect();
    ASSERT_TRUE(driveUntil([&] { return own->sessions.load() > before; }));
    own->getCache()->setLocalPeerID(kPeer);
  }
  void disconnect() {
    own->conn().disconnect(2);
    ASSERT_FALSE(own->conn().isConnectedWithSession());
  }
  // Waits until everything sent before has reached the manager.
  void flushWire() {
    ASSERT_TRUE(own->conn().publish("flush", new JsonHash, 0));
    ASSERT_TRUE(
        mgr->waitFor({.verb = "publish", .channel = "flush"}, velomar::testmgr::kDefaultWait, flushes++));
  }
  // Later calls of received() see only what arrives after this.
  void mark() { seen = mgr->records().size(); }
  // The envelopes the manager received, as "stats:<tag>" or
  // "events:<subtype>,<subtype>...", oldest first.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const auto records = mgr->records();
    for (size_t i = seen; i < records.size(); ++i) {
      const auto& r = records[i];
      if (!r.fromAgent || r.msg.verb != "publish" || !r.msg.proto) continue;
      const M2MessagePB& m = *r.msg.proto;
      if (m.has_traffic_stats()) {
        out.push_back("stats:" + std::to_string(m.traffic_stats().timestamp()));
      } else if (m.has_velomar_events()) {
        std::string s = "events:";
        for (const VelomarEvent& e : m.velomar_events().events())
          s += (s.size() > 7 ? "," : "") + e.subtype();
        out.push_back(s);
      } else if (m.has_overlay_flows()) {
        out.push_back("flows:" + std::to_string(m.overlay_flows().flows_size()));
      } else if (m.has_sa_stats()) {
        out.push_back("sa:" + std::to_string(m.sa_stats().stats_size()));
      } else {
        out.push_back(m.has_velomar_event() ? "single event" : "other");
      }
    }
    return out;
  }
  // What a new session's flush delivers.
  Strings flushedAtNextSession() {
    connect();
    mark();
    featureMap2ProtoBufFeature().connected();
    flushWire();
    return received();
  }
  // Waits until the server has handled everything the daemon sent before:
  // the server handles one connection's messages in order.
  void settle(LocalSocket& socket) { settle(socket, log.count(kNoEventParams)); }
  // The same when `lines` of the sentinel's log line are to come before it.
  void settle(LocalSocket& socket, int lines) {
    socket.notify("velomar_event", "");  // no params
    ASSERT_TRUE(eventually([&] { return log.count(kNoEventParams) >= lines + 1; }));
  }
  std::string socketPath() const { return folder.dir.path() + "/velomar.sock"; }
  std::string statePath() const { return folder.dir.path() + "/state/m2pb_queue"; }
  std::string configPath() const { return folder.dir.path() + "/m2pb_queue"; }

  std::unique_ptr<ClientMap2ProtoBufFeature> own;
  size_t flushes = 0;
  size_t seen = 0;
};

TEST_F(TelemetryPublisher, SentAtOnceOnlyWhileConnectedManagedAndInSessionElseKeptForTheNextSession) {
  struct Case {
    const char* what;
    bool connect;
    bool managed;
    bool sentAtOnce;
  };
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  int tag = 0;
  for (const Case k : {Case{"managed session", true, true, true}, Case{"no connection", false, true, false},
                       Case{"unmanaged session", true, false, false}}) {
    SCOPED_TRACE(k.what);
    setManaged(k.managed);
    if (k.connect) connect();
    mark();
    const Strings two{"stats:" + std::to_string(++tag), "stats:" + std::to_string(++tag)};
    featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(tag - 1));
    featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(tag));
    if (k.connect) flushWire();
    EXPECT_EQ(received(), k.sentAtOnce ? two : Strings{});
    EXPECT_EQ(Access::ring(featureMap2ProtoBufFeature())->empty(), k.sentAtOnce);
    if (k.connect) disconnect();

    // The next managed session takes what was kept, in order.
    setManaged(true);
    EXPECT_EQ(flushedAtNextSession(), k.sentAtOnce ? Strings{} : two);
    EXPECT_TRUE(Access::ring(featureMap2ProtoBufFeature())->empty());
    disconnect();
  }
}

TEST_F(TelemetryPublisher, SingleEventsAreAlwaysKeptAndLeaveAsOneBatchAfterTheOtherMessages) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  connect();
  mark();
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e1"));
  flushWire();
  EXPECT_EQ(received(), Strings{}) << "an event went out by itself";

  disconnect();
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e2"));
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(2));
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e3"));
  EXPECT_EQ(flushedAtNextSession(), (Strings{"stats:1", "stats:2", "events:e1,e2,e3"}));
  int batches = 0;
  for (const auto& r : mgr->records()) {
    if (!r.fromAgent || !r.msg.proto || !r.msg.proto->has_velomar_events()) continue;
    ++batches;
    EXPECT_TRUE(r.msg.proto->silent_publish());
    EXPECT_EQ(r.msg.proto->id(), static_cast<uint64_t>(kPeer));
  }
  EXPECT_EQ(batches, 1);
}

TEST_F(TelemetryPublisher, AFlushWithoutASessionSendsNothingButWritesTheRingBack) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  auto recording =
      std::make_unique<RecordingRing>(statePath(), Map2ProtoBufFeaturePluggableImpl::kRingLength);
  RecordingRing* ring = recording.get();
  Access::replaceRing(featureMap2ProtoBufFeature(), std::move(recording));
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  featureMap2ProtoBufFeature().flushMessages();
  EXPECT_GT(ring->writeBacks.load(), 0);
  EXPECT_FALSE(ring->empty());
  connect();
  mark();
  featureMap2ProtoBufFeature().flushMessages();
  flushWire();
  EXPECT_EQ(received(), Strings{"stats:1"});
}

TEST_F(TelemetryPublisher, ARecordThatDoesNotParseIsDroppedAndTheLaterOnesDelivered) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  Access::ring(featureMap2ProtoBufFeature())->push(std::string("\x0a\x05", 2));
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(2));
  EXPECT_EQ(flushedAtNextSession(), (Strings{"stats:1", "stats:2"}));
  EXPECT_EQ(log.count("Map2ProtoBuf::connected failed to parse protobuf"), 1);
}

// The session goes after so many messages of a flush were taken: the rest
// stays in the ring, in order, for the next flush.
TEST_F(TelemetryPublisher, MessagesTheConnectionRefusesInAFlushStayInTheRing) {
  struct Case {
    int accepted;
    Strings first, second;
  };
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  connect();  // the manager's capabilities, for the events
  disconnect();
  for (const Case& k :
       {Case{1, {"stats:1"}, {"stats:2", "events:e1,e2"}}, Case{2, {"stats:1", "stats:2"}, {"events:e1,e2"}},
        Case{0, {}, {"stats:1", "stats:2", "events:e1,e2"}}}) {
    SCOPED_TRACE(k.accepted);
    featureMap2ProtoBufFeature().handleVelomarEvent(event("e1"));
    featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
    featureMap2ProtoBufFeature().handleVelomarEvent(event("e2"));
    featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(2));
    connect();
    mark();
    own->conn().accepts = k.accepted;
    featureMap2ProtoBufFeature().flushMessages();
    own->conn().accepts = -1;
    flushWire();
    EXPECT_EQ(received(), k.first);
    mark();
    featureMap2ProtoBufFeature().flushMessages();
    flushWire();
    EXPECT_EQ(received(), k.second);
    disconnect();
  }
}

TEST_F(TelemetryPublisher, TheTimerFlushesEvery300Seconds) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  runDispatchJobs();
  ASSERT_EQ(PluggablePeriodical::registered().size(), 1u);
  EXPECT_EQ(PluggablePeriodical::registered().begin()->second, &featureMap2ProtoBufFeature());
  // The clock jumps by minutes here: what the session sent on its way up
  // must not time out meanwhile.
  own->conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
  connect();
  mark();
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e1"));
  // The first firing falls somewhere in the first period.
  clock.advance(300 * kSecondMap2ProtoBufFeature);
  PluggablePeriodical::periodic();
  flushWire();
  EXPECT_EQ(received(), Strings{"events:e1"});
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e2"));
  clock.advance(299 * kSecondMap2ProtoBufFeature);
  PluggablePeriodical::periodic();
  flushWire();
  EXPECT_EQ(received().size(), 1u);
  clock.advance(kSecondMap2ProtoBufFeature);
  PluggablePeriodical::periodic();
  flushWire();
  EXPECT_EQ(received(), (Strings{"events:e1", "events:e2"}));
}

TEST_F(TelemetryPublisher, WithoutARingMessagesAreDroppedAndCounted) {
  connect();
  const uint64_t before = featureMap2ProtoBufFeature().droppedWithoutRing();
  featureMap2ProtoBufFeature().handleVelomarEvent(event("e1"));
  disconnect();
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  EXPECT_EQ(featureMap2ProtoBufFeature().droppedWithoutRing(), before + 2);
  featureMap2ProtoBufFeature().flushMessages();
  featureMap2ProtoBufFeature().destroy();
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_FALSE(fs::exists(statePath()));
}

// destroy leaves a copy of a ring with records in the configuration
// folder; initialize brings it back when the state folder lost it.
TEST_F(TelemetryPublisher, TheRingMovesBetweenTheStateAndTheConfigurationFolder) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().destroy();
  EXPECT_FALSE(fs::exists(configPath())) << "an empty ring is not copied";

  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  featureMap2ProtoBufFeature().destroy();
  ASSERT_TRUE(fs::exists(configPath()));
  fs::remove(statePath());  // a state folder in memory, after a reboot
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(flushedAtNextSession(), Strings{"stats:1"});
  featureMap2ProtoBufFeature().destroy();
  disconnect();

  // Both folders hold one: the state folder's stays.
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(2));
  featureMap2ProtoBufFeature().destroy();
  const std::string older = folder.dir.path() + "/older";
  fs::copy_file(configPath(), older);
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(3));
  featureMap2ProtoBufFeature().destroy();
  fs::copy_file(older, configPath(), fs::copy_options::overwrite_existing);
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(flushedAtNextSession(), (Strings{"stats:2", "stats:3"}));
}

TEST_F(TelemetryPublisher, ACopyThatCannotBeRestoredIsKeptForTheNextStart) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  featureMap2ProtoBufFeature().destroy();
  ASSERT_TRUE(fs::exists(configPath()));
  // The state folder's name is taken by a file: nothing can be made in it.
  const std::string state = folder.dir.path() + "/state";
  fs::remove_all(state);
  folder.dir.write("state", "");
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_EQ(log.count("Failed to restore protobuf messages"), 1);
  EXPECT_TRUE(fs::exists(configPath()));
  featureMap2ProtoBufFeature().destroy();
  fs::remove(state);
  fs::create_directories(state);
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(flushedAtNextSession(), Strings{"stats:1"});
}

TEST_F(TelemetryPublisher, APersistFailureIsLoggedAndTheStateFolderKeepsTheRing) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
  // The configuration folder's name is taken by a folder.
  fs::create_directories(configPath() + "/x");
  featureMap2ProtoBufFeature().destroy();
  EXPECT_EQ(log.count("Failed to persist protobuf messages"), 1);
  fs::remove_all(configPath());
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_EQ(flushedAtNextSession(), Strings{"stats:1"});
}

// Two agent runs, the first in a process of its own, with a reboot between
// them that empties the state folder; the next run is this process's.
TEST_F(TelemetryPublisher, MessagesKeptByOneRunReachTheManagerAfterTheNextRunStarts) {
  // The first run is forked while this process has no other thread: the
  // manager, whose threads would be copied mid-lock, comes after it.
  mgr.reset();
  ASSERT_EQ(velomar::test::inChild([] {
              featureMap2ProtoBufFeature().initialize({}, nullptr);
              featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(1));
              featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(2));
              featureMap2ProtoBufFeature().destroy();
              return 0;
            }),
            0);
  for (const auto& entry : fs::directory_iterator(folder.dir.path() + "/state")) fs::remove_all(entry.path());
  ASSERT_TRUE(fs::exists(configPath()));
  newManager(policy(true));
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  EXPECT_EQ(flushedAtNextSession(), (Strings{"stats:1", "stats:2"}));
  EXPECT_FALSE(fs::exists(configPath()));
}

// Reporting threads hand over messages while the session comes up and
// flushes drain the ring: each message reaches the manager once.
TEST_F(TelemetryPublisher, MessagesFromSeveralThreadsDuringFlushesArriveOnceEach) {
  constexpr int kThreads = 3;
  constexpr int kEach = 150;
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  mark();
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t)
    reporters.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        featureMap2ProtoBufFeature().publishOrBufferProtobuf(stats(t * 1000 + i));
    });
  featureMap2ProtoBufFeature().flushMessages();
  connect();
  featureMap2ProtoBufFeature().flushMessages();
  for (std::thread& r : reporters) r.join();
  featureMap2ProtoBufFeature().flushMessages();
  flushWire();
  std::vector<std::string> got = received();
  std::sort(got.begin(), got.end());
  Strings expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) expected.push_back("stats:" + std::to_string(t * 1000 + i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// The daemon half's three notifications on the agent's socket: flows and SA
// statistics go out at once while connected, an event waits for the next
// batch.
TEST_F(TelemetryPublisher, FlowsSAStatisticsAndEventsFromTheDaemonReachTheManager) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().configureActivityReporting(
      *objectMap2ProtoBufFeature(R"({"enabled":true,"seconds":300})"));
  connect();
  mark();
  featureMap2ProtoBufFeature().setRegistred();  // as the edition does: the handlers reach it
  LocalSocket socket(socketPath());
  socket.notify("overlay_flows", flowBatch());
  socket.notify("sa_stats", saStats(2));
  socket.notify("velomar_event", velomarEvent("e1"));
  settle(socket);
  flushWire();
  EXPECT_EQ(received(), (Strings{"flows:1", "sa:2"}));
  EXPECT_FALSE(Access::ring(featureMap2ProtoBufFeature())->empty()) << "the event was not kept";
  mark();
  featureMap2ProtoBufFeature().flushMessages();
  flushWire();
  EXPECT_EQ(received(), Strings{"events:e1"});
  for (const auto& r : mgr->records())
    if (r.fromAgent && r.msg.proto) EXPECT_EQ(r.msg.proto->id(), static_cast<uint64_t>(kPeer));
  featureMap2ProtoBufFeature().configureActivityReporting(*objectMap2ProtoBufFeature(R"({"enabled":false})"));
}

TEST_F(TelemetryPublisher, NotificationsThatCarryNothingUsableSendNothing) {
  struct Case {
    const char* what;
    const char* method;
    std::string params;  // empty: none
    Strings logged;      // in this order
    int missingEventParams = 0;
  };
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  featureMap2ProtoBufFeature().configureActivityReporting(
      *objectMap2ProtoBufFeature(R"({"enabled":true,"seconds":300})"));
  connect();
  featureMap2ProtoBufFeature().setRegistred();  // as the edition does: the handlers reach it
  LocalSocket socket(socketPath());
  const std::vector<Case> cases = {
      {"empty flows", "overlay_flows", R"({"data":""})", {}},
      {"empty SA statistics data",
       "sa_stats",
       R"({"data":""})",
       {"handleSAStatsReport error parsing protobuf"}},
      {"an event not in base64",
       "velomar_event",
       R"({"data":"not base64!"})",
       {"Invalid base64", "handleVelomarEventJRPC: error parsing protobuf"}},
      {"SA statistics without entries", "sa_stats", saStats(0), {"Not sending empty SA stats"}},
      {"flows without params",
       "overlay_flows",
       "",
       {"handleOverlayFlowsJRPC: missing params of overlay_flows message"}},
      {"SA statistics without params",
       "sa_stats",
       "",
       {"handleSAStatsReportJRPC: missing params of sa_stats message"}},
      {"an event without params", "velomar_event", "", {kNoEventParams}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    mark();
    log.clear();
    socket.notify(k.method, k.params);
    settle(socket, k.missingEventParams);
    flushWire();
    EXPECT_EQ(received(), Strings{});
    EXPECT_TRUE(Access::ring(featureMap2ProtoBufFeature())->empty());
    for (const char* other :
         {"Invalid base64", "Invalid protobuf message", "handleSAStatsReport error parsing protobuf"})
      if (std::find(k.logged.begin(), k.logged.end(), other) == k.logged.end())
        EXPECT_FALSE(log.has(other)) << other;
    for (const std::string& line : k.logged) EXPECT_TRUE(log.has(line)) << line;
    if (log.has("Invalid base64")) EXPECT_EQ(log.level("Invalid base64"), QVL_LOGLEVEL_NOTICE);
  }
  featureMap2ProtoBufFeature().configureActivityReporting(*objectMap2ProtoBufFeature(R"({"enabled":false})"));
}

TEST_F(TelemetryPublisher, SAStatisticsAreDroppedWhenTheManagerDoesNotTakeThem) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  mgr->setSessionPolicy(policy(true, false));
  connect();
  mark();
  featureMap2ProtoBufFeature().setRegistred();  // as the edition does: the handlers reach it
  LocalSocket socket(socketPath());
  socket.notify("sa_stats", saStats(2));
  settle(socket);
  flushWire();
  EXPECT_EQ(received(), Strings{});
  EXPECT_EQ(log.level("handleSAStatsReport will not send because dirigon does not receive protobufs"),
            QVL_LOGLEVEL_DEBUG);
}

// Without the manager's events capability an event from the daemon is
// neither sent nor kept for a later batch.
TEST_F(TelemetryPublisher, EventsAreDroppedWhenTheManagerDoesNotTakeThem) {
  featureMap2ProtoBufFeature().initialize({}, nullptr);
  mgr->setSessionPolicy(policy(true, true, false));
  connect();
  mark();
  featureMap2ProtoBufFeature().setRegistred();  // as the edition does: the handlers reach it
  LocalSocket socket(socketPath());
  socket.notify("velomar_event", velomarEvent("e1"));
  settle(socket);
  EXPECT_TRUE(Access::ring(featureMap2ProtoBufFeature())->empty()) << "the event was kept";
  featureMap2ProtoBufFeature().flushMessages();
  flushWire();
  EXPECT_EQ(received(), Strings{});
  EXPECT_EQ(log.level("handleVelomarEvent will not send because dirigon does not support velomar_events"),
            QVL_LOGLEVEL_DEBUG);
}

}  // namespace
