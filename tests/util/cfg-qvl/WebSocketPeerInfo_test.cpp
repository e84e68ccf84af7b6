// The candidates a websocket session tries, one per connection attempt.
#include "util/cfg-qvl/WebSocketPeerInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Both arguments go into the JSON text unescaped, so they must hold no quote or backslash. The
// parsed node lives only until the LinkInfo has been built from it.
LinkInfo linkWebSocketPeerInfo(const std::string& iface, const std::string& ipWebSocketPeerInfo) {
  std::unique_ptr<JsonNode> node(
      JsonUtil::parse("{\"iface\":\"" + iface + "\",\"ip\":\"" + ipWebSocketPeerInfo + "\",\"traffic\":1}"));
  return LinkInfo(*node);
}

IPAddress ipWebSocketPeerInfo(const char* text) {
  return IPAddress(std::string(text));
}

using Candidate = std::pair<std::string, IPAddress>;

// Each call moves the cursor inside `info`, so the caller's object is used up by n candidates and
// a later next() goes on from there.
std::vector<Candidate> take(WebSocketPeerInfo& info, int n) {
  std::vector<Candidate> out;
  for (int i = 0; i < n; ++i) out.push_back(info.next());
  return out;
}

// What next() gives once nothing is left. A candidate without a link has an empty interface name
// too, so only the invalid address marks the end.
const Candidate kDone{"", IPAddress::INVALID_ADDRESS};

// Links form the outer loop and addresses the inner one: b6 stands between a4 and c4 in the list,
// yet eth0 skips it and it comes only with wwan0.
TEST(WebSocketPeerInfo, CandidatesLinkByLinkOfTheirFamily) {
  const IPAddress a4 = ipWebSocketPeerInfo("192.0.2.1"), b6 = ipWebSocketPeerInfo("2001:db8::2"),
                  c4 = ipWebSocketPeerInfo("192.0.2.3");
  struct Case {
    const char* name;
    std::vector<LinkInfo> links;
    // Ends with kDone twice, to show that next() stays at the end when called again and does not
    // wrap around.
    std::vector<Candidate> expected;
  } cases[] = {
      {"two links",
       {linkWebSocketPeerInfo("eth0", "10.0.0.1"), linkWebSocketPeerInfo("wwan0", "2001:db8:1::1")},
       {{"eth0", a4}, {"eth0", c4}, {"wwan0", b6}, kDone, kDone}},
      {"no links", {}, {{"", a4}, {"", b6}, {"", c4}, kDone, kDone}},
      {"no link of any address's family",
       {linkWebSocketPeerInfo("lte0", "fe80::1")},
       {{"lte0", b6}, kDone, kDone}},
  };
  for (Case& c : cases) {
    WebSocketPeerInfo info("relay.example", 8443, {a4, b6, c4}, c.links);
    EXPECT_EQ(take(info, static_cast<int>(c.expected.size())), c.expected) << c.name;
  }
  // Two IPv4 addresses and an IPv6 link leave no pair at all, so the very first call already gives
  // the end.
  WebSocketPeerInfo none("relay.example", 8443, {a4, c4}, {linkWebSocketPeerInfo("wwan0", "2001:db8:1::1")});
  EXPECT_EQ(none.next(), kDone);
  EXPECT_EQ(none.next(), kDone);
}

TEST(WebSocketPeerInfo, MovingStartsAgainAtTheFirstCandidate) {
  WebSocketPeerInfo info("relay.example", 0,
                         {ipWebSocketPeerInfo("192.0.2.1"), ipWebSocketPeerInfo("192.0.2.2")}, {});
  // Port 0 passed to the constructor turns into 443.
  EXPECT_EQ(info.port, 443);
  // Uses up both addresses, so the object is moved from while it stands at its end.
  info.next();
  info.next();
  EXPECT_EQ(info.next(), kDone);
  WebSocketPeerInfo moved(std::move(info));
  EXPECT_EQ(moved.host, "relay.example");
  EXPECT_EQ(moved.next(), Candidate("", ipWebSocketPeerInfo("192.0.2.1")));
  WebSocketPeerInfo assigned;
  // `moved` has already handed out its first address; the assignment must not carry that position
  // over.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.next(), Candidate("", ipWebSocketPeerInfo("192.0.2.1")));

  // With links the link being served starts again too.
  WebSocketPeerInfo linked(
      "relay.example", 443, {ipWebSocketPeerInfo("192.0.2.1"), ipWebSocketPeerInfo("2001:db8::2")},
      {linkWebSocketPeerInfo("eth0", "10.0.0.1"), linkWebSocketPeerInfo("wwan0", "2001:db8:1::1")});
  // Takes eth0 with 192.0.2.1. The next call then has to leave eth0, so both the link and the
  // address position have moved before the assignment.
  linked.next();
  EXPECT_EQ(linked.next(), Candidate("wwan0", ipWebSocketPeerInfo("2001:db8::2")));
  WebSocketPeerInfo relinked;
  relinked = std::move(linked);
  EXPECT_EQ(relinked.next(), Candidate("eth0", ipWebSocketPeerInfo("192.0.2.1")));
}

TEST(WebSocketPeerInfo, TextForm) {
  std::ostringstream text;
  text << WebSocketPeerInfo("relay.example", 8443,
                            {ipWebSocketPeerInfo("192.0.2.1"), ipWebSocketPeerInfo("2001:db8::2")},
                            {linkWebSocketPeerInfo("eth0", "10.0.0.1")});
  EXPECT_EQ(text.str(), "relay.example:8443 192.0.2.1 2001:db8::2 eth0");
  std::ostringstream empty;
  // A default-constructed object keeps port 0; the change to 443 seen above does not apply here.
  empty << WebSocketPeerInfo();
  EXPECT_EQ(empty.str(), ":0");
}

}  // namespace
