/*
 * Loads the gateway's own attributes from a set of JSON channels and checks which bypass peers,
 * bypass gateways and DNS servers result. loadAttrs wraps the channels in an M2JsonDataSource,
 * picks the gateway's own channel and the system channel from it and hands all three to load,
 * which reads further channels through the source. Tests start from a fixture file and replace
 * single channels before loading, since a change made afterwards would not reach the returned
 * attributes. The last test checks the data source by itself: look-up by full name, and matching
 * by the parts of a name.
 */
#include "vantor-common/overlay/M2VantorAttrs.h"

#include <gtest/gtest.h>

#include "vantor-common/overlay/M2DataSource.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayFixture.h"

namespace {

using overlay_test::fixture;
using overlay_test::OverlayTest;
using overlay_test::setChannel;

using AttrsTest = OverlayTest;

// Both look-ups are dereferenced unchecked, so the gateway's own channel and "system::attributes"
// must be present as JSON objects. The source ends with this function, while the result is
// returned by value.
M2VantorAttrs loadAttrs(const JsonHash& channels, const std::string& own) {
  M2JsonDataSource source(&channels);
  M2VantorAttrs attrs;
  attrs.load(source, *source.getChannel(own), *source.getChannel("system::attributes"));
  return attrs;
}

TEST_F(AttrsTest, BypassGatewayWithRegions) {
  auto channels = fixture("bypass-gateway.json");
  const M2VantorAttrs attrs = loadAttrs(*channels, "vantor:QTF@61937#HQ40:attributes");
  EXPECT_EQ(attrs.peerId, 40);
  EXPECT_TRUE(attrs.isBypassGateway);
  EXPECT_FALSE(attrs.relay);
  // Its own id, the listed peers, and the "bypass_region" members of the
  // region channels 3 and 4; region 9 has no channel.
  EXPECT_EQ(attrs.bypassPeers, (std::set<int64_t>{12, 13, 21, 31, 40}));
  EXPECT_TRUE(logged("Invalid peer_id in bypass channel", {"channel=region:3:attributes"}));
  EXPECT_TRUE(logged("Missing bypass channel", {"region_id=9"}));
  // "local::attributes" names no bypass gateway.
  EXPECT_EQ(attrs.bypassGateway, -1);
  EXPECT_TRUE(attrs.bypassGatewayIds.empty());
  EXPECT_FALSE(attrs.localBypass);

  // Without "bypass_peers" only the regions add peers.
  setChannel(*channels, "vantor:QTF@61937#HQ40:attributes",
             R"({"peer_id": 40, "is_bypass_gateway": true, "regions": [4]})");
  // Peer 31 comes from region 4 and 40 is the gateway's own id. The missing list is logged but
  // does not stop the regions from being read.
  EXPECT_EQ(loadAttrs(*channels, "vantor:QTF@61937#HQ40:attributes").bypassPeers,
            (std::set<int64_t>{31, 40}));
  EXPECT_TRUE(logged("No bypass_peers array found"));

  // The whole load of a bypass gateway.
  auto full = fixture("bypass-gateway.json");
  // The configuration takes the bare uid and finds the gateway's channel by itself, whereas
  // loadAttrs is given the full channel name.
  M2OverlayConfig cfg("QTF@61937#HQ40");
  cfg.load(*full);
  EXPECT_TRUE(cfg.isValid());
  EXPECT_TRUE(cfg.isBypassGateway());
  EXPECT_EQ(cfg.localPeer->name, "hq-bypass");
}

TEST_F(AttrsTest, NoBypassGatewayIgnoresBypassPeers) {
  auto channels = fixture("bypass-gateway.json");
  setChannel(*channels, "vantor:QTF@61937#HQ40:attributes",
             R"({"peer_id": 40, "regions": [3, 4], "bypass_peers": [12]})");
  const M2VantorAttrs attrs = loadAttrs(*channels, "vantor:QTF@61937#HQ40:attributes");
  // The gateway's own id is in the set even here, so a set of size one means that no other peer is
  // bypassed.
  EXPECT_EQ(attrs.bypassPeers, std::set<int64_t>{40});
  // The fixture's regions are named in this channel too. Without "is_bypass_gateway" they are not
  // followed, so no missing channel is reported.
  EXPECT_FALSE(logged("Missing bypass channel"));
}

TEST_F(AttrsTest, LocalAttributesAndBypassGatewayIds) {
  struct Case {
    const char* name;
    const char* local;  // null: no channel
    int64_t bypassGateway;
    std::set<int64_t> ids;
    bool localBypass;
  };
  // Gateway 40 also brings in 41 and 42 from the other channels, but gateway 0 yields an empty
  // set: zero stands for no gateway, and the further ids are then not collected either.
  const std::vector<Case> cases = {
      {"no channel", nullptr, 0, {}, false},
      {"no bypass_gateway", R"({"local_bypass": true})", -1, {}, true},
      {"gateway and region", R"({"bypass_gateway": 40})", 40, {40, 41, 42}, false},
      {"gateway 0", R"({"bypass_gateway": 0})", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channels = fixture("gateway.json");
    if (c.local == nullptr)
      channels->erase("local::attributes");
    else
      setChannel(*channels, "local::attributes", c.local);
    const M2VantorAttrs attrs = loadAttrs(*channels, "vantor:QTF@61937#A1B2C3:attributes");
    EXPECT_EQ(attrs.bypassGateway, c.bypassGateway);
    EXPECT_EQ(attrs.bypassGatewayIds, c.ids);
    EXPECT_EQ(attrs.localBypass, c.localBypass);
  }
  // The line comes from the first case; the capture covers the whole test, so it can be checked
  // after the loop.
  EXPECT_TRUE(logged("No local::attributes channel available"));
}

TEST_F(AttrsTest, BypassDnsServers) {
  auto channels = fixture("gateway.json");
  const M2VantorAttrs attrs = loadAttrs(*channels, "vantor:QTF@61937#A1B2C3:attributes");
  // The result is a set of parsed addresses, so the order in the channel does not matter, and IPv4
  // and IPv6 servers are held together.
  EXPECT_EQ(attrs.bypassDnsServers, (std::set<IPAddress>{IPAddress(std::string("10.9.9.9")),
                                                         IPAddress(std::string("2001:db8::53"))}));
  EXPECT_EQ(attrs.peerId, 12);
  EXPECT_TRUE(attrs.relay);
}

// A reset returns the role fields to their defaults but keeps the peer id, the local bypass
// setting and the collected gateway ids. Afterwards bypassGateway is 0 while bypassGatewayIds
// still holds 7.
TEST_F(AttrsTest, Reset) {
  auto channels = fixture("bypass-gateway.json");
  setChannel(*channels, "local::attributes", R"({"bypass_gateway": 7, "local_bypass": true})");
  M2VantorAttrs attrs = loadAttrs(*channels, "vantor:QTF@61937#HQ40:attributes");
  // This fixture's gateway is no relay, so the field is set by hand; otherwise the check after the
  // reset would pass without a reset.
  attrs.relay = true;
  attrs.reset();
  EXPECT_FALSE(attrs.relay);
  EXPECT_FALSE(attrs.isBypassGateway);
  EXPECT_EQ(attrs.bypassGateway, 0);
  EXPECT_EQ(attrs.peerId, 40);
  EXPECT_TRUE(attrs.localBypass);
  EXPECT_EQ(attrs.bypassGatewayIds, (std::set<int64_t>{7, 41}));
}

}  // namespace

namespace {

// getChannel returns a channel only if its value is an object, while matchChannels goes by the
// name alone. That is why "peer:2:attributes", a text, is null in the one and listed by the other.
TEST(M2JsonDataSource, ChannelsOfOneObject) {
  auto root = overlay_test::parseObject(
      R"({"peer:1:attributes": {"a": 1}, "peer:2:attributes": "text", "peer:3:status": {},
          "xpeer:4:attributes": {}, "system::attributes": [], "local::attributes": {}})");
  // The source is given a plain pointer, so the parsed root has to stay alive as long as the
  // source is used.
  const M2JsonDataSource source(root.get());
  EXPECT_NE(source.getChannel("peer:1:attributes"), nullptr);
  EXPECT_EQ(source.getChannel("peer:2:attributes"), nullptr);
  EXPECT_EQ(source.getChannel("system::attributes"), nullptr);
  EXPECT_EQ(source.getChannel("missing"), nullptr);
  std::vector<std::string> names;
  for (const auto& entry : source.matchChannels("peer", "attributes")) names.push_back(entry.first);
  // "xpeer:4:attributes" is left out because the first part must match from the start of the name,
  // and "peer:3:status" because its last part differs.
  EXPECT_EQ(names, (std::vector<std::string>{"peer:1:attributes", "peer:2:attributes"}));
  // Empty parts put no condition on the name, so the six channels all match, whatever their JSON
  // type.
  EXPECT_EQ(source.matchChannels("", "").size(), 6u);
  EXPECT_TRUE(M2JsonDataSource(nullptr).matchChannels("peer", "").empty());
}

}  // namespace
