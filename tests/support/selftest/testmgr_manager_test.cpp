// The test manager answering a bare client: sessions, channels, look-ups,
// publishes and faults on demand.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "proto/m2_message_pb.pb.h"
#include "testmgr/TestManager.h"
#include "testmgr_client.h"

using namespace velomar::testmgr;
using velomar::testmgr::selftest::ClientTls;
using velomar::testmgr::selftest::RawClient;

namespace {

// Passed to listen() by the tests whose RawClient connects without a ClientTls; the TLS test
// passes empty options instead.
ListenerOptions plain() {
  ListenerOptions o;
  o.transport = Transport::Plain;
  return o;
}

// Reads one message from the client's side with the manager's reader.
WireMessage next(RawClient& c) {
  // A new reader for each call keeps nothing between calls, which is enough because readLine()
  // hands it one whole line and a message is one line.
  WireReader reader;
  auto got = reader.feed(c.readLine());
  // A line that gave no message becomes a default WireMessage, so the caller's checks fail on its
  // fields instead of front() being taken from an empty vector.
  return got.empty() ? WireMessage{} : got.front();
}

// Answers a challenge as a device would: decodes the Base64 text, signs the bytes with SHA-256 and
// the given key, and returns the signature as Base64 without line breaks. The text must be padded
// Base64 and not empty, since its last two characters are read.
std::string sign(EVP_PKEY* key, const std::string& challengeB64) {
  // Four characters decode to three bytes, so a buffer as long as the text is large enough.
  std::string msg(challengeB64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(msg.data()),
                          reinterpret_cast<const unsigned char*>(challengeB64.data()),
                          static_cast<int>(challengeB64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. 44 characters with one '=' give n = 33,
  // of which 32 are the challenge; signing the extra zero would give a signature over different
  // data.
  msg.resize(static_cast<size_t>(n) - (challengeB64.back() == '=' ? 1 : 0) -
             (challengeB64[challengeB64.size() - 2] == '=' ? 1 : 0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With no output buffer this call only sets len to the largest size a signature can have.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  // The second call set len to the size really written, which for some key types is below the
  // maximum asked for first.
  sig.resize(len);
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: a 256-byte signature needs 4 * 86 + 1 = 345. The resize to the returned count, 344,
  // drops the NUL again.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(sig.data()),
                                                 static_cast<int>(len))));
  return out;
}

}  // namespace

TEST(TestMgrManager, SessionChannelsKeysAndPublishesOverTls) {
  const TestPki& pki = TestPki::shared();
  TestManager mgr;
  Listener& l = mgr.listen({});
  const std::string own = "vantor:UID1:attributes";
  // The returned marker is kept because the subscribe reply must carry the same one, and a later
  // update a different one.
  const std::string first = mgr.setChannel(own, {{"name", "dev1"}, {"mtu", 1400}});
  mgr.setChannel("system::attributes", {{"tz", "UTC"}});
  mgr.refuseChannel("peer:P2:attributes", "not_subscribed");
  mgr.setPublicKey(pki.device().hitText(), pki.device().publicKeyPem());
  // Bound to one channel: publish 7 on yrd_notify gets this code, while publish 8 on another
  // channel still succeeds.
  mgr.setPublishStatus("rate_limited", "vantor:UID1:yrd_notify");

  RawClient c;
  ClientTls tls{&pki.device(), "", 0};
  ASSERT_TRUE(c.connect("127.0.0.1", l.port(), &tls));
  ASSERT_TRUE(c.write("new_session 0 {\"uid\":\"UID1\"}\n"));
  WireMessage s = next(c);
  EXPECT_EQ(s.verb, "status");
  EXPECT_EQ(s.id, "0");
  // Fatal, because this id is built into the requests that follow.
  ASSERT_FALSE(s.sessionId.empty());
  EXPECT_TRUE(s.canonical);
  EXPECT_EQ(s.str("status"), "success");
  for (const char* member : {"shared_key", "version", "instance_uid", "time"}) {
    EXPECT_FALSE(s.str(member).empty()) << member;
  }
  EXPECT_EQ(s.json["session_timeout"], 120);
  EXPECT_EQ(s.json["managed"], true);
  EXPECT_EQ(s.json["capabilities"]["public_keys"], true);
  EXPECT_EQ(mgr.sessions(), std::vector<std::string>{s.sessionId});
  const std::string sid = s.sessionId;

  // One request and the reply expected for it, sent in order over the same connection. The checks
  // capture locals by reference, which is fine as they run inside this test.
  struct Step {
    std::string send;
    std::string wantStatus;  // "" when no reply is due
    std::function<void(const WireMessage&)> check;
  } steps[] = {
      {"subscribe 1 " + sid + " {\"channel\":\"" + own + "\"}\n", "success",
       [&](const WireMessage& m) {
         EXPECT_EQ(m.str("channel"), own);
         EXPECT_EQ(m.str("marker"), first);
         EXPECT_EQ(m.json["data"]["mtu"], 1400);
       }},
      {"subscribe 2 " + sid + " {\"channel\":\"nobody\"}\n", "not_allowed", nullptr},
      {"subscribe 3 " + sid + " {\"channel\":\"peer:P2:attributes\"}\n", "not_subscribed", nullptr},
      {"get 4 " + sid + " {\"channel\":\"public_keys::attributes\",\"key\":\"" + pki.device().hitText() +
           "\"}\n",
       "success",
       [&](const WireMessage& m) {
         EXPECT_EQ(m.json["data"][pki.device().hitText()], pki.device().publicKeyPem());
       }},
      {"get 5 " + sid + " {\"channel\":\"certificates::attributes\",\"key\":\"00\"}\n", "not_allowed",
       nullptr},
      {"publish 6 " + sid + " {\"channel\":\"vantor:UID1:publish\",\"data\":{},\"silent_publish\":true}\n",
       "", nullptr},
      {"publish 7 " + sid + " {\"channel\":\"vantor:UID1:yrd_notify\",\"data\":{}}\n", "rate_limited",
       nullptr},
      {"publish 8 " + sid + " {\"channel\":\"vantor:UID1:publish\",\"data\":{}}\n", "success", nullptr},
      {"renew_session 9 " + sid + " {}\n", "success",
       [&](const WireMessage& m) { EXPECT_FALSE(m.str("time").empty()); }},
      {"renew_session 10 other {}\n", "not_initialized", nullptr},
      {"end_session 11 " + sid + " {\"offline\":30}\n", "success", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.send);
    ASSERT_TRUE(c.write(step.send));
    if (step.wantStatus.empty()) continue;
    WireMessage r = next(c);
    // Replies come in order, so a silent publish that was answered shows here.
    EXPECT_EQ(r.verb, "status");
    // The id is the text between the first and second space. In "subscribe 1 ..." the spaces are
    // at 9 and 11, so one character is taken from position 10.
    EXPECT_EQ(r.id, step.send.substr(step.send.find(' ') + 1,
                                     step.send.find(' ', step.send.find(' ') + 1) - step.send.find(' ') - 1));
    // Refusals share the status "error"; the reason from the table is in error_code.
    EXPECT_EQ(r.str("status"), step.wantStatus == "success" ? "success" : "error");
    if (step.wantStatus != "success") {
      EXPECT_EQ(r.str("error_code"), step.wantStatus);
    }
    if (step.check) step.check(r);
  }
  // The message was recorded before its reply was read, so this finds it in the record rather than
  // waiting for a new one.
  auto end = mgr.waitFor({.verb = "end_session"});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->json["offline"], 30);
  EXPECT_EQ(end->sessionId, sid);

  // A pushed update reaches the subscriber with a fresh marker; clear_marker is recorded.
  const std::string marker = mgr.pushUpdate(own, {{"mtu", 1300}});
  // end_session did not drop the subscription here: the push below still goes to this connection
  // under the same session id.
  EXPECT_NE(marker, first);
  WireMessage u = next(c);
  EXPECT_EQ(u.verb, "update");
  EXPECT_EQ(u.sessionId, sid);
  // Comparing the whole object also shows that an update carries just the changed member, without
  // "name".
  EXPECT_EQ(u.json, (Json{{"channel", own}, {"marker", marker}, {"data", {{"mtu", 1300}}}}));
  ASSERT_TRUE(
      c.write("clear_marker 12 " + sid + " {\"channel\":\"" + own + "\",\"marker\":\"" + marker + "\"}\n"));
  // No reply is read for clear_marker, so waiting for its arrival is what orders the check of
  // clearedMarkers() after it.
  ASSERT_TRUE(mgr.waitFor({.verb = "clear_marker"}));
  EXPECT_EQ(mgr.clearedMarkers(), std::vector<std::string>{own + " " + marker});
  // The merged channel is what the next subscriber gets.
  ASSERT_TRUE(c.write("subscribe 13 " + sid + " {\"channel\":\"" + own + "\"}\n"));
  WireMessage again = next(c);
  EXPECT_EQ(again.json["data"], (Json{{"name", "dev1"}, {"mtu", 1300}}));

  // Publishes 6, 7 and 8: the silent and the refused one are recorded too.
  EXPECT_EQ(mgr.count({.verb = "publish"}), 3u);
  // One for new_session, ten for the eleven steps (the silent publish has none) and one for
  // subscribe 13. The update and clear_marker add no status.
  EXPECT_EQ(mgr.count({.verb = "status", .fromAgent = false}), 12u);
}

TEST(TestMgrManager, ProtobufPublishesAreDecodedAndSilentOnesUnanswered) {
  TestManager mgr;
  Listener& l = mgr.listen(plain());
  RawClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", l.port()));
  // The silent publish goes first, so a reply to it would be read before the one for id 2 and fail
  // the id check.
  for (bool silent : {true, false}) {
    M2MessagePB pb;
    pb.set_silent_publish(silent);
    // The timestamp tells the two messages apart after decoding: 1 for the silent one, 2 for the
    // other.
    pb.mutable_sa_stats()->set_timestamp(silent ? 1 : 2);
    ASSERT_TRUE(c.write(wireProto("publish", silent ? "1" : "2", "s", pb)));
  }
  WireMessage r = next(c);
  EXPECT_EQ(r.id, "2");
  auto got = mgr.received({.verb = "publish"});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].proto);
  EXPECT_EQ(got[0].proto->sa_stats().timestamp(), 1u);
  EXPECT_EQ(mgr.count({.verb = "status", .fromAgent = false}), 1u);
}

TEST(TestMgrManager, ChallengeSignaturesAreCheckedWithTheDeviceCertificate) {
  const TestPki& pki = TestPki::shared();
  struct Case {
    const char* name;
    EVP_PKEY* signer;
    // Either "success" or the error code expected in the reply. The second signer is a real key,
    // so its signature is well formed and only the match with the device certificate fails.
    std::string want;
  } cases[] = {{"device key", pki.device().key.get(), "success"},
               {"another key", pki.customer().key.get(), "not_allowed"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A manager for each case, so that exactly one challenge is on record at the end.
    TestManager mgr;
    SessionPolicy p;
    p.mode = SessionPolicy::AuthRequired;
    mgr.setSessionPolicy(p);
    Listener& l = mgr.listen(plain());
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", l.port()));
    ASSERT_TRUE(c.write("new_session 0 {\"uid\":\"U\"}\n"));
    WireMessage ch = next(c);
    EXPECT_EQ(ch.str("error_code"), "auth_required");
    const std::string challenge = ch.str("challenge");
    ASSERT_FALSE(challenge.empty());
    // The session id is empty because none exists until the challenge has been answered.
    ASSERT_TRUE(
        c.write(wireJson("new_session", "1", "", {{"uid", "U"}, {"signature", sign(k.signer, challenge)}})));
    WireMessage r = next(c);
    EXPECT_EQ(r.id, "1");
    // Folds the reply into one word to compare with the table: "success", or else its error code.
    EXPECT_EQ(r.str("status") == "success" ? "success" : r.str("error_code"), k.want);
    EXPECT_EQ(r.sessionId.empty(), k.want != "success");
    ASSERT_EQ(mgr.challenges().size(), 1u);
    EXPECT_EQ(mgr.challenges()[0].first, challenge);
    // The second half of the pair records whether the signature was accepted.
    EXPECT_EQ(mgr.challenges()[0].second, k.want == "success");
  }
}

TEST(TestMgrManager, SessionRefusalsByPolicy) {
  struct Case {
    SessionPolicy::Mode mode;
    std::string code;
  } cases[] = {{SessionPolicy::NotInitialized, "not_initialized"}, {SessionPolicy::Refuse, "bad_request"}};
  for (const Case& k : cases) {
    TestManager mgr;
    SessionPolicy p;
    p.mode = k.mode;
    p.refuseCode = k.code;
    mgr.setSessionPolicy(p);
    Listener& l = mgr.listen(plain());
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", l.port()));
    ASSERT_TRUE(c.write("new_session 4 {}\n"));
    WireMessage r = next(c);
    EXPECT_EQ(r.str("error_code"), k.code);
    EXPECT_TRUE(r.sessionId.empty());
    // A refusal must leave no session behind in the manager either, not just none in the reply.
    EXPECT_TRUE(mgr.sessions().empty());
  }
}

TEST(TestMgrManager, RepliesFaultedOnDemand) {
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"withhold", {Fault::Withhold}},
      {"delay", {Fault::Delay, Millis(300)}},
      {"unknown id", {Fault::UnknownId}},
      {"close", {Fault::Close}},
      {"error", {Fault::Error, Millis(0), "rate_limited"}},
      {"stop reading", {Fault::StopReading}},
      {"first reply only", {Fault::Error, Millis(0), "rate_limited", 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestManager mgr;
    // Bound to renew_session, so new_session below is answered normally and yields the id the
    // faulted request needs.
    mgr.setFault("renew_session", k.fault);
    Listener& l = mgr.listen(plain());
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", l.port()));
    ASSERT_TRUE(c.write("new_session 0 {}\n"));
    const std::string sid = next(c).sessionId;
    ASSERT_TRUE(c.write("renew_session 1 " + sid + " {}\n"));
    switch (k.fault.kind) {
      case Fault::Withhold: {
        // Nothing comes until the release; then the held reply, in its place.
        ASSERT_TRUE(c.write("renew_session 2 " + sid + " {}\n"));
        // Both requests must have arrived before the count means anything; the one status counted
        // is the reply to new_session.
        ASSERT_TRUE(mgr.waitFor({.verb = "renew_session", .id = "2"}));
        EXPECT_EQ(mgr.count({.verb = "status", .fromAgent = false}), 1u);
        mgr.releaseWithheld();
        EXPECT_EQ(next(c).id, "1");
        EXPECT_EQ(next(c).id, "2");
        break;
      }
      case Fault::Delay: {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(next(c).id, "1");
        // Only a lower bound is checked, so a slow machine cannot fail this.
        EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(300));
        break;
      }
      case Fault::UnknownId: {
        WireMessage r = next(c);
        EXPECT_EQ(r.verb, "status");
        EXPECT_NE(r.id, "1");
        break;
      }
      case Fault::Close:
        EXPECT_EQ(c.read(1), "");
        // An empty read could also mean that nothing came in time; the end of file shows the
        // connection was closed.
        EXPECT_TRUE(c.sawEof());
        break;
      case Fault::Error: {
        WireMessage r = next(c);
        EXPECT_EQ(r.id, "1");
        EXPECT_EQ(r.str("error_code"), "rate_limited");
        // A fault limited to one reply leaves the next one alone.
        ASSERT_TRUE(c.write("renew_session 2 " + sid + " {}\n"));
        // With times = 1 the fault was used up by request 1 and request 2 succeeds; without a
        // limit the error repeats.
        EXPECT_EQ(next(c).str("status"), k.fault.times == 1 ? "success" : "error");
        break;
      }
      case Fault::StopReading: {
        // Sent once the manager has stopped: written together with 1, it
        // could arrive in the same read, which the manager takes whole.
        ASSERT_TRUE(mgr.waitFor({.verb = "renew_session", .id = "1"}));
        ASSERT_TRUE(c.write("renew_session 3 " + sid + " {}\n"));
        // Here the wait has to run out: request 3 is sent but not read by the manager.
        EXPECT_FALSE(mgr.waitFor({.verb = "renew_session", .id = "3"}, Millis(300)));
        // Reading again brings in the request that was waiting in the socket, so it was held up
        // and not lost.
        mgr.latestConnection()->setReading(true);
        EXPECT_TRUE(mgr.waitFor({.verb = "renew_session", .id = "3"}));
        break;
      }
      default:
        break;
    }
  }
}

TEST(TestMgrManager, RawBytesReachTheClientSplitAsAsked) {
  TestManager mgr;
  Listener& l = mgr.listen(plain());
  RawClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", l.port()));
  // connect() can return before the manager has taken the connection, and the raw bytes need one
  // to go to.
  ASSERT_NE(mgr.waitForConnection(), nullptr);
  // The lines are 14 and 17 bytes long, so the pieces break inside both of them; the client must
  // still get the same bytes in order.
  mgr.sendRaw("not a message\nupdate 1 {\"bad\":\n", {3, 20});
  // An empty session id is left out of the line altogether, as the text expected below shows.
  mgr.send("update", "2", "", {{"channel", "c"}});
  EXPECT_EQ(c.readLine(), "not a message\n");
  EXPECT_EQ(c.readLine(), "update 1 {\"bad\":\n");
  EXPECT_EQ(c.readLine(), "update 2 {\"channel\":\"c\"}\n");
  // Sent messages are recorded; raw bytes are not messages.
  EXPECT_EQ(mgr.count({.verb = "update", .fromAgent = false}), 1u);
}
