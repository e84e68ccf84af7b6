// Reports crossing from the daemon half to the agent as base64 notifications.
#include "proto/M2ReportNotification.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "proto/ProtoHex.h"
#include "support/Background.h"
#include "support/Listening.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

using proto_test::hex;

namespace {

// Values are fixed, with no clock reading, because each caller builds its own copy and compares
// the serialised bytes with another's. The second entry sets just its state, so a sparse element
// crosses beside a fuller one.
SAStats saStats() {
  SAStats m;
  m.set_timestamp(1700000000);
  SAStat* s = m.add_stats();
  s->set_state(SAStat_State_ESTABLISHED);
  s->set_peer1_id(1);
  s->set_peer2_id(2);
  s->set_bytes_in_total(1000);
  m.add_stats()->set_state(SAStat_State_RELAYED);
  return m;
}

OverlayFlows overlayFlows() {
  OverlayFlows m;
  OverlayFlow* f = m.add_flows();
  f->set_created_at(123456789);  // monotonic microseconds on this leg
  f->set_flow_id(7);
  f->set_state(OverlayFlow_State_TX_HIT);
  f->set_ethertype(2048);
  // The length is given because the address holds zero bytes: built from the literal alone, the
  // string would end after 0A and carry one byte instead of four.
  f->mutable_src_sock()->set_ip(std::string("\x0a\x00\x00\x01", 4));
  f->add_vlan_tags(100);
  OverlayFlowUpdate* u = m.add_flow_updates();
  u->set_flow_id(3);
  u->set_state(OverlayFlowUpdate_State_EVICTED);
  return m;
}

VelomarEvent event() {
  VelomarEvent m;
  m.set_timestamp(1700000000000000);
  m.set_severity(VelomarEvent_Severity_info);
  m.set_type(VelomarEvent_Type_policy);
  m.set_subtype("policy_injected");
  m.set_hostname("example.net");
  m.set_dst_ip(std::string("\xc0\x00\x02\x07", 4));
  return m;
}

// EXPECT is used since ASSERT cannot return from a function with a result. After a failed parse
// the caller still gets a non-null hash, so the test goes on and the message shows the text.
std::unique_ptr<JsonHash> parsed(const std::string& text) {
  auto json = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *json)) << text;
  return json;
}

TEST(ReportNotification, ParamsCarryBase64OfTheBytes) {
  auto params = parsed(M2ReportNotification::params(saStats()));
  EXPECT_EQ(params->size(), 1u);
  auto envelope = M2ReportNotification::receive("sa_stats", params.get(), 42);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->id(), 42u);
  EXPECT_EQ(hex(envelope->sa_stats().SerializeAsString()), hex(saStats().SerializeAsString()));
  // An empty report is still a report: "data" is then the empty text and refused.
  EXPECT_EQ(M2ReportNotification::params(SAStats()), "{\"data\":\"\"}");
}

struct BadCase {
  std::string what;
  std::string method;
  std::string params;  // JSON text; empty: no params at all
  std::string reason;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.what;
}

// Each row spoils one thing, so the reason tells which check refused it. "/w==" decodes to the
// single byte FF, a varint that promises another byte and ends. "CAE=" decodes to 08 01, which is
// well-formed wire data, so that row can fail just on its method name.
std::vector<BadCase> badCases() {
  return {
      {"no params", "sa_stats", "", "no params"},
      {"params not an object", "sa_stats", "{\"p\":[1]}", "no params"},
      {"data missing", "overlay_flows", "{}", "no data"},
      {"data a number", "overlay_flows", "{\"data\":12}", "no data"},
      {"data empty", "velomar_event", "{\"data\":\"\"}", "empty data"},
      {"data not base64", "velomar_event", "{\"data\":\"@@@@\"}", "data is not base64"},
      {"data not a message", "sa_stats", "{\"data\":\"/w==\"}", "data does not parse"},
      // 22 01 FF: a subtype that is not UTF-8.
      {"event text not utf8", "velomar_event", "{\"data\":\"IgH/\"}", "data does not parse"},
      {"unknown method", "vantor_data", "{\"data\":\"CAE=\"}", "unknown method"},
  };
}

class BadNotification : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadNotification, LoggedCountedDropped) {
  const BadCase& c = GetParam();
  // Declared outside the if because params is a raw pointer into the parsed tree, which has to
  // live until receive returns.
  std::unique_ptr<JsonHash> holder;
  const JsonNode* params = nullptr;
  if (!c.params.empty()) {
    holder = parsed(c.params);
    // Selecting "p" hands receive the array [1], a node that exists but is not an object; the
    // other rows pass the parsed object itself.
    params = c.params == "{\"p\":[1]}" ? holder->get("p") : holder.get();
  }
  GlobalCapture capture;
  // The counter runs on across calls in the process, so the test checks the difference and not a
  // total.
  const uint64_t before = M2ReportNotification::refused();
  EXPECT_EQ(M2ReportNotification::receive(c.method, params, 1), nullptr);
  EXPECT_EQ(M2ReportNotification::refused(), before + 1);
  bool logged = false;
  for (const CapturedLine& l : capture.lines) {
    logged |= l.level == QVL_LOGLEVEL_ERROR && l.content.find("report notification dropped") == 0 &&
              l.content.find("reason=" + c.reason) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Notifications, BadNotification, ::testing::ValuesIn(badCases()),
                         velomar::test::caseName<BadCase>);

// The agent's side: what arrives on the socket, wrapped as it is published.
struct Received {
  // Guards envelopes, which the handlers append to while the test polls count().
  std::mutex mutex;
  std::vector<std::string> envelopes;  // serialised
  // Declared last, so destroyed first: the callbacks hold this and go before the vector and the
  // mutex they use.
  std::vector<std::unique_ptr<JsonRpcDispatcher::Binding>> bindings;

  Received() {
    for (const char* method : {"sa_stats", "overlay_flows", "velomar_event"}) {
      bindings.push_back(std::make_unique<JsonRpcDispatcher::Binding>(method, [this](JsonRpcMessage* m) {
        auto envelope = M2ReportNotification::receive(m->getMessageMethod(), m->get("params"), 77);
        // A refused notification leaves no entry here; receive has already counted it.
        if (envelope == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex);
        envelopes.push_back(envelope->SerializeAsString());
      }));
    }
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return envelopes.size();
  }
};

TEST(ReportNotification, ReportsCrossTheLocalSocketUnchanged) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::TempDir dir("reports");
    const std::string path = dir.file("velomar.sock");
    // Built before the server listens, so that all three methods are bound when the first
    // notification comes, and destroyed after the server, being declared earlier.
    Received received;
    GlobalCapture capture;
    JsonRpcServer server(path);
    ASSERT_TRUE(server.listen());
    JsonRpcClient daemon(path);
    ASSERT_TRUE(velomar::test::connectOnceListening(daemon));

    const uint64_t refusedBefore = M2ReportNotification::refused();
    ASSERT_TRUE(daemon.sendNotification("sa_stats", M2ReportNotification::params(saStats())));
    // The bad report goes second, so the two good ones behind it show that a refusal does not stop
    // later notifications.
    ASSERT_TRUE(daemon.sendNotification("overlay_flows", "{\"data\":\"not base64!\"}"));
    ASSERT_TRUE(daemon.sendNotification("overlay_flows", M2ReportNotification::params(overlayFlows())));
    ASSERT_TRUE(daemon.sendNotification("velomar_event", M2ReportNotification::params(event())));
    // A notification has no reply to wait for, hence the polling. The refused report adds nothing,
    // so four sends yield three envelopes.
    ASSERT_TRUE(velomar::test::eventually([&] { return received.count() >= 3; }, std::chrono::minutes(2)));
    ASSERT_EQ(received.count(), 3u);
    EXPECT_EQ(M2ReportNotification::refused(), refusedBefore + 1);

    M2MessagePB expected[3];
    *expected[0].mutable_sa_stats() = saStats();
    *expected[1].mutable_overlay_flows() = overlayFlows();
    *expected[2].mutable_velomar_event() = event();
    // Compared by position, so the reports must arrive in the order sent. The id 77 comes from the
    // handler in Received and not from the wire.
    for (int i = 0; i < 3; ++i) {
      expected[i].set_id(77);
      M2MessagePB back;
      ASSERT_TRUE(back.ParseFromString(received.envelopes[i]));
      EXPECT_EQ(hex(back.SerializeAsString()), hex(expected[i].SerializeAsString())) << i;
    }
    server.shutdown();
  });
}

}  // namespace
