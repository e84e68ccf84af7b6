// The plug-in's requests as the protocol thread executes them: at most ten
// a call, in queue order, with invalid HITs skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HipEngineInput.h"
#include "util/cfg-qvl/HipdRequestQueue.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace velomar::test {
namespace {

std::string hit_text(const in6_addr& hit) {
  return hit_str(hit).text;
}

class CfgRequests : public EngineInput {
 protected:
  void TearDown() override {
    // Nothing left for the next test.
    std::unique_ptr<JsonHash> left[16];
    while (hipcfg_getHipdRequestQueue()->dequeue(left, 16) > 0) {
    }
    EngineInput::TearDown();
  }

  static void request(const std::string& json) {
    auto r = std::make_unique<JsonHash>();
    ASSERT_TRUE(JsonUtil::parse(json, *r)) << json;
    ASSERT_TRUE(hipcfg_getHipdRequestQueue()->enqueue(r));
  }
  void run(HipEngine& on) {
    on.use();
    hip_handle_cfg_requests(on.pt(), 1);
  }
};

std::vector<std::string> invalid_commands(const std::vector<CapturedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.content.find("hip_handle_cfg_requests received invalid command") != std::string::npos) {
      const size_t at = l.content.find("cmd=");
      out.push_back(at == std::string::npos ? l.content : l.content.substr(at + 4));
    }
  return out;
}

TEST_F(CfgRequests, TwelveRequestsTakeTwoCallsInQueueOrder) {
  make();
  for (int i = 0; i < 12; ++i) request(R"({"cmd":"word)" + std::to_string(i) + R"("})");
  std::vector<std::string> first, second;
  {
    GlobalCapture capture;
    run(a());
    first = invalid_commands(capture.lines);
  }
  {
    GlobalCapture capture;
    run(a());
    second = invalid_commands(capture.lines);
  }
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(second.size(), 2u);
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(first[i].find("word" + std::to_string(i)), std::string::npos) << first[i];
  EXPECT_NE(second[0].find("word10"), std::string::npos);
  EXPECT_NE(second[1].find("word11"), std::string::npos);
}

// "open" starts an exchange unless one is under way or up.
TEST_F(CfgRequests, OpenStartsAnExchangeOnlyWithoutATunnel) {
  struct Case {
    const char* name;
    int32_t state;  // UNASSOCIATED: no association
    bool starts;
  };
  const Case cases[] = {
      {"no association", UNASSOCIATED, true},
      {"closed", CLOSED, true},
      {"established", ESTABLISHED, false},
      {"I2 sent", I2_SENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    if (c.state != UNASSOCIATED) {
      a().use();
      _hip_assoc* x = init_hip_assoc(a().pt(), a().identity(), &b().hit());
      ASSERT_NE(x, nullptr);
      set_state(x, c.state);
    }
    request(R"({"cmd":"open","hits":[")" + hit_text(b().hit()) + R"("]})");
    GlobalCapture capture;
    run(a());
    EXPECT_EQ(logged(capture.lines, "Initiate BEX (admin request) for HIT <"), c.starts);
    const std::vector<EnginePacket> sent = a().outbound();
    EXPECT_EQ(sent.size(), c.starts ? 1u : 0u);
    // A new incarnation of a closed association keeps that state until it
    // is established.
    if (c.starts) {
      EXPECT_EQ(a().association(b())->state, c.state == CLOSED ? CLOSED : I1_SENT);
    }
  }
}

TEST_F(CfgRequests, InvalidHitsAreSkippedAndTheValidOneActedOn) {
  make();
  request(R"({"cmd":"open","hits":[5,"10.0.0.1",null,")" + hit_text(b().hit()) + R"("]})");
  GlobalCapture capture;
  run(a());
  EXPECT_EQ(count_logged(capture.lines, "hip_handle_cfg_requests received with invalid HIT"), 3);
  EXPECT_TRUE(logged(capture.lines, "hit=5"));
  EXPECT_TRUE(logged(capture.lines, "hit=10.0.0.1"));
  EXPECT_TRUE(logged(capture.lines, "hit=<null>"));
  ASSERT_NE(a().association(b()), nullptr);
  EXPECT_EQ(a().association(b())->state, I1_SENT);
}

// A "hits" that is no list names nobody: it must not act on every tunnel.
TEST_F(CfgRequests, HitsThatAreNoListNameNobody) {
  establish();
  request(R"({"cmd":"rekey","hits":")" + hit_text(b().hit()) + R"("})");
  GlobalCapture capture;
  run(a());
  EXPECT_TRUE(logged(capture.lines, "hip_handle_cfg_requests received with invalid HIT"));
  EXPECT_EQ(a().association(b())->rekey, nullptr);
  EXPECT_TRUE(a().outbound().empty());
}

// "rekey" touches established tunnels only, listed or (without "hits") all.
TEST_F(CfgRequests, RekeyStartsOnlyOnEstablishedTunnels) {
  struct Case {
    const char* name;
    bool listed;
    int32_t state;
    bool rekeys;
  };
  const Case cases[] = {
      {"listed, established", true, ESTABLISHED, true},
      {"all, established", false, ESTABLISHED, true},
      {"listed, I2 sent", true, I2_SENT, false},
      {"all, R2 sent", false, R2_SENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    _hip_assoc* alpha = a().association(b());
    set_state(alpha, c.state);
    request(c.listed ? R"({"cmd":"rekey","hits":[")" + hit_text(b().hit()) + R"("]})"
                     : std::string(R"({"cmd":"rekey"})"));
    run(a());
    const std::vector<EnginePacket> sent = a().outbound();
    EXPECT_EQ(alpha->rekey != nullptr, c.rekeys);
    EXPECT_EQ(sent.size(), c.rekeys ? 1u : 0u);
    if (c.rekeys && !sent.empty()) {
      EXPECT_EQ(sent[0].type, HIP_UPDATE);
    }
    b().outbound();
  }
}

// "close" ends established tunnels, listed or (without "hits") all, with
// the administrator's reason; tunnels already closing are left alone.
TEST_F(CfgRequests, CloseEndsEstablishedTunnels) {
  struct Case {
    const char* name;
    bool listed;
    int32_t state;
    bool closes;
  };
  const Case cases[] = {
      {"listed, established", true, ESTABLISHED, true},
      {"all, established", false, ESTABLISHED, true},
      {"all, closing", false, CLOSING, false},
      {"all, closed", false, CLOSED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    _hip_assoc* alpha = a().association(b());
    set_state(alpha, c.state);
    request(c.listed ? R"({"cmd":"close","hits":[")" + hit_text(b().hit()) + R"("]})"
                     : std::string(R"({"cmd":"close"})"));
    run(a());
    const std::vector<EnginePacket> sent = a().outbound();
    EXPECT_EQ(alpha->state, c.closes ? CLOSING : c.state);
    if (c.closes) {
      ASSERT_EQ(types_of(sent), (std::vector<uint8_t>{HIP_CLOSE}));
      EXPECT_EQ(close_reason(sent[0]), 4u);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    b().outbound();
  }
}

int& relay_lists() {
  static int n = 0;
  return n;
}

TEST_F(CfgRequests, RelayReProbeRunsTheRelayProbesAtOnce) {
  make();
  relay_lists() = 0;
  hip_plugin_for_tests().hipcfg_getMyRelays = [](in6_addr** hits, int* count) {
    ++relay_lists();
    *hits = nullptr;
    *count = 0;
    return 0;
  };
  request(R"({"cmd":"relay_re_probe"})");
  run(a());
  EXPECT_EQ(relay_lists(), 1);
}

TEST_F(CfgRequests, ReaddressNeedsAnAssociationAndAKnownLocalAddress) {
  establish();
  _hip_assoc* alpha = a().association(b());
  const sockaddr_in6 before = alpha->hi->addrs.addr;
  struct Case {
    const char* name;
    std::string json;
    const char* line;
    const char* named = nullptr;  // in the same line as `line`
  };
  const char* kInvalid = "hip_handle_cfg_requests readdress without a valid peer_hit and local_ip";
  const Case cases[] = {
      {"address not local",
       R"({"cmd":"readdress","peer_hit":")" + hit_text(b().hit()) +
           R"(","local_ip":"10.1.0.99","ifindex":-1})",
       "hip_handle_cfg_requests readdress unable to find ifindex for IP"},
      {"no association", R"({"cmd":"readdress","peer_hit":"2001:10::99","local_ip":"10.1.0.1","ifindex":-1})",
       "hip_handle_cfg_requests readdress requested where no association exists"},
      // The warning itself names the request, so the operator sees what was wrong.
      {"peer_hit missing", R"({"cmd":"readdress","local_ip":"10.1.0.7","ifindex":-1})", kInvalid, "10.1.0.7"},
      {"peer_hit not a HIT",
       R"({"cmd":"readdress","peer_hit":"10.1.0.2","local_ip":"10.1.0.1","ifindex":-1})", kInvalid,
       "10.1.0.2"},
      {"local_ip invalid",
       R"({"cmd":"readdress","peer_hit":")" + hit_text(b().hit()) + R"(","local_ip":"nowhere","ifindex":-1})",
       kInvalid, "nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request(c.json);
    GlobalCapture capture;
    run(a());
    EXPECT_TRUE(logged(capture.lines, c.line));
    if (c.named) {
      bool named = false;
      for (const auto& l : capture.lines)
        if (l.content.find(c.line) != std::string::npos && l.content.find(c.named) != std::string::npos)
          named = true;
      EXPECT_TRUE(named);
    }
    EXPECT_EQ(memcmp(&alpha->hi->addrs.addr, &before, sizeof before), 0);
    EXPECT_TRUE(a().outbound().empty());
  }
}

// Without a local identity nothing is taken: the request waits.
TEST_F(CfgRequests, RequestsWaitForALocalIdentity) {
  make();
  request(R"({"cmd":"open","hits":[")" + hit_text(b().hit()) + R"("]})");
  a().use();
  _hi_node* mine = my_hi_head;
  my_hi_head = nullptr;
  {
    GlobalCapture capture;
    hip_handle_cfg_requests(a().pt(), 1);
    EXPECT_TRUE(logged(capture.lines, "hip_handle_cfg_requests unable to load local HIT"));
  }
  my_hi_head = mine;
  EXPECT_EQ(a().association(b()), nullptr);
  run(a());
  ASSERT_NE(a().association(b()), nullptr);
  EXPECT_EQ(a().association(b())->state, I1_SENT);
}

// Many plug-in threads queue at once while the protocol thread drains, ten
// a call: every request is executed once, each thread's in its order, and
// a producer that finds the queue full waits for room instead of losing one.
TEST_F(CfgRequests, ManyProducersAgainstTheProtocolThread) {
  make();
  a().use();
  constexpr int kProducers = 8;
  constexpr int kEach = 300;  // 2400 in all: the queue fills many times over
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  GlobalCapture capture;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &refused] {
      for (int i = 0; i < kEach; ++i) {
        auto r = std::make_unique<JsonHash>();
        r->add("cmd", "p" + std::to_string(p) + "-" + std::to_string(i));
        while (!hipcfg_getHipdRequestQueue()->enqueue(r)) {
          ++refused;
          std::this_thread::yield();
        }
      }
    });
  }
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    for (auto& t : producers) t.join();
    running = false;
  });
  // Let the producers meet a full queue first, whatever the scheduling.
  while (refused.load() == 0) std::this_thread::yield();
  // The protocol thread's side: drain until every producer is done and
  // nothing waits any more.
  while (running.load() || hipcfg_getHipdRequestQueue()->size() > 0) hip_handle_cfg_requests(a().pt(), 1);
  watcher.join();
  const std::vector<std::string> done = invalid_commands(capture.snapshot());
  ASSERT_EQ(done.size(), static_cast<size_t>(kProducers * kEach)) << "nothing executed twice";
  std::vector<int> next(kProducers, 0);
  for (const std::string& cmd : done) {
    int p = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(cmd.c_str(), "p%d-%d", &p, &i), 2) << cmd;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    EXPECT_EQ(i, next[p]++) << "producer " << p;
  }
}

}  // namespace
}  // namespace velomar::test
