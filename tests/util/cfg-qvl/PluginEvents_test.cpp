// The plug-in's events as the agent receives them: one "velomar_event"
// notification per record over the profile's "velomar.sock", decoded back
// into the record; and the events of a peer being enabled or disabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventListener.h"
#include "PluginPeersFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "map2/feature/VLEvent.h"
#include "util/cfg-qvl/HipEventBuilder.h"

namespace {

using namespace plugintest;
using velomar::test::runInPrivateMounts;

class PluginEvents : public PeersTest {};

TEST_F(PluginEvents, TheAgentDecodesTheRecord) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    EventListener agent;
    ASSERT_TRUE(agent.start());
    VLEvent::Event record(VelomarEvent_Type_policy, "policy_injected", VelomarEvent_Severity_info,
                          1'700'000'123'456'789);
    record.set(VLEvent::hostname, std::string("updates.example.com"))
        .set(VLEvent::src_ip, IPAddress(std::string("2001:db8::80")));
    EXPECT_TRUE(plugin().logEvent(record));

    const std::vector<ReceivedEvent> got = agent.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].decoded) << got[0].data;
    const VelomarEvent& e = got[0].event;
    EXPECT_EQ(e.type(), VelomarEvent_Type_policy);
    EXPECT_EQ(e.subtype(), "policy_injected");
    EXPECT_EQ(e.severity(), VelomarEvent_Severity_info);
    EXPECT_EQ(e.timestamp(), 1'700'000'123'456'789);
    EXPECT_EQ(e.hostname(), "updates.example.com");
    EXPECT_EQ(ReceivedEvent::address(e.src_ip()), IPAddress(std::string("2001:db8::80")));
  });
}

// Every field at its default serialises to nothing: the data member is
// still there, empty.
TEST_F(PluginEvents, ARecordOfNoBytesIsSentWithEmptyData) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    EventListener agent;
    ASSERT_TRUE(agent.start());
    VLEvent::Event empty(VelomarEvent_Type_unclassified, "", VelomarEvent_Severity_emerg, 0);
    ASSERT_EQ(empty.event->ByteSizeLong(), 0u);
    EXPECT_TRUE(plugin().logEvent(empty));
    const std::vector<ReceivedEvent> got = agent.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].hasData);
    EXPECT_EQ(got[0].data, "");
  });
}

TEST_F(PluginEvents, NoAgentListeningIsAWarningAndFalse) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    VLEvent::Event record(VelomarEvent_Type_policy, "policy_expired", VelomarEvent_Severity_info, 1);
    capture.lines.clear();
    EXPECT_FALSE(plugin().logEvent(record));
    int warnings = 0;
    for (const CapturedLine& l : capture.lines)
      if (l.level == QVL_LOGLEVEL_WARN &&
          l.content.find("Failed to send velomar_event JSON-RPC message") != std::string::npos)
        ++warnings;
    EXPECT_EQ(warnings, 1);
  });
}

// A peer changing its enabled flag raises one event, stamped with the wall
// clock; the same value again, or an unknown peer, raises none.
TEST_F(PluginEvents, EnablingAndDisablingAPeer) {
  VELOMAR_REQUIRE_ROOT();
  full(peerChannels({{9, "2001:10::9"}}));
  runInPrivateMounts([&] {
    velomar::test::useProfile();
    EventListener agent;
    ASSERT_TRUE(agent.start());
    const int64_t disabledAt = clock.wallTicks();
    plugin().handleEnabled(9, false);
    plugin().handleEnabled(9, false);
    plugin().handleEnabled(77, true);
    clock.advance(5'000'000);
    plugin().handleEnabled(9, true);
    // The last event is behind any that should not have been sent.
    const std::vector<ReceivedEvent> got = agent.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    for (const ReceivedEvent& r : got) {
      ASSERT_TRUE(r.decoded) << r.data;
      EXPECT_EQ(r.event.type(), VelomarEvent_Type_policy);
      EXPECT_EQ(r.event.severity(), VelomarEvent_Severity_info);
    }
    EXPECT_EQ(got[0].event.subtype(), "velomar_disabled");
    EXPECT_EQ(got[0].event.timestamp(), disabledAt);
    EXPECT_EQ(got[1].event.subtype(), "velomar_enabled");
    EXPECT_EQ(got[1].event.timestamp(), disabledAt + 5'000'000);
    EXPECT_TRUE(peer(9)->enabled);
  });
}

}  // namespace
