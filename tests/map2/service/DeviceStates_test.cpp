// The device state set and its reports to the manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "map2/service/HipService.h"
#include "support/ManualClock.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

using namespace service_test;
using velomar::test::ManualClock;
using Names = std::vector<std::string>;

// A clock of the test's own for the timestamps.
class StatesTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the clock exists by the time its address becomes
  // global. The service is also built earlier, so only its later work sees this clock.
  StatesTest() { qvl::setClock(&clock); }
  // This body runs before the members are destroyed, so the global pointer is dropped while the
  // clock is still alive.
  ~StatesTest() override { qvl::setClock(nullptr); }

  // Parses a fresh message for each call, because the service takes parts out of the message it is
  // given.
  void send(const std::string& json) {
    JsonMessage message(json);
    service->sendVantorStates(&message);
  }
  // A state's keys other than "timestamp", with their values as text.
  std::string substates(const std::string& name) {
    // The returned set is owned here and must outlive `state`, which points into it.
    std::unique_ptr<JsonHash> states = service->copyStates();
    const JsonHash* state = states->getObjectValue(name);
    // A marker of its own keeps a missing state apart from one without substates, which gives
    // "{}".
    if (state == nullptr) return "<absent>";
    std::unique_ptr<JsonHash> copy(state->clone());
    copy->erase("timestamp");
    // Keys come out in alphabetical order whatever the order of adding: "other" merged after
    // "spinner" still prints first. The expected texts depend on that.
    return copy->toString();
  }
  std::string timestampOf(const std::string& name) {
    std::unique_ptr<JsonHash> states = service->copyStates();
    const JsonHash* state = states->getObjectValue(name);
    return state == nullptr ? "<absent>" : state->getStringValue("timestamp");
  }
  // The "state" of each error record of a report.
  static Names errorsOf(const std::string& report) {
    // The report must hold a "vantor_status" object. A missing error list is tolerated by the null
    // check in the loop and gives an empty result.
    std::unique_ptr<JsonNode> node(JsonUtil::parse(report));
    Names out;
    const JsonArray* errors = node->asObject()->getObjectValue("vantor_status")->getArrayValue("error_msg");
    for (unsigned i = 0; errors != nullptr && i < errors->size(); ++i)
      out.push_back((*errors)[i]->asObject()->getStringValue("state"));
    return out;
  }

  // Order matters: the clock and the link are built before the service and destroyed after it.
  ManualClock clock;
  RecordingLink link;
  // The fixture owns this service, so a test begins with no states and no pending errors.
  std::unique_ptr<HipService> service = HipService::makeEdition("GW-1");
};

TEST_F(StatesTest, MessagesChangeTheSetAndEachCausesOneReport) {
  const struct {
    const char* what;
    std::vector<std::string> messages;
    const char* state;
    const char* substates;  // of `state` after the messages
  } cases[] = {
      {"added",
       {R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"spinner":"spinner"}})"},
       "reboot",
       R"({"spinner":"spinner"})"},
      {"merged",
       {R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"spinner":"spinner"}})",
        R"({"msg":"vantor_states","state_name":"reboot","merge":true,"add_substates":{"step":2,"spinner":"s2"}})"},
       "reboot",
       R"({"spinner":"s2","step":2})"},
      {"replaced",
       {R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"spinner":"spinner"}})",
        R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"step":2}})"},
       "reboot",
       R"({"step":2})"},
      {"merge into nothing adds",
       {R"({"msg":"vantor_states","state_name":"fw","merge":true,"add_substates":{"a":1}})"},
       "fw",
       R"({"a":1})"},
      {"substates of another type count as none",
       {R"({"msg":"vantor_states","state_name":"fw","add_substates":[1,2]})"},
       "fw",
       "{}"},
      {"merge of a non-bool is a replace",
       {R"({"state_name":"fw","add_substates":{"a":1}})",
        R"({"state_name":"fw","merge":"yes","add_substates":{"b":1}})"},
       "fw",
       R"({"b":1})"},
      {"an error adds no state",
       {R"({"msg":"vantor_states","state_name":"fw","error_msg":"download failed"})"},
       "fw",
       "<absent>"},
      {"removal of an absent state",
       {R"({"msg":"vantor_states","state_name":"a"})", R"({"msg":"vantor_states","remove_state_name":"b"})"},
       "a",
       "{}"},
      {"removal after the addition",
       {R"({"msg":"vantor_states","state_name":"x","remove_state_name":"x","add_substates":{"a":1}})"},
       "x",
       "<absent>"},
      {"one added, another removed",
       {R"({"state_name":"a"})", R"({"state_name":"b","remove_state_name":"a"})"},
       "a",
       "<absent>"},
      {"nothing named: a report only", {R"({"msg":"vantor_states"})"}, "x", "<absent>"},
      {"text that is no object", {"not json"}, "x", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service drops the states of the previous case. The link is shared between cases, so
    // its records are cleared by hand below.
    service = HipService::makeEdition("GW-1");
    // Without a session a report counts as an attempt but is not published, and the count below
    // would fail.
    link.session = true;
    link.published.clear();
    for (const auto& m : c.messages) send(m);
    EXPECT_EQ(substates(c.state), c.substates);
    // One report per message, not per change: the case that adds and removes "x" in one message
    // expects one, and the text that is no object still causes one.
    ASSERT_EQ(link.published.size(), c.messages.size());
    for (const auto& r : link.published) EXPECT_EQ(r.channel, M2Utils::makeVantorChannel("yrd_publish"));
  }
}

TEST_F(StatesTest, ReportCarriesTheSetAndTheErrorsOnce) {
  link.session = true;
  send(R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"spinner":"spinner"}})");
  ASSERT_EQ(link.published.size(), 1u);
  // The whole text is compared, which fixes the key order, the empty error list being present and
  // the six decimals of the timestamp.
  EXPECT_EQ(link.published[0].json,
            R"({"vantor_status":{"error_msg":[],"states":{"reboot":{"spinner":"spinner",)"
            R"("timestamp":"2023-11-14 22:13:20.000000"}}}})");

  // The clock counts microseconds: 1,500,000 moves 22:13:20.000000 to 22:13:21.500000. The error
  // record gets the new time, while the untouched "reboot" keeps the old one.
  clock.advance(1'500'000);
  send(R"({"msg":"vantor_states","state_name":"fw","error_msg":"download failed","error_level":"error",)"
       R"("error_text":"timeout"})");
  send(R"({"msg":"vantor_states","state_name":"fw","error_msg":"checksum","error_text":""})");
  ASSERT_EQ(link.published.size(), 3u);
  EXPECT_EQ(
      link.published[1].json,
      R"({"vantor_status":{"error_msg":[{"error_level":"error","error_text":"timeout","msg":"download failed",)"
      R"("state":"fw","timestamp":"2023-11-14 22:13:21.500000"}],)"
      R"("states":{"reboot":{"spinner":"spinner","timestamp":"2023-11-14 22:13:20.000000"}}}})");
  // If the record sent with the previous report had been kept, this list would be "fw" twice.
  EXPECT_EQ(errorsOf(link.published[2].json), Names{"fw"}) << "each record once";
  EXPECT_EQ(link.published[2].json.find("error_text"), std::string::npos) << "an empty text is left out";

  // A message naming nothing still causes a report, which shows that the second error is gone as
  // well.
  send(R"({"msg":"vantor_states"})");
  EXPECT_EQ(errorsOf(link.published[3].json), Names{});
}

TEST_F(StatesTest, MergeRefreshesTheTimestamp) {
  send(R"({"state_name":"reboot","add_substates":{"spinner":"spinner"}})");
  EXPECT_EQ(timestampOf("reboot"), "2023-11-14 22:13:20.000000");
  // The odd microsecond shows that the timestamp is not cut to milliseconds: 20.000000 plus
  // 2.000001 seconds gives 22.000001.
  clock.advance(2'000'001);
  send(R"({"state_name":"reboot","merge":true,"add_substates":{"other":1}})");
  EXPECT_EQ(timestampOf("reboot"), "2023-11-14 22:13:22.000001");
  EXPECT_EQ(substates("reboot"), R"({"other":1,"spinner":"spinner"})");
}

TEST_F(StatesTest, WithoutASessionErrorsWaitForTheNextReport) {
  link.session = false;
  send(R"({"state_name":"reboot"})");
  send(R"({"state_name":"fw","error_msg":"failed"})");
  // The link notes an attempt even when nothing can go out, so the two lists tell asking from
  // sending.
  EXPECT_EQ(link.attempts.size(), 2u) << "each message asks for a report";
  EXPECT_TRUE(link.published.empty());
  EXPECT_EQ(service->pendingErrorStates(), 1u) << "kept: nothing went out";

  link.session = true;
  // No message is needed here: the direct call sends the kept error together with the current
  // states.
  service->sendStates();
  ASSERT_EQ(link.published.size(), 1u);
  EXPECT_EQ(errorsOf(link.published[0].json), Names{"fw"});
  EXPECT_NE(link.published[0].json.find(R"("reboot":{)"), std::string::npos) << "the states stayed";
  EXPECT_EQ(service->pendingErrorStates(), 0u);
  // The successful report emptied the pending list, so a second one carries no errors.
  service->sendStates();
  EXPECT_EQ(errorsOf(link.published[1].json), Names{});
}

TEST_F(StatesTest, SubstatesAreTakenFromTheMessage) {
  // Built here and not through send(), because the test looks at the message after the service has
  // used it.
  JsonMessage message(
      R"({"msg":"vantor_states","state_name":"reboot","add_substates":{"spinner":"spinner"}})");
  service->sendVantorStates(&message);
  EXPECT_FALSE(message.contains("add_substates"));
  EXPECT_EQ(message.getStringValue("state_name"), "reboot") << "the rest stays with the caller";
  // A null message must leave the set as it was, which the next check confirms.
  service->sendVantorStates(nullptr);
  EXPECT_EQ(substates("reboot"), R"({"spinner":"spinner"})");
}

TEST_F(StatesTest, DirectCallsDoNotReport) {
  // Null substates are accepted and give a state with no keys but its timestamp.
  service->addStates("diag", nullptr, false);
  service->addErrorState("fw", "failed", "t", "warn", "detail");
  service->removeState("nothing");
  // Covers the three calls above: adding a state, recording an error and removing an absent state
  // leave it to the caller to ask for a report.
  EXPECT_TRUE(link.attempts.empty());
  EXPECT_EQ(substates("diag"), "{}");
  service->removeState("diag");
  EXPECT_EQ(substates("diag"), "<absent>");
}

}  // namespace
