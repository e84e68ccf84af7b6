// The client's cache-state step and the delivery of one stored update, on a
// client without a connection over a cache in the test's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2MessageReader.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using clienttest::dispatched;
using clienttest::toDaemon;

std::unique_ptr<JsonHash> object(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

class ClientCacheTest : public ::testing::Test {
 protected:
  ClientCacheTest() : client([](M2Client*) -> M2Connection* { return nullptr; }) {}

  void SetUp() override {
    dispatched();
    toDaemon(plugin);
  }

  M2::M2Cache& cache() { return *client.getCache(); }
  M2::M2SubscriptionTracker& tracker() { return *client.getSubscriptionTracker(); }
  std::string own() const { return M2Utils::makeVantorChannel("attributes"); }
  void put(const std::string& channel, const std::string& json) {
    cache().update(channel, *object(json), "m1", false);
  }
  // A managed device whose cache holds what it needs to run, or lacks its
  // peer id.
  void managedDevice(bool enough) {
    cache().clear();
    cache().setManaged(true);
    put(own(),
        enough ? R"({"managed":true,"peer_id":17,"logging":{"level":"debug"}})" : R"({"managed":true})");
    put("peer:17:attributes", R"({"vantor_uid":")" + DeviceUtils::getQTF_UID() +
                                  R"(","hit":"2001:10::17","lsi":"1.0.0.17","a":1,"b":2})");
    put("system::attributes", R"({"syslog":{"host":"192.0.2.9"}})");
  }

  conntest::DeviceFolder folder;
  cacheupdatetest::PluginQueue plugin;
  M2Client client;
};

TEST_F(ClientCacheTest, ManageCacheStateAccumulatesUntilTheCacheCompletes) {
  struct Case {
    const char* name;
    bool pending;  // a subscription still waits for its answer
    M2::M2CacheState before;
    bool enough;  // the cache holds what the device needs
    int accumulated;
    bool accumulatedChange;
    int types;
    bool forceFull;
    int result;
    M2::M2CacheState after;
    int accumulatedAfter;
  };
  const Case cases[] = {
      {"pending after completion: updating", true, M2::Complete, true, 0, false, 0x60005, false, 0,
       M2::Updating, 0x4},
      {"pending at the start stays initial", true, M2::Initial, true, 0, false, 0x60005, false, 0,
       M2::Initial, 0x4},
      {"complete stays complete", false, M2::Complete, true, 0x8, true, 0x4, false, 0, M2::Complete, 0x8},
      {"incomplete waits for data", false, M2::Initial, false, 0, false, 0x60005, false, 0, M2::Initial, 0x4},
      {"completes with changes", false, M2::Initial, true, 0x8, true, 0x60005, false, 0xC, M2::Complete, 0},
      {"completes without changes", false, M2::Initial, true, 0x8, false, 0x60005, false, 0, M2::Complete, 0},
      {"completes, forced", false, M2::Updating, true, 0x8, false, 0x60005, true, 0xC, M2::Complete, 0},
      {"only the low bits are kept", true, M2::Initial, true, 0, false, 0x2A60009, false, 0, M2::Initial,
       0x8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managedDevice(c.enough);
    tracker().reset();
    tracker().clearUpdates();
    if (c.pending) tracker().setSubscriptionStatus("peer:18:attributes", M2::SubscribeSent);
    tracker().addUpdate(c.accumulated, c.accumulatedChange);
    cache().setState(c.before);

    EXPECT_EQ(client.manageCacheState(c.types, c.forceFull), c.result);
    EXPECT_EQ(cache().getState(), c.after);
    EXPECT_EQ(tracker().getUpdateTypes(), c.accumulatedAfter);
  }
}

// What waited while the cache was incomplete comes back with the update that
// completes it.
TEST_F(ClientCacheTest, TheCompletingUpdateReturnsWhatWasAccumulated) {
  managedDevice(false);
  tracker().clearUpdates();
  EXPECT_EQ(client.manageCacheState(0x40009, true), 0);
  EXPECT_EQ(client.manageCacheState(0x10, false), 0);
  put(own(), R"({"managed":true,"peer_id":17})");
  EXPECT_EQ(client.manageCacheState(0x20005, false), 0x1C);
  EXPECT_EQ(cache().getState(), M2::Complete);
  // Nothing changed since: the next completion has nothing to run.
  cache().setState(M2::Initial);
  EXPECT_EQ(client.manageCacheState(0x4, false), 0);
}

TEST_F(ClientCacheTest, SaveNowWritesTheCacheWhateverElseHappens) {
  managedDevice(true);
  tracker().setSubscriptionStatus("peer:18:attributes", M2::SubscribeSent);
  const std::string file = folder.dir.file("m2_cache");
  FileUtils::removeFile(file);
  EXPECT_EQ(client.manageCacheState(0x820001, false), 0);
  EXPECT_TRUE(FileUtils::fileExists(file));
}

// One stored update reaches the features ("m2mh") and the daemon by the
// bits of its mask.
TEST_F(ClientCacheTest, ProcessChangesDeliversDeltasByTheMask) {
  const std::string peer = "peer:17:attributes";
  struct Case {
    const char* name;
    std::string channel;
    std::string data;
    int types;
    bool changed;
    bool features;
    bool daemon;
    std::string delta;  // "" when the delta is the data
  };
  const std::string uid = DeviceUtils::getQTF_UID();
  const Case cases[] = {
      {"features", peer, R"({"b":3})", 0x40001, true, true, false, ""},
      {"daemon", peer, R"({"b":3})", 0x20001, true, false, true, ""},
      {"both", peer, R"({"b":3})", 0x60001, true, true, true, ""},
      {"unchanged", peer, R"({"b":3})", 0x60001, false, false, false, ""},
      {"unchanged, always", peer, R"({"b":3})", 0xE0001, false, true, true, ""},
      {"not stored", peer, R"({"b":3})", 0x50001, false, true, false, ""},
      {"no delta bit", peer, R"({"b":3})", 0x60000, true, false, false, ""},
      {"whole channel", peer, R"({"b":2})", 0x440001, true, true, false,
       R"({"peer:17:attributes":{"a":1,"b":2,"hit":"2001:10::17","lsi":"1.0.0.17","vantor_uid":")" + uid +
           R"("}})"},
      {"dependents", own(), R"({"logging":{"level":"debug"}})", 0x2040001, true, true, false,
       R"({"system::attributes":{"syslog":{"host":"192.0.2.9"}},"vantor:)" + uid +
           R"(:attributes":{"logging":{"level":"debug"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managedDevice(true);
    cache().setState(M2::Complete);
    const std::string delta = c.delta.empty() ? R"({")" + c.channel + R"(":)" + c.data + "}" : c.delta;

    client.processChanges(c.channel, *object(c.data), c.types, c.changed);

    EXPECT_EQ(dispatched(),
              c.features ? std::vector<std::string>{"config delta " + delta} : std::vector<std::string>{});
    EXPECT_EQ(toDaemon(plugin),
              c.daemon ? std::vector<std::string>{"config delta " + delta} : std::vector<std::string>{});
  }
}

// On the primary of an HA pair the partner's peer channel is not delivered as
// a delta, but the change still asks for a full update.
TEST_F(ClientCacheTest, ADeltaTheHaRulesRefuseReachesNoOneButTheFullUpdateStands) {
  managedDevice(true);
  put(M2Utils::makeVantorChannel("ha"),
      R"({"primary":")" + DeviceUtils::getQTF_UID() + R"(","secondary_peer_id":"30"})");
  std::set<std::string> wanted;
  cache().calculateDynamicChannels(wanted);
  put("peer:30:attributes", R"({"lsi":"1.0.0.30"})");
  cache().setState(M2::Complete);
  const int pendingBefore = cache().pendingUpdateTypes();

  client.processChanges("peer:30:attributes", *object(R"({"lsi":"1.0.0.31"})"), 0x6000D, true);

  EXPECT_EQ(dispatched(), std::vector<std::string>{});
  EXPECT_EQ(toDaemon(plugin), std::vector<std::string>{});
  EXPECT_EQ(cache().pendingUpdateTypes() & ~pendingBefore & 0xC, 0xC);
}

// A manager's value of 1 MB, read off the wire into the cache and loaded
// into the overlay model, and 5 unrelated updates after it: the log grows by
// the lines' bounded values, not by the value each time a line quotes it.
TEST_F(ClientCacheTest, AHugeValueFromTheManagerLogsABoundedAmount) {
  managedDevice(true);
  const std::string devices = M2Utils::makeVantorChannel("devices");
  const std::string peer = "peer:17:attributes";
  tracker().setSubscriptionStatus(devices, M2::Subscribed);
  tracker().setSubscriptionStatus(peer, M2::Subscribed);
  cache().setState(M2::Complete);
  GlobalCapture capture;
  M2MessageReader reader;
  const auto fromTheWire = [&](const std::string& channel, int marker, const std::string& data) {
    const std::string wire = "update 7 {\"channel\":\"" + channel + "\",\"marker\":\"m" +
                             std::to_string(marker) + "\",\"data\":" + data + "}\n";
    for (size_t at = 0; at < wire.size(); at += 4095) {
      reader.read(wire.data() + at, static_cast<unsigned>(std::min<size_t>(4095, wire.size() - at)));
      while (M2Message* next = reader.getNext()) {
        std::unique_ptr<M2Message> message(next);
        client.handlePollResponse(message.get());
      }
    }
    // The manager answers the subscriptions the update asked for; then the
    // delayed round runs, at once.
    std::set<std::string> wanted;
    cache().calculateDynamicChannels(wanted);
    for (const std::string& channel : wanted) tracker().setSubscriptionStatus(channel, M2::Subscribed);
    cache().setState(M2::Complete);
    cache().scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    dispatched();
    toDaemon(plugin);
  };
  const std::string ip(1 << 20, 'A');
  fromTheWire(devices, 1, R"({"1":{"name":"cam","ip":")" + ip + R"("}})");
  for (int i = 0; i < 5; ++i) fromTheWire(peer, 2 + i, R"({"a":)" + std::to_string(10 + i) + "}");

  const std::vector<CapturedLine> lines = capture.snapshot();
  size_t bytes = 0;
  int quoting = 0;
  for (const CapturedLine& line : lines) {
    bytes += line.header.size() + line.content.size() + 2;
    if (line.content.find("Local devices without a valid ip") != std::string::npos) {
      ++quoting;
      EXPECT_NE(line.content.find("ip=AAAA"), std::string::npos) << line.content.substr(0, 200);
      EXPECT_NE(line.content.find("...(1048576 bytes)"), std::string::npos) << line.content.substr(0, 200);
    }
  }
  // The device is reported at each of the 6 loads of the model, each time
  // with a bounded value: some 50 KB in all, where the whole value in each
  // would make more than 6 MB.
  EXPECT_EQ(quoting, 6);
  EXPECT_LT(bytes, 8u * BasicLog::MessageContent::kMaxValueBytes) << lines.size() << " lines";
}

}  // namespace
