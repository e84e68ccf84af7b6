// The manager connection without its thread: back-off, settings, the
// may-send rule and the send flags, the resend queue, expiry, incoming
// replies, URI accessors and the masking of secrets in message log forms.
#include "map2/conn/M2Connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/ManagerTestSupport.h"
#include "map2/conn/SecretMask.h"
#include "proto/m2_message_pb.pb.h"
#include "support/ManualClock.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using conntest::DeviceFolder;
using conntest::LogLines;
using conntest::ScopedClient;
using conntest::TestClient;
using conntest::TestConnection;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// Shared setup for the tests below: one client with its connection, a hand-driven clock and a log
// capture, all rebuilt for each test. Nothing here runs on its own, so a test moves the connection
// by calling setState, setSession, feed or clock.advance itself.
class M2ConnectionTest : public ::testing::Test {
 protected:
  TestConnection& conn() { return *client.conn(); }

  // A publish of {"v": n} on "c" in the current session.
  M2Message* publishMessage(int n = 1) {
    // The body and the message are raw allocations that the tests never delete: the message takes
    // the body over, and sendM2 takes the message. Read the id or wire form before sending, not
    // after.
    auto* body = new JsonHash;
    body->add("channel", "c");
    body->add("data", n);
    return new M2Message(M2_PUBLISH, conn().getSessionId(), body, M2_SUCCESS);
  }
  // Feeds manager bytes as the socket would.
  void feed(const std::string& bytes) {
    // handlePollData gets a private, writable copy, so the caller's string stays intact and can be
    // fed again, as several tests do.
    std::string copy = bytes;
    conn().handlePollData(copy.data(), static_cast<unsigned>(copy.size()));
  }

  // Declaration order matters. Members are built top to bottom and destroyed in reverse, so clock
  // outlives the scopedClock that refers to it, and client outlives installed.
  DeviceFolder folder;
  ManualClock clock;
  ScopedClock scopedClock{clock};
  TestClient client;
  ScopedClient installed{client};
  LogLines log;
};

TEST_F(M2ConnectionTest, BackoffGrowsByThirtyPercentUpToThreeMinutes) {
  struct Case {
    int from;
    bool viable;
    // Both bounds are inclusive. They are equal where the next value is exact and 5 to 9 where it
    // is drawn at random.
    int low, high;
    bool asksLink;
  };
  // Growth is 1.3 times, cut to a whole number and capped at 180: 5 gives 6.5 and so 6, 139 gives
  // 180.7 and so 180, 150 gives 195 and so 180. Without a viable link the wait drops back to a
  // random start, whatever it was before. From 0 the link is not asked about, as the result would
  // be the same either way.
  const Case cases[] = {
      {0, true, 5, 9, false},      {0, false, 5, 9, false},     {5, true, 6, 6, true},
      {6, true, 7, 7, true},       {10, true, 13, 13, true},    {100, true, 130, 130, true},
      {139, true, 180, 180, true}, {150, true, 180, 180, true}, {180, true, 180, 180, true},
      {100, false, 5, 9, true},    {180, false, 5, 9, true},
  };
  std::srand(20261214);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << (c.viable ? " viable" : " no link"));
    conn().viable = c.viable;
    // The counter adds up over calls, so it is cleared for each row.
    conn().viableAsked = 0;
    conn().setBackoffTime(c.from);
    const int next = conn().incBackoffTime();
    EXPECT_GE(next, c.low);
    EXPECT_LE(next, c.high);
    EXPECT_EQ(conn().getBackoffTime(), next);
    EXPECT_EQ(conn().viableAsked.load() > 0, c.asksLink);
  }
  // The random start covers 5 to 9.
  std::vector<bool> seen(10, false);
  // With five roughly equally likely values, 500 draws make it practically impossible to miss one.
  // The vector has ten slots, so 9 is the highest value it can record.
  for (int i = 0; i < 500; ++i) {
    conn().setBackoffTime(0);
    seen[conn().incBackoffTime()] = true;
  }
  for (int s = 5; s <= 9; ++s) EXPECT_TRUE(seen[s]) << s;
}

TEST_F(M2ConnectionTest, SettingsFallBackToTheirDefaults) {
  struct Case {
    const char* name;
    M2Connection::Settings settings;
    int connectTimeout, messageTimeout;
  };
  // An absent key, a zero and text that is no number all end at the same defaults, 30 and 60.
  const Case cases[] = {
      {"absent", {}, 30, 60},
      {"zero", {{"m2_connect_timeout", "0"}, {"m2_message_timeout", "0"}}, 30, 60},
      {"set", {{"m2_connect_timeout", "12"}, {"m2_message_timeout", "7"}}, 12, 7},
      {"not a number", {{"m2_connect_timeout", "soon"}, {"m2_message_timeout", "x"}}, 30, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 3 rather than from the defaults shows that reload replaces earlier values: a
    // key missing from the new settings must go back to 30 or 60, not stay at 3.
    conn().configure({{"m2_connect_timeout", "3"}, {"m2_message_timeout", "3"}});
    conn().reload(c.settings);
    EXPECT_EQ(conn().connectTimeout(), c.connectTimeout);
    EXPECT_EQ(conn().messageTimeoutNow(), c.messageTimeout);
  }
}

TEST_F(M2ConnectionTest, MaySendAndTheFlagCombinations) {
  struct Case {
    const char* name;
    M2Connection::ConnectionState state;
    const char* session;
    M2MessageType type;
    // Bits that add up: 1 tracks the reply, 2 allows a resend, 8 keeps the send out of the log. So
    // 3 is tracked with resend, and 9 is tracked and quiet.
    int flags;
    bool result;
    size_t handlers;  // tracked after the call
    int resendsLeft;  // of the tracked handler; -1 none
    size_t resendQueue;
    bool bytes;
  };
  // A send needs both the CONNECTED state and a session, except new_session, which has to go out
  // before a session exists. A refused message is kept for later only if it has both the track and
  // resend bits; with flags 0 or 1 it is dropped. Bit 2 without bit 1 changes nothing.
  const Case cases[] = {
      {"new_session before the session", M2Connection::CONNECTED, "", M2_NEW_SESSION, 0, true, 0, -1, 0,
       true},
      {"publish before the session", M2Connection::CONNECTED, "", M2_PUBLISH, 0, false, 0, -1, 0, false},
      {"connecting", M2Connection::CONNECTING, "s1", M2_PUBLISH, 0, false, 0, -1, 0, false},
      {"silent publish", M2Connection::CONNECTED, "s1", M2_PUBLISH, 0, true, 0, -1, 0, true},
      {"resend alone counts for nothing", M2Connection::CONNECTED, "s1", M2_PUBLISH, 2, true, 0, -1, 0, true},
      {"tracked", M2Connection::CONNECTED, "s1", M2_PUBLISH, 1, true, 1, 0, 0, true},
      {"tracked with resend", M2Connection::CONNECTED, "s1", M2_PUBLISH, 3, true, 1, 1, 0, true},
      {"tracked and quiet", M2Connection::CONNECTED, "s1", M2_PUBLISH, 9, true, 1, 0, 0, true},
      {"tracked, not connected", M2Connection::FAILED, "", M2_PUBLISH, 1, false, 0, -1, 0, false},
      {"resend, not connected", M2Connection::FAILED, "", M2_PUBLISH, 3, false, 0, -1, 1, false},
      {"resend, no session", M2Connection::CONNECTED, "", M2_PUBLISH, 3, false, 0, -1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per row makes the handler, resend and buffer checks start from empty.
    TestClient fresh;
    TestConnection& t = *fresh.conn();
    t.setState(c.state);
    t.setSession(c.session);
    auto* body = new JsonHash;
    body->add("channel", "c");
    log.clear();
    auto* message = new M2Message(c.type, c.session, body, M2_SUCCESS);
    // Taken before the call, since sendM2 receives the raw pointer and the message is not touched
    // afterwards.
    const std::string wire = message->toString("");
    EXPECT_EQ(t.sendM2(message, c.flags, 0), c.result);
    EXPECT_EQ(t.handlerCount(), c.handlers);
    // The size check must stop the test before index 0 is read from what could be an empty list.
    if (c.resendsLeft >= 0) {
      ASSERT_EQ(t.handlerResends().size(), 1u);
      EXPECT_EQ(t.handlerResends()[0], c.resendsLeft);
    }
    EXPECT_EQ(t.resendCount(), c.resendQueue);
    EXPECT_EQ(t.queued(), c.bytes ? wire : "");
    // Refused sends are logged too: the connecting row returns false and still expects its line.
    // Only bit 8 silences it.
    EXPECT_EQ(log.has("sendM2"), (c.flags & 8) == 0);
    t.setState(M2Connection::DISCONNECTED);
  }
}

TEST_F(M2ConnectionTest, RepliesReachTheirHandlerUnknownIdsAreDroppedOthersGoToTheClient) {
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  std::vector<std::string> answered;
  auto* request = publishMessage();
  const std::string id = request->getId();
  // The callback holds a reference to answered, so that vector has to outlive the tracked handler.
  auto* handler = new M2StatusHandler(
      request,
      [&](const M2Message* reply, const M2Message* sent) {
        answered.push_back(sent->getId() + " " + M2Message::errorCodeToStr(reply->getStatus()));
      },
      60, true);
  ASSERT_TRUE(conn().sendM2(handler, QVL_M2_TRACK_REPLY));

  // An id that nobody waits for neither answers nor removes the pending handler, and it does not
  // reach the client either: the later check finds only the update in client.polled.
  feed("status 999999 s1 {\"status\":\"success\"}\n");
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(conn().handlerCount(), 1u);

  // Cut across chunks, as the socket may deliver it.
  const std::string reply = "status " + id + " s1 {\"error_code\":\"not_allowed\",\"status\":\"error\"}\n";
  // "status " takes seven bytes, so the first chunk ends two bytes further on, around the id.
  // Nothing can be matched until the rest and the newline arrive.
  feed(reply.substr(0, 9));
  feed(reply.substr(9));
  // An error reply completes the request just as a success would. The handler runs once and is
  // removed, and the callback sees the error_code as the status.
  EXPECT_EQ(answered, std::vector<std::string>{id + " not_allowed"});
  EXPECT_EQ(conn().handlerCount(), 0u);
  // A second reply to the same id finds nobody.
  feed(reply);
  EXPECT_EQ(answered.size(), 1u);

  // An update is no answer to a request, so it goes to the client and not through the handlers.
  feed("update 7 s1 {\"channel\":\"vantor:X:attributes\",\"data\":{}}\n");
  ASSERT_EQ(client.polled.size(), 1u);
  EXPECT_EQ(client.polled[0].rfind("update 7 s1", 0), 0u) << client.polled[0];
}

// A connection that broke in the middle of a message leaves nothing of it
// in front of the next connection's first message.
TEST_F(M2ConnectionTest, AMessageCutOffByALostConnectionDoesNotPrefixTheNext) {
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  const std::string update = "update 7 s1 {\"channel\":\"vantor:X:attributes\",\"data\":{}}\n";
  // The three cuts leave "upd", the whole header "update 7 s1 " without its payload, and
  // everything but the closing newline.
  for (const size_t cut : {size_t{3}, size_t{12}, update.size() - 1}) {
    SCOPED_TRACE(cut);
    client.polled.clear();
    feed(update.substr(0, cut));
    // Closing has to discard the partial input. If it did not, the first cut would make the next
    // message start with "updupdate".
    conn().closeChannels();
    conn().setState(M2Connection::CONNECTED);
    feed(update);
    ASSERT_EQ(client.polled.size(), 1u);
    EXPECT_EQ(client.polled[0].rfind("update 7 s1", 0), 0u) << client.polled[0];
  }
}

TEST_F(M2ConnectionTest, ExpiryResendsOnceThenTimesOutAndFlagsTheConnection) {
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  conn().configure({{"m2_message_timeout", "10"}});
  M2Message* request = publishMessage();
  const std::string wire = request->toString("");
  // The last argument of 0 leaves the timeout to the m2_message_timeout setting, here 10 seconds.
  ASSERT_TRUE(conn().sendM2(request, QVL_M2_TRACK_REPLY | QVL_M2_RESEND, 0));
  ASSERT_EQ(conn().queued(), wire);

  // The clock counts in microseconds, so this is exactly 10 s. Expiry needs more than the timeout,
  // so nothing happens until the next step reaches 11 s.
  clock.advance(10'000'000);
  conn().checkExpiredStatusHandlers();
  EXPECT_EQ(conn().queued(), wire) << "not yet past the expiry";
  clock.advance(1'000'000);
  conn().checkExpiredStatusHandlers();
  // The resend repeats the same bytes with the same id, so a late reply to either copy would still
  // match the one handler.
  EXPECT_EQ(conn().queued(), wire + wire);
  EXPECT_EQ(log.count("re-sending"), 1);
  EXPECT_FALSE(conn().getErrorFlag());
  // The handler is still tracked, but its single resend is used up, going from 1 to 0. The next
  // expiry is therefore final.
  EXPECT_EQ(conn().handlerResends(), std::vector<uint16_t>{0});

  clock.advance(11'000'000);
  conn().checkExpiredStatusHandlers();
  EXPECT_EQ(conn().handlerCount(), 0u);
  // Only giving up on a request raises the error flag; the resend before it did not.
  EXPECT_TRUE(conn().getErrorFlag());
  // The log is not cleared in between, so this counts over both expiries.
  EXPECT_EQ(log.count("missing status response for message"), 2);
  conn().setState(M2Connection::DISCONNECTED);
}

TEST_F(M2ConnectionTest, ABufferThatCannotGrowFailsTheSendAndKeepsAResendableRequest) {
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  // Makes queueing bytes fail although state and session would allow the send.
  conn().bufferFull = true;
  M2Message* kept = publishMessage(1);
  const std::string keptId = kept->getId();
  EXPECT_FALSE(conn().sendM2(kept, QVL_M2_TRACK_REPLY | QVL_M2_RESEND, 0));
  EXPECT_FALSE(conn().sendM2(publishMessage(2), QVL_M2_TRACK_REPLY, 0));
  EXPECT_FALSE(conn().sendM2(publishMessage(3), 0, 0));
  // A failed send leaves no handler behind, even for the tracked requests, so nothing can expire
  // for a message that never went out. Of the three, only the one with track and resend is queued.
  EXPECT_EQ(conn().handlerCount(), 0u);
  EXPECT_EQ(conn().resendCount(), 1u);

  // The next session takes it, under its own id.
  conn().bufferFull = false;
  conn().setSession("s2");
  conn().processResendQueue();
  EXPECT_EQ(conn().resendCount(), 0u);
  EXPECT_EQ(conn().handlerCount(), 1u);
  // The message was built in s1. The queue puts in the current session but keeps the id, and
  // tracks the request again once it is sent.
  EXPECT_EQ(conn().queued().rfind("publish " + keptId + " s2 ", 0), 0u) << conn().queued();
  conn().setState(M2Connection::DISCONNECTED);
}

TEST_F(M2ConnectionTest, BuildersMakeTheProtocolPayloads) {
  struct Case {
    const char* name;
    std::function<bool(TestConnection&)> send;
    std::string payload;  // the JSON of the wire form
    size_t tracked;
  };
  // Builds a new hash on each call, because publish takes the pointer over and rows must not share
  // one.
  auto data = [] {
    auto* d = new JsonHash;
    d->add("n", 1);
    return d;
  };
  // silent_publish is added only when nobody waits for a reply. Passing a handler counts as
  // tracking even with flags 0, and get and subscribe are tracked without being asked, while
  // clear_marker is not.
  const Case cases[] = {
      {"untracked publish", [&](TestConnection& t) { return t.publish("ch", data(), 0); },
       R"({"channel":"ch","data":{"n":1},"silent_publish":true})", 0},
      {"tracked publish", [&](TestConnection& t) { return t.publish("ch", data(), QVL_M2_TRACK_REPLY); },
       R"({"channel":"ch","data":{"n":1}})", 1},
      {"publish with a handler",
       [&](TestConnection& t) {
         // The handler is created without a request, since the message it belongs to is only built
         // inside publish.
         return t.publish("ch", data(), new M2StatusHandler(nullptr, nullptr, 0, true), 0);
       },
       R"({"channel":"ch","data":{"n":1}})", 1},
      {"get",
       [&](TestConnection& t) { return t.get("public_keys::attributes", "2001:10::1", false, nullptr); },
       R"({"channel":"public_keys::attributes","key":"2001:10::1"})", 1},
      {"subscribe with a marker", [&](TestConnection& t) { return t.subscribe("a:1:b", "17"); },
       R"({"channel":"a:1:b","marker":"17"})", 1},
      {"subscribe without", [&](TestConnection& t) { return t.subscribe("a:1:b", ""); },
       R"({"channel":"a:1:b"})", 1},
      {"clear_marker", [&](TestConnection& t) { return t.clearMarker("a:1:b", "17"); },
       R"({"channel":"a:1:b","marker":"17"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient fresh;
    TestConnection& t = *fresh.conn();
    t.setState(M2Connection::CONNECTED);
    t.setSession("s1");
    ASSERT_TRUE(c.send(t));
    const std::string wire = t.queued();
    // The header before the first brace holds type, id and session; the id differs per message, so
    // only the JSON after it is compared exactly.
    const size_t brace = wire.find('{');
    ASSERT_NE(brace, std::string::npos) << wire;
    EXPECT_EQ(wire.substr(brace), c.payload + "\n");
    EXPECT_NE(wire.find(" s1 {"), std::string::npos) << wire;
    EXPECT_EQ(t.handlerCount(), c.tracked);
    t.setState(M2Connection::DISCONNECTED);
  }
}

TEST_F(M2ConnectionTest, ProtobufPublishIsSilentUnlessTracked) {
  for (int flags : {0, QVL_M2_TRACK_REPLY}) {
    SCOPED_TRACE(flags);
    TestClient fresh;
    TestConnection& t = *fresh.conn();
    t.setState(M2Connection::CONNECTED);
    t.setSession("s1");
    auto* pb = new M2MessagePB;
    pb->set_id(1);
    ASSERT_TRUE(t.publish(pb, flags));
    // The protobuf form cannot be compared as text, so the queued bytes are read back through the
    // reader and the flag is checked on the decoded message.
    M2MessageReader reader;
    const std::string wire = t.queued();
    ASSERT_EQ(reader.read(wire.data(), static_cast<unsigned>(wire.size())), 1u);
    std::unique_ptr<M2Message> back(reader.getNext());
    ASSERT_NE(back->getProto(), nullptr);
    EXPECT_EQ(back->getProto()->silent_publish(), flags == 0);
    t.setState(M2Connection::DISCONNECTED);
  }
}

TEST_F(M2ConnectionTest, SubscriptionStatusTellsTheClientWhetherAMarkerWasGiven) {
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  for (const char* marker : {"5", ""}) {
    ASSERT_TRUE(conn().subscribe("a:1:b", marker));
    const std::string wire = conn().queued();
    // The buffer is never drained here, so the second round still holds the first subscribe.
    // Searching from the end finds the newest one, and 10 is the length of "subscribe " with its
    // space.
    const size_t idAt = wire.rfind("subscribe ") + 10;
    const std::string id = wire.substr(idAt, wire.find(' ', idAt) - idAt);
    feed("status " + id + " s1 {\"status\":\"success\"}\n");
  }
  using Seen = std::vector<std::pair<int, bool>>;
  // One entry per status reply, in order: marker "5" gives true, the empty marker gives false.
  EXPECT_EQ(client.subscriptions, (Seen{{M2_SUCCESS, true}, {M2_SUCCESS, false}}));
  conn().setState(M2Connection::DISCONNECTED);
}

TEST_F(M2ConnectionTest, HostAndPortOfTheCurrentUri) {
  struct Case {
    const char* uri;
    const char* ip;
    const char* port;
  };
  // IPv6 hosts lose their brackets, and only a colon outside them starts the port. A missing port
  // stays empty; none is filled in from the scheme.
  const Case cases[] = {
      {"https://10.1.2.3:8443", "10.1.2.3", "8443"},
      {"https://[fd00::1]:443", "fd00::1", "443"},
      {"https://[2001:db8::5]", "2001:db8::5", ""},
      {"https://mgr.example.com:443", "mgr.example.com", "443"},
      {"wss://proxy.example:9000", "proxy.example", "9000"},
      {"hip://[2001:10::1]:8097", "2001:10::1", "8097"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    conn().setUri(c.uri);
    EXPECT_EQ(conn().currentConnectionURI(), c.uri);
    EXPECT_EQ(conn().currentConnectionIP(), c.ip);
    EXPECT_EQ(conn().currentConnectionPort(), c.port);
  }
  conn().setUri("https://[fd00::1]:8443");
  // The URI's own port 8443 is used only when the proxy setting is true. Unset and false both give
  // 443.
  EXPECT_EQ(conn().currentConnectionPortForApi(), "443");
  client.setBool("system::attributes/enable_m2_https_proxy", false);
  EXPECT_EQ(conn().currentConnectionPortForApi(), "443");
  client.setBool("system::attributes/enable_m2_https_proxy", true);
  EXPECT_EQ(conn().currentConnectionPortForApi(), "8443");
}

TEST_F(M2ConnectionTest, LoggedMessagesShowNoSecrets) {
  struct Case {
    const char* payload;
    const char* logged;
  };
  // Masking goes by member name at any depth, inside arrays too, and replaces a whole nested
  // object with one "***". Password is caught despite its capital, while public_key stays
  // readable. Members come out sorted by name, which is why channel precedes data in the second
  // row.
  const Case cases[] = {
      {R"({"shared_key":"K1","version":"9"})", R"({"shared_key":"***","version":"9"})"},
      {R"({"data":{"m2_auth":{"signature":"SIG"}},"channel":"c"})",
       R"({"channel":"c","data":{"m2_auth":{"signature":"***"}}})"},
      {R"({"challenge":"CH","status":"error"})", R"({"challenge":"***","status":"error"})"},
      {R"({"data":{"wifi":[{"ssid":"net","key":"W1"},{"psk":"W2"}]}})",
       R"({"data":{"wifi":[{"key":"***","ssid":"net"},{"psk":"***"}]}})"},
      {R"({"data":{"hb_key":"H","Password":"P","user_auth_token":"T","public_key":"PUB"}})",
       R"({"data":{"Password":"***","hb_key":"***","public_key":"PUB","user_auth_token":"***"}})"},
      {R"({"data":{"shared_vantor_key":{"nested":"x"}}})", R"({"data":{"shared_vantor_key":"***"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(c.payload));
    ASSERT_NE(parsed, nullptr);
    // The message takes the parsed tree over, hence the release. The fixed id "5" makes the
    // expected log text predictable.
    M2Message message(M2_PUBLISH, "5", "s1", static_cast<JsonHash*>(parsed.release()));
    EXPECT_EQ(message.log(true), std::string("publish 5 s1 ") + c.logged);
    // The wire form is untouched.
    EXPECT_EQ(message.toString("").find("***"), std::string::npos);
  }

  // The connection's own log lines, both ways.
  conn().setState(M2Connection::CONNECTED);
  conn().setSession("s1");
  auto* data = new JsonHash;
  data->add("shared_key", "TOPSECRET1");
  ASSERT_TRUE(conn().publish("c", data, 0));
  feed("update 3 s1 {\"data\":{\"key\":\"TOPSECRET2\"}}\n");
  // Checked first, because a missing log line would also contain no secret and let the searches
  // below pass for nothing.
  EXPECT_TRUE(log.has("sendM2"));
  EXPECT_TRUE(log.has("recvM2"));
  EXPECT_EQ(log.line("sendM2").find("TOPSECRET1"), std::string::npos) << log.line("sendM2");
  EXPECT_EQ(log.line("recvM2").find("TOPSECRET2"), std::string::npos) << log.line("recvM2");
  conn().setState(M2Connection::DISCONNECTED);
}

TEST_F(M2ConnectionTest, StoppingAStoppedOrBlockedConnectionChangesNothing) {
  EXPECT_TRUE(conn().disconnect(1));
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
  conn().setState(M2Connection::CONNECTED);
  conn().blockDisconnect("upgrade");
  // A blocked disconnect also returns true, so the result does not tell whether the connection
  // stopped; the state does.
  EXPECT_TRUE(conn().disconnect(4));
  EXPECT_EQ(conn().getConnectionState(), M2Connection::CONNECTED);
  EXPECT_TRUE(log.has("Attempt to disconnect due to disconnectMode blocked by job"));
  conn().unblockDisconnect("upgrade");
  conn().setState(M2Connection::DISCONNECTED);
}

}  // namespace
