// User authentication tokens: the serialized form, the verification of a
// peer's token against the manager's certificate, what the plug-in keeps
// per peer, the own token handed to the protocol thread, the periodic
// housekeeping with its state file, and the status texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PluginPeersFixture.h"
#include "UAuthTokenFixture.h"
#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using plugintest::countLogged;
using plugintest::kOwnUid;
using uauthtest::sign;
using uauthtest::tokenJson;
using uauthtest::wireForm;

// Follows a user token through the plug-in: signed JSON in its wire form is verified, matched to
// the sending peer, kept in a class-wide map by peer uid, and later written to a file or dropped
// by housekeeping. The own token takes a separate path, from the agent's message to a record for
// the protocol thread. Both live in static members of SerializebleUAuthToken guarded by s_mtx, so
// the fixture empties them around each test. Cached policy decisions serve as the witness of
// change: a HIT's flows must vanish when its authentication changes and stay otherwise.
const char kP20[] = "QTF@61937#P20";
const char kP30[] = "QTF@61937#P30";

// The explicit length keeps NUL bytes in the result; the wire form ends in one.
std::string text(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

// The local peer 12 (user authentication on), peer 20 (on), peer 30 (off)
// and peer 40 (on); the overlays 5 and 6.
std::string channelsUAuthToken(bool localUAuth = true) {
  const std::string ua = R"(, "user_auth": {"enabled": true, "providers": ["idp"]})";
  // The number makes up the whole peer: 20 gives the name p20, the uid ending in #P20, the HIT
  // 2001:10::20 and the lsi 1.0.0.20. The fragment starts with a comma, so it can only follow
  // another member.
  auto peer = [&](int id, bool uauth) {
    const std::string n = std::to_string(id);
    return ", \"peer:" + n + ":attributes\": {\"name\": \"p" + n + "\", \"vantor_uid\": \"QTF@61937#P" + n +
           "\", \"enabled\": true, \"hit\": \"2001:10::" + n + "\", \"lsi\": \"1.0.0." + n + "\"" +
           (uauth ? ua : "") + "}";
  };
  // Peer 12 carries kOwnUid and not a uid ending in #P12, so that uid belongs to no peer of this
  // model; the housekeeping test relies on it. The outer object is closed by the last brace of the
  // overlay 6 text.
  return std::string("{\"vantor:") + kOwnUid +
         ":attributes\": {\"peer_id\": 12, \"managed\": true}, \"system::attributes\": {}, "
         "\"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
         kOwnUid + R"(", "enabled": true, "hit": "2001:10::12", "lsi": "1.0.0.12")" + (localUAuth ? ua : "") +
         "}" + peer(20, true) + peer(30, false) + peer(40, true) +
         R"(, "overlay:5:attributes": {"name": "Cameras", "enabled": true})"
         R"(, "overlay:6:attributes": {"name": "Corp", "enabled": true}})";
}

// The agent's "user_auth_token" line.
std::string tokenMessage(bool success, const std::string& fullname, const std::string& username,
                         const std::string& token, const std::string& signature) {
  // Built with JsonHash because the token is itself JSON text, whose quotes need escaping once it
  // becomes a string value.
  JsonHash data;
  data.add("success", success);
  data.add("fullname", fullname);
  data.add("username", username);
  data.add("token", token);
  data.add("signature", signature);
  return R"({"msg":"user_auth_token","data":)" + data.toString() + "}";
}

// Fills the parsed fields and the signed text from the same values, so they agree without a trip
// through the parser. Tests use it to place a token directly, past the verification.
std::shared_ptr<SerializebleUAuthToken> madeToken(const std::string& user, const std::string& hit, int64_t ts,
                                                  int64_t timeout) {
  auto t = std::make_shared<SerializebleUAuthToken>();
  t->uath_allowed = true;
  t->user = user;
  t->hit = hit;
  t->ts = ts;
  t->timeout = timeout;
  t->token = tokenJson(user, hit, ts, timeout);
  t->signature = sign(t->token);
  return t;
}

in6_addr hitOfUAuthToken(const std::string& text) {
  in6_addr a{};
  IPAddress(text).copyTo(a);
  return a;
}

class UAuthTest : public plugintest::PeersTest {
 protected:
  // The token state is static and survives a fixture, so it is cleared before the test as well as
  // after it. The certificate belongs to the key sign() uses by default; without it no peer token
  // would verify.
  UAuthTest() {
    uauthtest::clearTokens();
    write("rvmp.pem", uauthtest::pki().manager().certPem());
  }
  ~UAuthTest() override { uauthtest::clearTokens(); }

  // Whole seconds of the fixture's clock, the unit of "ts" and "timeout" in a token. The clock
  // stands still between calls to advance, which is what makes the expiry tests exact to the
  // second.
  int64_t now() const { return clock.wallTicks() / 1'000'000; }

  // One cached flow from each HIT.
  void cacheFlowsFrom(const std::vector<std::string>& hits) {
    PolicyCache& cache = plugin().policy_cache;
    // Done once per plug-in; later calls add to the cache that is already there.
    if (cache.maxEntries() == 0) cache.initialize(100);
    qvl::ScopedLock guard(cache.lock);
    int n = 0;
    for (const std::string& h : hits) {
      PolicyKey k;
      k.pg_id = -1;
      k.hit = hitOfUAuthToken(h);
      // Gives each flow of one call its own key. The count starts again at 1 with each call, so
      // caching the same first HIT again builds the same key.
      k.ip_dst = IPAddress("10.0.0." + std::to_string(++n));
      PolicyEntry e;
      e.action = TX_PG;
      cache._add(k, e);
    }
  }
  // Uses remove_if as a walk over the cache: the predicate counts the matches and returns false,
  // so nothing is removed. The comparison covers all 16 address bytes.
  bool cachedFrom(const std::string& hit) {
    const in6_addr h = hitOfUAuthToken(hit);
    int n = 0;
    plugin().policy_cache.remove_if([&](const PolicyCache::Element& e) {
      if (std::memcmp(&e.first.hit, &h, sizeof h) == 0) ++n;
      return false;
    });
    return n > 0;
  }

  // The token as peer `hit`'s association hands it over.
  bool receive(const std::string& peerHit, const std::string& form) {
    // Declared before the association, so it is destroyed after it; peer_hi only borrows it. The
    // HIT set here says who sent the token, independently of the HIT written inside the token.
    auto node = std::make_unique<_hi_node>();
    node->hit = hitOfUAuthToken(peerHit);
    _hip_assoc assoc;
    assoc.peer_hi = node.get();
    // A modifiable copy, because the record holds a non-const pointer. The record points into this
    // vector and is good only until the method returns.
    std::vector<uint8_t> bytes(form.begin(), form.end());
    qvl_uauth_token t{bytes.data(), static_cast<uint32_t>(bytes.size())};
    return plugin().validateReceivedUauthToken(&assoc, t);
  }

  // Returns null both for a missing entry and for one that is present but empty; hasEntry tells
  // the two apart. The shared_ptr keeps the token alive after the lock is released.
  std::shared_ptr<SerializebleUAuthToken> entry(const std::string& uid) {
    qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
    auto it = SerializebleUAuthToken::peer_tokens.find(uid);
    return it == SerializebleUAuthToken::peer_tokens.end() ? nullptr : it->second;
  }
  // True for an empty entry too, the state in which a peer is known but has no valid token.
  bool hasEntry(const std::string& uid) {
    qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
    return SerializebleUAuthToken::peer_tokens.count(uid) != 0;
  }

  void message(const std::string& line) {
    ConfigMsgHandler handler(plugin());
    JsonMessage m(line);
    handler.handle(&m);
  }
};

TEST_F(UAuthTest, SerializedFormIsByteForByteAndReadsBack) {
  SerializebleUAuthToken t;
  t.uath_allowed = true;
  t.token = "tok";
  t.signature = "sig";
  ASSERT_TRUE(t.updateBuffer());
  EXPECT_TRUE(t.updated);
  // "1" and LF are 2 bytes, "tok" and LF 4, "sig" and LF 4, and the closing NUL 1: 11 in all. The
  // twelfth byte compared next lies outside buffer_len.
  ASSERT_EQ(t.buffer_len, 11u);
  EXPECT_EQ(text(t.buffer.get(), 12), std::string("1\ntok\nsig\n\0\0", 12))
      << "the form and one zero behind it";

  uint8_t out[11];
  // A space of exactly 11 bytes is enough. With 10 nothing is handed out, since a shortened form
  // would lose its end.
  EXPECT_EQ(t.getBuffer(out, sizeof out), 11u);
  EXPECT_EQ(text(out, 11), text(t.buffer.get(), 11));
  EXPECT_EQ(t.getBuffer(out, 10), 0u);
  EXPECT_EQ(countLogged(capture.lines, "UAuth buffer is larger than protocol maximum"), 1);

  SerializebleUAuthToken back;
  ASSERT_TRUE(back.populateFromBuffer(t.buffer.get(), t.buffer_len));
  EXPECT_TRUE(back.uath_allowed);
  EXPECT_EQ(back.token, "tok");
  EXPECT_EQ(back.signature, "sig");

  // Without permission there is no form to hand out.
  t.uath_allowed = false;
  std::ostringstream form;
  // The stream still gets "0" and LF, the form that says there is no permission; the return value
  // false is what marks it as no token.
  EXPECT_FALSE(t.serializeToStream(form));
  EXPECT_EQ(form.str(), "0\n");
  // The form built earlier has to go as well, or a token whose permission was withdrawn could
  // still be handed out.
  t.updateBuffer();
  EXPECT_EQ(t.buffer, nullptr);
  EXPECT_EQ(t.buffer_len, 0u);
}

// A peer's token as it arrives, at the wall-clock second now().
TEST_F(UAuthTest, VerificationOfAPeersToken) {
  const std::string hit = "2001:10::20";
  // Expires at now - 100 + 100 = now, the last second that verification accepts. The next one ends
  // at now - 101 + 100 = now - 1 and is too late.
  const std::string good = tokenJson("alice", hit, now() - 100, 100);
  const std::string late = tokenJson("alice", hit, now() - 101, 100);
  // Both times read as -1, so they pass the test for 0 and give an expiry of -2, long past. That
  // is why this case expects the "Expired token" line while ts 0 and timeout 0 expect none.
  const std::string noTimes = R"({"user":"alice","hit":"2001:10::20"})";
  const std::string zeroTs = tokenJson("alice", hit, 0, 100);
  const std::string zeroTimeout = tokenJson("alice", hit, now(), 0);
  const std::string noUser = R"({"hit":"2001:10::20","ts":)" + std::to_string(now()) + R"(,"timeout":60})";
  const std::string noHit = R"({"user":"alice","ts":)" + std::to_string(now()) + R"(,"timeout":60})";
  // Signed over its full text and still refused: reading stops at the blank after "user":, so what
  // is left is neither the signed text nor complete JSON.
  const std::string spaced =
      R"({"user": "alice","hit":"2001:10::20","ts":)" + std::to_string(now()) + R"(,"timeout":60})";
  struct Case {
    const char* name;
    std::string bytes;
    // Whether "rvmp.pem" exists while the case runs.
    bool certificate;
    bool verified;
    const char* record;  // an ERROR line expected, or null for none
  };
  // The cases differ from an acceptable token in one respect each where possible, and most are
  // signed correctly, so the refusal comes from the named check and not from the signature.
  const Case cases[] = {
      {"length 0", "", true, false, "Couldn't parse UAuth HIP_UPDATE"},
      {"\"0\": no permission", "0\n", true, false, nullptr},
      {"a leading number other than 1", wireForm(good, sign(good)).replace(0, 1, "2"), true, false, nullptr},
      {"no signature", "1\n" + good + "\n", true, false, "No signature in UAuth HIP_UPDATE"},
      {"no token and no signature", "1\n", true, false, "No signature in UAuth HIP_UPDATE"},
      {"token not JSON", wireForm("notjson", sign("notjson")), true, false, nullptr},
      {"ts 0", wireForm(zeroTs, sign(zeroTs)), true, false, nullptr},
      {"timeout 0", wireForm(zeroTimeout, sign(zeroTimeout)), true, false, nullptr},
      {"no user", wireForm(noUser, sign(noUser)), true, false, nullptr},
      {"no hit", wireForm(noHit, sign(noHit)), true, false, nullptr},
      {"ts and timeout missing read as -1", wireForm(noTimes, sign(noTimes)), true, false, "Expired token"},
      {"a blank in the token cuts it", wireForm(spaced, sign(spaced)), true, false, nullptr},
      {"expiry equal to now", wireForm(good, sign(good)), true, true, nullptr},
      {"expired one second ago", wireForm(late, sign(late)), true, false, "Expired token"},
      {"signed by another key", wireForm(good, sign(uauthtest::pki().manager2().key.get(), good)), true,
       false, "Signature validation failed"},
      {"signature of another token", wireForm(good, sign(late)), true, false, "Signature validation failed"},
      {"signature not base64", wireForm(good, "@@@@"), true, false, "Signature validation failed"},
      {"no manager certificate", wireForm(good, sign(good)), false, false, "Signature validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up anew for each case, so their order does not matter. An accepted token earlier in the
    // table does not help the case without a certificate: the file has to be there at each
    // verification.
    if (c.certificate)
      write("rvmp.pem", uauthtest::pki().manager().certPem());
    else
      std::filesystem::remove(path("rvmp.pem"));
    capture.lines.clear();
    SerializebleUAuthToken t;
    EXPECT_EQ(plugin().verifyPeerUAuthToken(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                            static_cast<int>(c.bytes.size()), t),
              c.verified);
    // The level matters for cases without a record: such a refusal may log below ERROR but must
    // not raise an ERROR line.
    int errors = 0;
    for (const CapturedLine& l : capture.lines) errors += l.level == QVL_LOGLEVEL_ERROR ? 1 : 0;
    if (c.record != nullptr) {
      EXPECT_EQ(countLogged(capture.lines, c.record), 1);
    } else {
      EXPECT_EQ(errors, 0);
    }
    // On success the output token also carries the fields parsed from the JSON. The sum equals
    // now() because the one accepted case is the token that expires in this second.
    if (c.verified) {
      EXPECT_EQ(t.user, "alice");
      EXPECT_EQ(t.hit, hit);
      EXPECT_EQ(t.ts + t.timeout, now());
    }
  }
}

TEST_F(UAuthTest, ReceivedTokensAreKeptPerPeer) {
  // Held through full() and each receive(), so any locking they do must allow for this thread
  // holding it already.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channelsUAuthToken());
  const std::string good = tokenJson("alice", "2001:10::20", now(), 600);
  const std::string forP30 = tokenJson("alice", "2001:10::30", now(), 600);

  // A verified token for the sender's own HIT: kept, its flows decided again.
  cacheFlowsFrom({"2001:10::20", "2001:10::40"});
  // receive() returns what the protocol thread acts on: true lets it keep the token with the
  // association.
  EXPECT_TRUE(receive("2001:10::20", wireForm(good, sign(good))));
  ASSERT_NE(entry(kP20), nullptr);
  EXPECT_TRUE(SerializebleUAuthToken::isUAuthOkayForPeer(kP20));
  std::string user;
  EXPECT_TRUE(SerializebleUAuthToken::hasValidUserForPeer(kP20, user));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(SerializebleUAuthToken::basicTokenInfo(kP20), good);
  // Only the sender's flows are dropped. Peer 40 keeps its decision, so one peer's sign-in does
  // not cost the others their cache.
  EXPECT_FALSE(cachedFrom("2001:10::20"));
  EXPECT_TRUE(cachedFrom("2001:10::40"));
  // Kept to compare by pointer below: a refused token must leave this very object in place, not an
  // equal copy.
  const std::shared_ptr<SerializebleUAuthToken> kept = entry(kP20);

  struct Case {
    const char* name;
    std::string from;
    std::string form;
    bool result;
    const char* record;
  };
  // Both tokens are properly signed and in date, so verification passes and the refusal comes from
  // comparing HITs: in the first the token names ::30 but ::20 sent it, in the second no peer of
  // the model has the sender's HIT.
  const Case cases[] = {
      {"issued for another device", "2001:10::20", wireForm(forP30, sign(forP30)), false,
       "Uauth token HIT mismatch: received token"},
      {"from a HIT no peer has", "2001:10::99", wireForm(good, sign(good)), false,
       "Uauth: Received token from unknown peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.lines.clear();
    // Cached again because the accepted token threw this HIT's flows out; otherwise the check
    // below could not tell a refusal from a change.
    cacheFlowsFrom({"2001:10::20"});
    EXPECT_EQ(receive(c.from, c.form), c.result);
    EXPECT_EQ(countLogged(capture.lines, c.record), 1);
    EXPECT_EQ(entry(kP20), kept) << "the entry is unchanged";
    EXPECT_TRUE(cachedFrom("2001:10::20")) << "no cached decision changes";
    qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
    // Still the one entry of peer 20: neither peer 30, named in the refused token, nor the unknown
    // sender got one.
    EXPECT_EQ(SerializebleUAuthToken::peer_tokens.size(), 1u);
  }

  // A bad token from a peer that requires authentication empties its entry.
  plugin().config_changed = false;
  EXPECT_FALSE(receive("2001:10::20", "0\n"));
  // The entry stays with a null token, so the uid is still listed although each query below
  // answers as if there were none.
  EXPECT_TRUE(hasEntry(kP20));
  EXPECT_EQ(entry(kP20), nullptr);
  EXPECT_FALSE(SerializebleUAuthToken::isUAuthOkayForPeer(kP20));
  EXPECT_FALSE(SerializebleUAuthToken::hasTokenForPeer(kP20));
  EXPECT_EQ(SerializebleUAuthToken::basicTokenInfo(kP20), "{}");
  EXPECT_FALSE(plugin().config_changed);

  // From a peer that needs none it is kept by the protocol thread, and no
  // entry is made for it.
  EXPECT_TRUE(receive("2001:10::30", "0\n"));
  EXPECT_FALSE(hasEntry(kP30));
  EXPECT_TRUE(plugin().config_changed);

  // A peer with an empty entry sends a valid token again.
  cacheFlowsFrom({"2001:10::20"});
  EXPECT_TRUE(receive("2001:10::20", wireForm(good, sign(good))));
  EXPECT_NE(entry(kP20), nullptr);
  EXPECT_FALSE(cachedFrom("2001:10::20"));
}

TEST_F(UAuthTest, OwnTokenGoesToTheProtocolThreadOnceAndSuccessFalseClearsIt) {
  full(channelsUAuthToken());
  const std::string own = tokenJson("me", "2001:10::12", now(), 600);
  const std::string sig = sign(own);
  // Starts zeroed. The data put into it later is released by this test with std::free, so the
  // plug-in has to allocate it with malloc or its kin.
  qvl_uauth_token record{};
  EXPECT_EQ(hipcfg_getUpdatedUauthToken(&record), 0) << "no own token yet";

  cacheFlowsFrom({"2001:10::20"});
  message(tokenMessage(true, "", "me", own, sig));
  // The own token bears on flows from every HIT, so the whole cache is emptied, unlike a peer's
  // token, which drops that peer's flows alone.
  EXPECT_EQ(plugin().policy_cache.size(), 0u) << "every flow is decided again";
  EXPECT_TRUE(SerializebleUAuthToken::isUAuthOkayForPeer(kOwnUid));
  EXPECT_EQ(SerializebleUAuthToken::basicUauthTokenInfo(), own);

  ASSERT_EQ(hipcfg_getUpdatedUauthToken(&record), 1);
  ASSERT_NE(record.data, nullptr);
  EXPECT_EQ(text(record.data, record.length), wireForm(own, sig));
  // The pointer is remembered to show that a call returning 0 leaves the record alone: same
  // buffer, same content.
  uint8_t* const handed = record.data;
  EXPECT_EQ(hipcfg_getUpdatedUauthToken(&record), 0) << "once per new token";
  EXPECT_EQ(record.data, handed);
  EXPECT_EQ(text(record.data, record.length), wireForm(own, sig));

  // The current token is staged afresh whenever asked.
  qvl_uauth_token current{};
  EXPECT_EQ(hipcfg_getCurrentUauthToken(&current), 1);
  EXPECT_EQ(text(current.data, current.length), wireForm(own, sig));
  // Asking for the current token does not use it up, in contrast to the updated one, which is
  // reported once.
  EXPECT_EQ(hipcfg_getCurrentUauthToken(&current), 1);
  std::free(current.data);

  cacheFlowsFrom({"2001:10::20"});
  // "success" alone is enough to clear the own token; the other members may be missing.
  message(R"({"msg":"user_auth_token","data":{"success":false}})");
  EXPECT_EQ(plugin().policy_cache.size(), 0u);
  EXPECT_FALSE(SerializebleUAuthToken::isUAuthOkayForPeer(kOwnUid));
  EXPECT_EQ(SerializebleUAuthToken::basicUauthTokenInfo(), "{}");
  EXPECT_EQ(hipcfg_getUpdatedUauthToken(&record), 0);
  // Clearing is not reported as an update: the call returns 0 and the record still points to the
  // old form, so a caller learns nothing of the sign-out from this function.
  EXPECT_EQ(record.data, handed) << "the protocol thread keeps what it holds";
  EXPECT_EQ(hipcfg_getCurrentUauthToken(&record), 0);
  std::free(record.data);
}

TEST_F(UAuthTest, AModelWithoutUserAuthenticationDropsTheOwnTokenAndPeerEntries) {
  full(channelsUAuthToken());
  // The agent's own token is taken as it stands: "t" is not JSON and "s" no signature, yet the own
  // uid counts as authenticated.
  message(R"({"msg":"user_auth_token","data":{"success":true,"username":"me","token":"t","signature":"s"}})");
  SerializebleUAuthToken::setPeerToken(plugin(), kP20, madeToken("alice", "2001:10::20", now(), 600));
  ASSERT_TRUE(SerializebleUAuthToken::isUAuthOkayForPeer(kOwnUid));

  // Local peer and peer 20 without user authentication now.
  std::string next = channelsUAuthToken(false);
  // The lsi is part of the search text because peer 40 has the same user_auth text; it ties the
  // match to peer 20. The text must match channelsUAuthToken to the byte, or replace throws on
  // npos.
  const std::string ua20 = R"("lsi": "1.0.0.20", "user_auth": {"enabled": true, "providers": ["idp"]})";
  next.replace(next.find(ua20), ua20.size(), R"("lsi": "1.0.0.20")");
  full(next);
  // Loading a model acts on the two kinds differently: the own token is gone at once, while the
  // peer's entry remains without its token.
  EXPECT_FALSE(SerializebleUAuthToken::isUAuthOkayForPeer(kOwnUid));
  EXPECT_TRUE(hasEntry(kP20));
  EXPECT_EQ(entry(kP20), nullptr) << "emptied, for housekeeping to remove";
}

TEST_F(UAuthTest, HousekeepingWritesTheFileAndDropsWhatIsNoLongerValid) {
  // Held through checkSaveConfig as well, so the housekeeping pass runs with this thread already
  // owning the lock.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(channelsUAuthToken());
  plugin().my_uid = kOwnUid;
  const std::string beforeFile = "stale\n";
  // Old content shows that a pass replaces the file and does not append to it.
  write("state/uauth_peer_tokens", beforeFile);
  // A pass with nothing to keep leaves an empty file.
  clock.advance(11'000'000);
  plugin().checkSaveConfig();
  EXPECT_EQ(state("uauth_peer_tokens"), "");
  // The tokens are this device's alone, whatever mode the older file had.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/state/uauth_peer_tokens").c_str(), &st), 0);
  // The mask 07777 removes the file type and keeps the permission and special bits; 0600 is read
  // and write for the owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // One token for each outcome: the first has 50 seconds left, the second expires at now - 30 + 30
  // = now, and the third is long valid but belongs to peer 30, which has no user authentication.
  auto alive = madeToken("alice", "2001:10::20", now(), 50);
  auto endsNow = madeToken("bob", "2001:10::40", now() - 30, 30);
  auto noLongerNeeded = madeToken("carol", "2001:10::30", now(), 600);
  {
    // Entries go straight into the map to get combinations that include null tokens and a uid
    // outside the model.
    qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
    SerializebleUAuthToken::peer_tokens[kP20] = alive;
    SerializebleUAuthToken::peer_tokens["QTF@61937#P40"] = endsNow;
    SerializebleUAuthToken::peer_tokens[kP30] = noLongerNeeded;
    SerializebleUAuthToken::peer_tokens["QTF@61937#P12"] = nullptr;  // not in the model: kept
    SerializebleUAuthToken::peer_tokens[kOwnUid] = nullptr;          // the local peer: empty
  }
  cacheFlowsFrom({"2001:10::20", "2001:10::40"});
  clock.advance(11'000'000);
  plugin().checkSaveConfig();

  // The file shows the entries as they were before the pass dropped any: P30 and P40 are written
  // in full although they are gone afterwards. A null token of a known peer becomes "empty"; the
  // uid outside the model stays in the map but is not written.
  EXPECT_EQ(state("uauth_peer_tokens"),
            "{\n" + std::string(kOwnUid) + "\nempty\n}\n" + "{\nQTF@61937#P20\n  uath_allowed: 1\n  token: " +
                alive->token + "\n  signature: " + alive->signature + "\n}\n" +
                "{\nQTF@61937#P30\n  uath_allowed: 1\n  token: " + noLongerNeeded->token +
                "\n  signature: " + noLongerNeeded->signature + "\n}\n" +
                "{\nQTF@61937#P40\n  uath_allowed: 1\n  token: " + endsNow->token +
                "\n  signature: " + endsNow->signature + "\n}\n");
  EXPECT_EQ(entry(kP20), alive);
  EXPECT_TRUE(hasEntry("QTF@61937#P12"));
  // An empty entry of a peer the model knows is removed, while the equally empty P12 above stays
  // because the model has no such peer.
  EXPECT_FALSE(hasEntry(kOwnUid));
  EXPECT_FALSE(hasEntry(kP30));
  EXPECT_FALSE(hasEntry("QTF@61937#P40")) << "expired";
  // Expiry also drops the decisions made while the token was valid, or the flows would go on under
  // them.
  EXPECT_FALSE(cachedFrom("2001:10::40"));
  EXPECT_TRUE(cachedFrom("2001:10::20"));
}

TEST_F(UAuthTest, HousekeepingAtTheExpirySecondDropsWhatVerificationStillTakes) {
  full(channelsUAuthToken());
  // Expires at now - 60 + 60 = now. Verification refuses only when the expiry is before now,
  // whereas housekeeping already drops it when the two are equal, so a token can be accepted and
  // dropped within one second.
  const std::string token = tokenJson("alice", "2001:10::20", now() - 60, 60);
  ASSERT_TRUE(receive("2001:10::20", wireForm(token, sign(token))));
  // Has to follow receive(), which throws this HIT's flows out itself. Cached earlier, they would
  // be gone before housekeeping ran, and the last check would prove nothing.
  cacheFlowsFrom({"2001:10::20"});
  {
    // Held because the model is passed along and must not be replaced during the pass.
    qvl::ScopedLock guard(plugin().hipcfgmap_rwlock);
    SerializebleUAuthToken::houseKeeping(plugin(), plugin().overlay_config);
  }
  EXPECT_FALSE(hasEntry(kP20));
  EXPECT_FALSE(cachedFrom("2001:10::20"));
}

TEST_F(UAuthTest, HousekeepingGoesOnWithoutItsFile) {
  full(channelsUAuthToken());
  // A directory under the file's name makes opening it for writing fail, even for root, whom file
  // permissions would not stop.
  std::filesystem::create_directories(dir_.path() + "/state/uauth_peer_tokens");
  // Valid for 600 seconds, but peer 30 needs no authentication, so the entry is due for removal;
  // its absence afterwards shows that the failed write did not end the pass.
  SerializebleUAuthToken::setPeerToken(plugin(), kP30, madeToken("carol", "2001:10::30", now(), 600));
  {
    qvl::ScopedLock guard(plugin().hipcfgmap_rwlock);
    SerializebleUAuthToken::houseKeeping(plugin(), plugin().overlay_config);
  }
  EXPECT_EQ(countLogged(capture.lines, "Can not save uauth peer tokens"), 1);
  EXPECT_FALSE(hasEntry(kP30));
}

// Counts the two authentication events; the other callbacks are there because the interface asks
// for them.
class AuthSink : public AppMgrEventsInterface {
 public:
  bool onUserRequest(int, const std::map<std::string, std::string>&, bool) override { return false; }
  void onStatus(int, int, const std::string&) override {}
  void onPeersAuthChanged() override { ++peers; }
  void onOwnAuthChanged() override { ++own; }
  int peers = 0;
  int own = 0;
};

TEST_F(UAuthTest, TheFrontEndHearsOfChangesOncePerPass) {
  AuthSink sink;
  // The sink is a local variable, so the registration has to be undone before the test returns.
  AppMgrEventsInterface::registerSink(&sink);
  full(channelsUAuthToken());
  message(R"({"msg":"user_auth_token","data":{"success":true,"username":"me","token":"t","signature":"s"}})");
  SerializebleUAuthToken::setPeerToken(plugin(), kP20, madeToken("alice", "2001:10::20", now(), 600));
  // A second peer change ahead of the same pass. Changes only set flags, so the two together still
  // give one peer event.
  SerializebleUAuthToken::setPeerToken(plugin(), kP30, nullptr);
  clock.advance(11'000'000);
  plugin().checkSaveConfig();
  EXPECT_EQ(sink.peers, 1);
  EXPECT_EQ(sink.own, 1);
  // A further pass without any change: the flags were reset when the events went out, so the
  // counts stay at 1.
  clock.advance(11'000'000);
  plugin().checkSaveConfig();
  EXPECT_EQ(sink.peers, 1);
  EXPECT_EQ(sink.own, 1);
  AppMgrEventsInterface::registerSink(nullptr);
}

TEST_F(UAuthTest, StatusTexts) {
  EXPECT_EQ(SerializebleUAuthToken::getOwnUAuthStatusJson(plugin()),
            R"({"uauth_username": "", "local_username": ""})")
      << "no model: the user names only";

  full(channelsUAuthToken());
  // With a model the members about authentication appear. Without a token the info is an empty
  // object and no overlay is authorized, although user authentication is enabled.
  EXPECT_EQ(SerializebleUAuthToken::getOwnUAuthStatusJson(plugin()),
            R"({"uauth_username": "", "local_username": "", "uauth_enabled": "1", "uauth_info": {}, )"
            R"("authorized_ovls": []})");

  const std::string own = tokenJson("me", "2001:10::12", now(), 600);
  // Both names are given, and the full name is the one reported as "uauth_username"; its quotes
  // test the escaping.
  message(tokenMessage(true, "Ann \"A\" Example", "ann", "x", "s"));
  {
    qvl::ScopedLock guard(SerializebleUAuthToken::s_mtx);
    // The status puts the token's text unquoted after "uauth_info", so it has to be JSON for the
    // result to be JSON; the "x" from the message is replaced here.
    SerializebleUAuthToken::own_uauth_token->token = own;
  }
  EXPECT_EQ(
      SerializebleUAuthToken::getOwnUAuthStatusJson(plugin()),
      R"({"uauth_username": "Ann \"A\" Example", "local_username": "", "uauth_enabled": "1", "uauth_info": )" +
          own + R"(, "authorized_ovls": ["5","6"]})");

  const auto alice = madeToken("alice", "2001:10::20", now(), 600);
  SerializebleUAuthToken::setPeerToken(plugin(), kP20, alice);
  const std::unique_ptr<JsonArray> list = SerializebleUAuthToken::getPeersAuthStatusListJson(plugin());
  // Each element of the list is a string holding JSON text, not an object.
  std::vector<std::string> texts;
  // Every peer but this device: the model's manager peer first, then ours.
  ASSERT_EQ(list->size(), 4u);
  // A node that is no string becomes "?", so it shows up as a mismatch below instead of a null
  // dereference.
  for (const JsonNode* n : *list) texts.push_back(n->asStringValue() ? n->asStringValue()->getStr() : "?");
  texts.erase(texts.begin());
  // Overlays 5 and 6 are listed for peer 20, which has a token. Peer 40 requires one and has none,
  // and peer 30 requires none; both get an empty list, so an empty list alone does not tell these
  // two cases apart, but "uauth_enabled" does.
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"({ "qtf_uid": "QTF@61937#P20", "uauth_enabled": "1", "uauth_info": )" + alice->token +
              R"(, "authorized_ovls": ["5","6"]})",
          R"({ "qtf_uid": "QTF@61937#P30", "uauth_enabled": "0", "uauth_info": {}, "authorized_ovls": []})",
          R"({ "qtf_uid": "QTF@61937#P40", "uauth_enabled": "1", "uauth_info": {}, "authorized_ovls": []})",
      }));
}

}  // namespace
