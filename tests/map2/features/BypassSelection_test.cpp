// Which gateways the regions offer and how each device ranks them.
#include "map2/features/BypassSelection.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Checks how gateway candidates are chosen and ordered: the SHA-256 digest, the per-device ranking
// that follows it, the match of a device's regions to the gateways they offer, and copying a
// status while another thread stores to it. Inputs are plain values and JSON parsed in the test.
// Rankings are compared as lists of peer ids, which this helper takes out in ranked order.
std::vector<int64_t> idsBypassSelection(const std::vector<bypass::Candidate>& ranked) {
  std::vector<int64_t> out;
  for (const auto& c : ranked) out.push_back(c.peerId);
  return out;
}

TEST(BypassSelection, Sha256HexDigest) {
  EXPECT_EQ(bypass::getSHA256Digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bypass::getSHA256Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BypassSelection, RendezvousRankingPerDevice) {
  const std::vector<bypass::Candidate> gws = {{11, IPAddress(std::string("2001:10::11"))},
                                              {12, IPAddress(std::string("2001:10::12"))},
                                              {13, IPAddress(std::string("2001:10::13"))}};
  // Ranks the gateways for one device and checks each neighbouring pair. The comparison is strict,
  // so two entries left with the same digest would fail as well.
  const auto order = [&](const std::string& own) {
    auto ranked = bypass::rankGateways(gws, own);
    // Ascending digests of the gateway's HIT text and the device's.
    for (size_t i = 1; i < ranked.size(); ++i)
      EXPECT_LT(bypass::getSHA256Digest(ranked[i - 1].hit.toString() + own),
                bypass::getSHA256Digest(ranked[i].hit.toString() + own));
    return idsBypassSelection(ranked);
  };
  const auto a = order("2001:20::1");
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(order("2001:20::1"), a) << "the same device ranks the same way";
  // Some device among a few ranks them differently.
  bool differs = false;
  // Three gateways have only six orders, so one other device could share the first one's; up to
  // eight are tried, stopping at the first that differs.
  for (int d = 2; d < 10 && !differs; ++d) differs = order("2001:20::" + std::to_string(d)) != a;
  EXPECT_TRUE(differs);
  auto reversed = gws;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(idsBypassSelection(bypass::rankGateways(reversed, "2001:20::1")), a)
      << "input order does not matter";

  // Two peers behind one HA HIT: one key, the larger id stays.
  const std::vector<bypass::Candidate> pair = {{21, IPAddress(std::string("2001:10::99"))},
                                               {20, IPAddress(std::string("2001:10::99"))}};
  // The same HIT text and device text give equal digests, so the two candidates collapse into one
  // entry.
  EXPECT_EQ(idsBypassSelection(bypass::rankGateways(pair, "2001:20::1")), (std::vector<int64_t>{21}));
}

TEST(BypassSelection, RegionMatch) {
  // After the two usable regions come one without gateways, one without an id, a bare string and
  // one whose id is text. Gateways 14 and 15 must therefore never appear, even though "1" looks
  // like region 1.
  const char* sys = R"([{"id":1,"bypass_gateway_ids":[11,12]},{"id":2,"bypass_gateway_ids":[13]},
                        {"id":3},{"bypass_gateway_ids":[14]},"junk",{"id":"1","bypass_gateway_ids":[15]}])";
  // One non-number empties the whole result: [1,"2"] gives nothing, not region 1's gateways.
  struct Case {
    const char* name;
    const char* mine;  // null: absent
    const char* system;
    std::set<int64_t> expected;
  } cases[] = {
      {"both regions", "[1,2]", sys, {11, 12, 13}},
      {"a region without gateways", "[3]", sys, {}},
      {"a non-number in the device's list", "[1,\"2\"]", sys, {}},
      {"no device regions", nullptr, sys, {}},
      {"no system regions", "[1]", nullptr, {}},
      {"disabled gateway left out", "[2,1]", sys, {11, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonHash doc;
    std::string text = "{";
    // A null member leaves its key out of the document, so the lookup meets an absent key and not
    // a JSON null.
    if (c.mine) text += std::string("\"mine\":") + c.mine;
    if (c.mine && c.system) text += ",";
    if (c.system) text += std::string("\"sys\":") + c.system;
    text += "}";
    ASSERT_TRUE(JsonUtil::parse(text, doc)) << text;
    // The filter hangs on the case's name; renaming the case would let gateway 12 back in.
    const bool dropTwelve = std::string(c.name) == "disabled gateway left out";
    const auto got = bypass::regionMatch(doc.getArrayValue("mine"), doc.getArrayValue("sys"),
                                         [&](int64_t id) { return !(dropTwelve && id == 12); });
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace

namespace {

// The monitor's worker writes while the feature copies for a new ranking.
TEST(BypassProbeConcurrency, StatusCopiedWhileWritten) {
  auto list = std::make_shared<std::vector<bypass::gw_status>>();
  // Added before the worker starts, so the vector does not reallocate under its writes.
  list->emplace_back(11, IPAddress(std::string("2001:10::11")));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int64_t i = 1; !stop.load(); ++i) {
      (*list)[0].status.store(i % 2 ? bypass::gw_status::Up : bypass::gw_status::Failed);
      (*list)[0].last_data.store(i);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    const bypass::gw_status copy = (*list)[0];
    // EXPECT, not ASSERT: an early return would destroy a thread still joinable and end the
    // process.
    EXPECT_EQ(copy.peer_id, 11);
    EXPECT_GE(copy.last_data.load(), 0);
  }
  stop = true;
  // Once joined, nothing writes any more, so the copy and the original must agree.
  worker.join();
  const bypass::gw_status last = (*list)[0];
  EXPECT_EQ(last.status.load(), (*list)[0].status.load());
}

}  // namespace
