// The overlay model built from the cache: what its data source shows, the
// alerts of a failed build, and the models that holders keep; and the
// locked key reads of the features.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2CacheDataSource.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/client/M2Client.h"
#include "vantor-common/overlay/M2OverlayConfig.h"

namespace {

using cachetest::CacheFixture;
using cachetest::kUid;
using cachetest::own;
using M2::CacheInternals;
using M2::M2Cache;
using M2::M2CacheDataSource;

// The uid is repeated as a literal in the primary's peer channel in makeSecondary; the two have to
// stay the same.
const std::string kPrimaryM2CacheModel = "QTF@61937#primary";

// The client as the cache sees it: a session or none, and the alerts it
// was handed.
class AlertClient : public M2::ClientLink {
 public:
  // The link is a single global pointer, so only one such client can be in place at a time. The
  // destructor clears it, or the cache would be left calling a destroyed object.
  AlertClient() { M2::setClientLink(this); }
  ~AlertClient() override { M2::setClientLink(nullptr); }

  bool isDeviceManaged() const override { return true; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return session; }
  bool hasSession() const override { return session; }
  void setConnectionError() override {}
  // Records the alert even when there is no session and false is returned. An empty list therefore
  // proves that the cache never offered one, not merely that sending failed. The text is kept
  // because the alert itself is destroyed on return.
  bool publishVantorAlert(std::unique_ptr<JsonHash> alert) override {
    alerts.push_back(alert->toString());
    return session;
  }

  bool session = true;
  std::vector<std::string> alerts;
};

using Names = std::set<std::string>;

// Reduces a match result to its names, so that it can be compared with an expected set without
// looking at the nodes.
Names names(const std::map<std::string, const JsonNode*>& channels) {
  Names out;
  for (const auto& [name, node] : channels) out.insert(name);
  return out;
}

// Tests call initialize, then fill, then makeSecondary if they need a pair; the peer ids in the
// two helpers fit together, with 17 as this device in both.
class ModelTest : public CacheFixture {
 protected:
  // Enough for a valid model: own attributes, system attributes, own peer.
  void fill(M2Cache& c, const std::string& lsi = "1.0.0.17") {
    c.setManaged(true);
    put(c, own("attributes"), R"({"managed":true,"peer_id":17})");
    put(c, "system::attributes", R"({})");
    put(c, "peer:17:attributes",
        R"({"vantor_uid":"QTF@61937#dev-1","lsi":")" + lsi + R"(","hit":"2001:10::17"})");
    put(c, "peer:30:attributes", R"({"vantor_uid":"QTF@61937#p30","lsi":"1.0.0.30","hit":"2001:10::30"})");
  }
  // The secondary of an HA pair whose primary is peer 5.
  void makeSecondary(M2Cache& c) {
    // This is set on DeviceUtils, not on the cache passed in, so it is not bound to the life of c.
    DeviceUtils::addCapability("ha2.0", false);
    put(c, own("ha"),
        R"({"primary":")" + kPrimaryM2CacheModel + R"(","secondary":")" + kUid +
            R"(","primary_peer_id":"5","secondary_peer_id":"17"})");
    for (const char* attribute : {"attributes", "devices", "policy", "monitors"})
      put(c, "vantor:" + kPrimaryM2CacheModel + ":" + attribute, R"({"x":1})");
    put(c, "peer:5:attributes", R"({"vantor_uid":"QTF@61937#primary","lsi":"1.0.0.5","hit":"2001:10::5"})");
    // Comes last, since the role is read from the "ha" channel stored above.
    CacheInternals::setHAVars(c);
  }
};

TEST_F(ModelTest, DataSourceHidesThePartnersChannelsOnASecondary) {
  M2Cache c(&tracker);
  c.initialize();
  fill(c);
  makeSecondary(c);
  const Names partner = {"vantor:" + kPrimaryM2CacheModel + ":attributes",
                         "vantor:" + kPrimaryM2CacheModel + ":devices",
                         "vantor:" + kPrimaryM2CacheModel + ":policy",
                         "vantor:" + kPrimaryM2CacheModel + ":monitors", "peer:5:attributes"};
  // The expected names are taken from the store and not listed by hand, so a channel added to the
  // fixture later is expected to be visible unless it is also named in partner.
  Names all;
  for (const auto& [name, channel] : CacheInternals::store(c)) all.insert(name);
  Names visible;
  for (const std::string& name : all)
    if (partner.count(name) == 0) visible.insert(name);

  const M2CacheDataSource secondary(&c);
  for (const std::string& name : partner) {
    SCOPED_TRACE(name);
    // A hidden channel looks exactly like one that does not exist, although the store still holds
    // it.
    EXPECT_EQ(secondary.getChannel(name), nullptr);
  }
  // What it shows are the store's own entries, not copies.
  EXPECT_EQ(secondary.getChannel("peer:17:attributes"),
            CacheInternals::store(c).findChannel("peer:17:attributes"));
  EXPECT_EQ(secondary.getChannel("peer:99:attributes"), nullptr);
  // Empty arguments match any name, so this covers the whole store apart from the five hidden
  // channels.
  EXPECT_EQ(names(secondary.matchChannels("", "")), visible);
  EXPECT_EQ(names(secondary.matchChannels("peer", "attributes")),
            (Names{"peer:17:attributes", "peer:30:attributes"}));
  EXPECT_EQ(names(secondary.matchChannels("vantor", "")), (Names{own("attributes"), own("ha")}));

  // Once the pair is gone nothing is hidden.
  put(c, own("ha"), R"({})");
  CacheInternals::setHAVars(c);
  // A second data source is built after the role has changed; the test does not rely on the first
  // one noticing.
  const M2CacheDataSource single(&c);
  EXPECT_NE(single.getChannel("peer:5:attributes"), nullptr);
  EXPECT_EQ(names(single.matchChannels("", "")), all);
}

// Each rebuild puts a new object in place and never alters the one handed out before. A feature
// that holds a shared_ptr can go on reading a consistent model while the cache moves on.
TEST_F(ModelTest, RebuildInstallsANewModelAndHoldersKeepTheirs) {
  M2Cache c(&tracker);
  c.initialize();
  // Before the first build there is no model at all, so callers have to be ready for null.
  EXPECT_EQ(c.getM2OverlayConfig(), nullptr);
  fill(c);
  c.updateM2OverlayConfig();
  const std::shared_ptr<M2OverlayConfig> held = c.getM2OverlayConfig();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->isValid());
  EXPECT_EQ(held->getPeerID(), 17);
  ASSERT_NE(held->lookupPeer(int64_t{30}), nullptr);

  put(c, "peer:17:attributes", R"({"vantor_uid":"QTF@61937#dev-1","lsi":"1.0.0.71","hit":"2001:10::17"})");
  CacheInternals::store(c).deleteChannel("peer:30:attributes");
  c.updateM2OverlayConfig();
  const std::shared_ptr<M2OverlayConfig> fresh = c.getM2OverlayConfig();
  // This compares addresses, which is reliable here because held keeps the first model alive and
  // its memory cannot be reused.
  ASSERT_NE(fresh, held);
  EXPECT_EQ(fresh->lookupPeer(int64_t{30}), nullptr);
  EXPECT_EQ(fresh->localPeer->getActiveLsi().toString(), "1.0.0.71");
  // The earlier model is as it was built.
  ASSERT_NE(held->lookupPeer(int64_t{30}), nullptr);
  EXPECT_EQ(held->localPeer->getActiveLsi().toString(), "1.0.0.17");
}

TEST_F(ModelTest, TheModelOfASecondaryDoesNotSeeThePrimarysPeer) {
  M2Cache c(&tracker);
  c.initialize();
  fill(c);
  makeSecondary(c);
  c.updateM2OverlayConfig();
  const std::shared_ptr<M2OverlayConfig> model = c.getM2OverlayConfig();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->lookupPeer(int64_t{5}), nullptr);
  // Peer 30 is the control: it shows that the primary's peer is missing because it is hidden, not
  // because the model is empty.
  EXPECT_NE(model->lookupPeer(int64_t{30}), nullptr);
}

// An alert needs both a managed device and a session. The problem is made by deleting the own peer
// channel, which also turns the model invalid.
TEST_F(ModelTest, LoadProblemsBecomeAlertsOnlyWithASession) {
  struct Case {
    const char* what;
    bool managed;
    bool session;
    bool problems;
    std::vector<std::string> alerts;
  };
  const std::string missing =
      R"({"event_type":"m2_warning","msg":"No local peer::attributes channel found in M2OverlayConfig"})";
  const Case cases[] = {
      {"managed, session", true, true, true, {missing}},
      {"managed, no session", true, false, true, {}},
      {"unmanaged, session", false, true, true, {}},
      {"a model without problems", true, true, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Declared before the cache, so it is destroyed after it and the link stays valid for the
    // cache's whole life.
    AlertClient client;
    client.session = tc.session;
    M2Cache c(&tracker);
    c.initialize();
    fill(c);
    if (tc.problems) CacheInternals::store(c).deleteChannel("peer:17:attributes");
    // Has to follow fill, which sets managed to true.
    c.setManaged(tc.managed);
    c.updateM2OverlayConfig();
    EXPECT_EQ(client.alerts, tc.alerts);
    // An invalid model is installed all the same.
    ASSERT_NE(c.getM2OverlayConfig(), nullptr);
    EXPECT_EQ(c.getM2OverlayConfig()->isValid(), !tc.problems);
  }
}

TEST_F(ModelTest, CollectTakesTheNamedKeysOfMatchingChannels) {
  M2Cache c(&tracker);
  c.initialize();
  fill(c);
  put(c, "monitor:1:attributes", R"({"target":"10.0.0.1","interval":5,"other":true})");
  put(c, "monitor:2:attributes", R"({"interval":9})");
  put(c, "monitor:3:state", R"({"target":"x"})");

  std::map<std::string, std::unique_ptr<JsonHash>> out;
  // This entry is there to be replaced: after collect only the fresh keys remain, with no merge of
  // "old". The entry "kept" matches no channel and must stay as it is.
  out["monitor:2:attributes"] = cachetest::obj(R"({"old":1})");
  out["kept"] = cachetest::obj(R"({"k":1})");
  // monitor:3:state fails on the last part of its name and is not collected. From monitor:1 the
  // key "other" is left behind because it was not asked for.
  c.collect("monitor", "attributes", {"target", "interval"}, out);
  // The hashes are turned into text because unique_ptr values would compare by address.
  std::map<std::string, std::string> got;
  for (const auto& [name, values] : out) got[name] = values->toString();
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"kept", R"({"k":1})"},
                     {"monitor:1:attributes", R"({"interval":5,"target":"10.0.0.1"})"},
                     // A channel without a key still has its entry.
                     {"monitor:2:attributes", R"({"interval":9})"},
                 }));
}

}  // namespace

// The connection reads its settings through the client's cache: a missing
// key stays "not set".
TEST_F(ModelTest, TheClientReadsItsCache) {
  // The factory returns no connection; the test needs only the client and the cache inside it.
  M2Client client([](M2Client*) -> M2Connection* { return nullptr; });
  std::string text = "untouched";
  bool flag = false;
  EXPECT_FALSE(client.cacheString("peer:-1:attributes", "hit", text));

  M2Cache& c = *client.getCache();
  put(c, "peer:-1:attributes", R"({"hit":"2001:10::1"})");
  put(c, "system::attributes", R"({"dirigon_hip":true,"m2_over_tls":false})");
  EXPECT_TRUE(client.cacheString("peer:-1:attributes", "hit", text));
  EXPECT_EQ(text, "2001:10::1");
  EXPECT_TRUE(client.cacheBool("system::attributes", "dirigon_hip", flag));
  EXPECT_TRUE(flag);
  // A stored false is a found value: the call returns true and the flag turns from true to false,
  // which sets it apart from a missing key.
  EXPECT_TRUE(client.cacheBool("system::attributes", "m2_over_tls", flag));
  EXPECT_FALSE(flag);
  // Set to true again so that a missing key written as false would be noticed.
  flag = true;
  EXPECT_FALSE(client.cacheBool("system::attributes", "m2_over_hip", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(client.cacheString("peer:-2:attributes", "hit", text));
  // The text still holds the value read earlier, so a failed lookup leaves the caller's variable,
  // and any default in it, alone.
  EXPECT_EQ(text, "2001:10::1");
}
