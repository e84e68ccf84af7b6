// Peer key files and the manager certificate: fetched from the test manager
// over TLS with the real cache in a folder of the test's own, checked before
// they are written, and removed when their peers are gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/M2Client.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/ManagerTestSupport.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using conntest::DeviceFolder;
using conntest::LogLines;
using conntest::ScopedClient;
using conntest::TestConnection;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::ScopedClock;
using velomar::testmgr::Credential;
using velomar::testmgr::Fault;
using velomar::testmgr::Json;
using velomar::testmgr::Listener;
using velomar::testmgr::ManagedDevice;
using velomar::testmgr::SessionPolicy;
using velomar::testmgr::TestPki;
using namespace std::chrono_literals;

constexpr char kPassPhrase[] = "peer keys test pass phrase";
// A fetch is named in the tracker by its channel and key joined with "/":
// "public_keys::attributes/" plus the peer's HIT, or "certificates::attributes/" plus a
// certificate digest. The tests build the same text to see whether a get is still out, so both
// must stay alike.
constexpr char kKeys[] = "public_keys::attributes";
constexpr char kCerts[] = "certificates::attributes";

using velomar::test::eventually;

// Text that does not parse fails the test but still yields an object, so callers may dereference
// the result without a null check.
std::unique_ptr<JsonHash> parseM2ClientPeerKeys(const std::string& text) {
  auto out = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *out)) << text;
  return out;
}

// The HIT of the key a file holds, "<none>" when it holds none.
std::string hitOfKeyFile(const std::string& path) {
  in6_addr hit;
  std::string pem;
  if (!DeviceUtils::readFile1(path, pem) || CryptoUtils::qvl_getHITFromPubkey(pem, hit) < 0) return "<none>";
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &hit, text, sizeof text);
  return text;
}

// A set, so that comparisons do not depend on the order the folder is read in. Subfolders are left
// out, which the clean-up test relies on.
std::set<std::string> filesIn(const std::string& folder) {
  FileUtils::DirectoryContents contents(folder);
  std::set<std::string> out;
  for (int i = 0; i < contents.files.size(); ++i) out.insert(contents.files.fetch(i));
  return out;
}

class KeysClient : public M2Client {
 public:
  KeysClient() : M2Client([](M2Client* self) { return new TestConnection(self); }) {}
  // The cast holds because the factory given to the base class makes nothing but a TestConnection;
  // change both together.
  TestConnection& conn() { return *static_cast<TestConnection*>(getConnection()); }
};

// A peer of the shared PKI: its key, certificate and channel.
struct Peer {
  // Borrowed from the shared PKI, not owned.
  const Credential* cred;
  std::string channel;
  std::string hit() const { return cred->hitText(); }
  std::string digest() const { return cred->fingerprint(); }
  std::string file() const { return M2Utils::makePeerPublicKeyFilename(hit()); }
  std::string path() const { return M2Utils::makePeerPublicKeyPath(hit()); }
};

// A get request and its reply as the connection hands them to the callback.
struct Exchange {
  // Request and reply carry the same id "41" and session "s", as a matching pair would. Both JSON
  // bodies are handed over as raw pointers and nothing here deletes them, so they belong to the
  // messages afterwards.
  Exchange(const std::string& channel, const std::string& key, const std::string& replyJson) {
    auto* asked = new JsonHash;
    asked->add("channel", channel);
    asked->add("key", key);
    request = std::make_unique<M2Message>(M2_GET, std::string_view("41"), std::string_view("s"), asked);
    reply = std::make_unique<M2Message>(M2_STATUS, std::string_view("41"), std::string_view("s"),
                                        parseM2ClientPeerKeys(replyJson).release());
  }
  std::unique_ptr<M2Message> request, reply;
};

class PeerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPki::shared().installDevice(folder.dir.path(), kPassPhrase);
    // Tests withhold replies and move the clock by hand. With a long message time-out an
    // unanswered get stays out until the test releases it or closes the connection.
    client.conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
  }
  // Runs before the fixture's members are destroyed, so the connection ends while the manager, the
  // clock and the folder still exist.
  void TearDown() override { client.conn().disconnect(2); }

  M2::M2SubscriptionTracker& tracker() { return *client.getSubscriptionTracker(); }
  M2::M2Cache& cache() { return *client.getCache(); }
  // Must name the same folder as the relative "peer_public_keys/" that writeKeyFile() writes to,
  // since tests write by one road and read back by the other.
  static std::string keysFolder() { return DeviceUtils::getConfigPath("peer_public_keys"); }
  static std::string rvmp() { return DeviceUtils::getConfigPath("rvmp.pem"); }
  // The folder is made first because a new test folder has none. A failed ASSERT leaves just this
  // helper; the calling test runs on, already marked as failed.
  void writeKeyFile(const Peer& p, const std::string& pem) {
    ASSERT_TRUE(FileUtils::makeDir(keysFolder(), 0750).is_success());
    folder.dir.write("peer_public_keys/" + p.file(), pem);
  }

  // A session with the manager whose own channels are all answered.
  void startSession(const SessionPolicy& policy = {}) {
    // Policy and channel answers are in place before connect(), because the client begins its
    // set-up as soon as the session is there. An own channel without an answer would keep
    // sessionSetUp() waiting until it gives up.
    mgr.setSessionPolicy(policy);
    for (const std::string& own : client.getVantorChannels()) mgr.setChannel(own, Json{{"name", "dev"}});
    const Listener& l = mgr.listen({});
    // The port is known once the listener is up, and the client needs the address when it
    // connects, so this write belongs between the two.
    folder.dir.write("mapconfig.static", "map_uri=https://127.0.0.1:" + std::to_string(l.port()) + "\n");
    client.conn().connect();
    ASSERT_TRUE(sessionSetUp());
  }
  // The current session is set up: each own channel subscribed on it and
  // answered. A session is up before its set-up starts afresh and forgets
  // the subscriptions the tracker holds.
  bool sessionSetUp() {
    return eventually([&] {
      if (!client.conn().isConnectedWithSession()) return false;
      // Read again on each poll, since the connection may be replaced during the wait. Subscribes
      // are then counted for the session that is current now.
      const std::string session = client.conn().getSessionId();
      if (session.empty()) return false;
      // Both halves are needed: a Subscribed status alone may be left over from the session
      // before, and a subscribe seen by the manager alone may not have been answered yet.
      for (const std::string& own : client.getVantorChannels())
        if (mgr.count({.verb = "subscribe", .sessionId = session, .channel = own}) == 0 ||
            tracker().getSubscriptionStatus(own) != M2::Subscribed)
          return false;
      return true;
    });
  }
  // A peer channel in the cache, subscribed.
  void cachePeer(const std::string& channel, const std::string& hit, const std::string& digest) {
    // The record holds the two values a fetch needs, the HIT and the certificate digest. Call this
    // after startSession(): the set-up of a session forgets what the tracker held.
    cache().update(channel,
                   *parseM2ClientPeerKeys(R"({"vantor_uid":"p","hit":")" + hit + R"(","cert_digest":")" +
                                          digest + R"("})"),
                   "m1", false);
    // Set by hand, because the record goes straight into the cache and the manager is given no
    // answer for this channel. Otherwise the peer would lack an answered subscription.
    tracker().setSubscriptionStatus(channel, M2::Subscribed);
  }
  void cachePeer(const Peer& p) { cachePeer(p.channel, p.hit(), p.digest()); }
  // Serves both the key by HIT and the certificate by digest, so a get is answered whichever of
  // the two the client chooses.
  void serve(const Peer& p) {
    mgr.setPublicKey(p.hit(), p.cred->publicKeyPem());
    mgr.setCertificate(p.digest(), p.cred->certPem());
  }
  // Counts over all sessions of this manager, so the number keeps growing across reconnects and
  // tests compare it with an earlier value or a running total.
  size_t gets() { return mgr.count({.verb = "get"}); }
  // The manager has seen `n` gets and each has been handled.
  bool settled(size_t n) {
    // Goes through every get seen so far and requires that its tracker entry is gone. More than
    // `n` gets also pass, so a test that forbids extra ones checks gets() as well.
    return eventually([&] {
      const auto seen = mgr.received({.verb = "get"});
      if (seen.size() < n) return false;
      for (const auto& m : seen)
        if (tracker().haveSubscription(m.str("channel") + "/" + m.str("key"))) return false;
      return true;
    });
  }

  // The connection started over (the clock moved past its back-off) and
  // its new session is set up.
  bool reconnected(size_t sessionsBefore) {
    // Each round waits 30 ms of real time and then moves the test clock by one second, so a
    // back-off of minutes passes quickly. With 400 rounds that covers up to 400 s of test time in
    // about 12 s. `sessionsBefore` must be read before the connection is broken, or the new
    // session could already be included in it.
    for (int i = 0; i < 400 && mgr.sessions().size() == sessionsBefore; ++i)
      if (!eventually([&] { return mgr.sessions().size() > sessionsBefore; }, 30ms)) clock.advance(1'000'000);
    return mgr.sessions().size() > sessionsBefore && sessionSetUp();
  }

  // Members are destroyed in reverse order: the manager goes first, then the client, then the
  // clock, and the folder last. The client refers to the folder's files and the clock while it
  // lives, so keep them declared before it.
  DeviceFolder folder;
  ManualClock clock;
  ScopedClock scopedClock{clock};
  LogLines log;
  KeysClient client;
  ScopedClient installed{client};
  velomar::testmgr::TestManager mgr;
  const TestPki& pki = TestPki::shared();
  // Two peers with different keys. Eight's key and certificate serve as the well-formed but wrong
  // content in tests about seven.
  Peer seven{&pki.device(), "peer:7:attributes"};
  Peer eight{&pki.customer(), "peer:8:attributes"};
};

// The parameter picks the source of the peer keys: true for a manager that announces
// "public_keys", false for one that does not, where keys are taken from certificates.
class KeySourceTest : public PeerKeysTest, public ::testing::WithParamInterface<bool> {};

// The whole road: a managed device's session subscribes its peers, and their
// keys and the manager's certificate arrive as files.
TEST_P(KeySourceTest, PeersOfAManagedDeviceGetTheirKeyFiles) {
  const bool direct = GetParam();
  ManagedDevice device{.uid = DeviceUtils::getQTF_UID()};
  device.install(mgr);
  SessionPolicy policy;
  // This alone decides the road: with the capability the client asks by HIT on the key channel,
  // without it by fingerprint on the certificate channel.
  policy.capabilities = direct ? Json{{"public_keys", true}} : Json();
  mgr.setSessionPolicy(policy);
  const Listener& l = mgr.listen({});
  folder.dir.write("mapconfig.static", "map_uri=https://127.0.0.1:" + std::to_string(l.port()) + "\n");
  client.conn().connect();

  const Credential* peers[] = {device.self, device.second};
  // Waits for the last effects, both key files and the manager's certificate, so the counts below
  // are taken after the fetches have done their work.
  ASSERT_TRUE(eventually([&] {
    for (const Credential* p : peers)
      if (hitOfKeyFile(M2Utils::makePeerPublicKeyPath(p->hitText())) != p->hitText()) return false;
    return readFile(rvmp()) == device.manager->certPem();
  }));
  for (const Credential* p : peers) {
    SCOPED_TRACE(p->hitText());
    const std::string key = direct ? p->hitText() : p->fingerprint();
    EXPECT_EQ(mgr.count({.verb = "get",
                         .channel = direct ? kKeys : kCerts,
                         .pred = [&](const auto& m) { return m.str("key") == key; }}),
              1u);
    // A key served directly is stored byte for byte. One taken out of a certificate may be written
    // in another PEM form, so there the HIT compared above has to do.
    if (direct) {
      EXPECT_EQ(readFile(M2Utils::makePeerPublicKeyPath(p->hitText())), p->publicKeyPem());
    }
  }
  // Two peers make two gets on the key channel. On the certificate channel the manager's own
  // certificate comes on top, which makes 2 + 1 = 3.
  EXPECT_EQ(mgr.count({.verb = "get", .channel = direct ? kKeys : kCerts}), 2u + (direct ? 0u : 1u));
  EXPECT_EQ(filesIn(keysFolder()),
            (std::set<std::string>{M2Utils::makePeerPublicKeyFilename(device.self->hitText()),
                                   M2Utils::makePeerPublicKeyFilename(device.second->hitText())}));

  // Both verified: asking again sends nothing.
  const size_t before = gets();
  client.getPeerPublicKey(device.self->hitText(), device.self->fingerprint());
  // The tracker is looked at besides the count, because a get just sent might not have reached the
  // manager yet, while its entry would already be there.
  EXPECT_FALSE(tracker().haveSubscription(std::string(direct ? kKeys : kCerts) + "/" +
                                          (direct ? device.self->hitText() : device.self->fingerprint())));
  EXPECT_EQ(gets(), before);
}

INSTANTIATE_TEST_SUITE_P(Source, KeySourceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PublicKeys" : "Certificates"; });

TEST_F(PeerKeysTest, AnOutstandingFetchKeepsTheCacheIncompleteAndIsNotAskedTwice) {
  SessionPolicy policy;
  policy.managed = false;  // nothing else is needed to be complete
  startSession(policy);
  client.manageCacheState(0, false);
  // The starting point: with nothing outstanding the cache does become complete, so the refusal
  // further down is due to the withheld get.
  ASSERT_EQ(cache().getState(), M2::Complete);
  serve(seven);
  cachePeer(seven);
  mgr.setFault("get", {Fault::Withhold});

  client.getPeerPublicKey(seven.hit(), seven.digest());
  // The first get has reached the manager before the second call, so the count of one shows that
  // the repeat was held back by the tracker's entry.
  ASSERT_TRUE(mgr.waitFor({.verb = "get"}).has_value());
  client.getPeerPublicKey(seven.hit(), seven.digest());
  EXPECT_TRUE(tracker().havePendingSubscriptions());
  client.manageCacheState(0, false);
  EXPECT_NE(cache().getState(), M2::Complete);
  EXPECT_EQ(gets(), 1u);

  mgr.releaseWithheld();
  ASSERT_TRUE(settled(1));
  EXPECT_FALSE(tracker().havePendingSubscriptions());
  // The reply's handling marks the cache complete just after the fetch ends.
  EXPECT_TRUE(eventually([&] { return cache().getState() == M2::Complete; }));
  EXPECT_EQ(hitOfKeyFile(seven.path()), seven.hit());
}

// The subscriptions start afresh (a reload) while a get is out: its reply
// is still to come, so it is neither asked again nor forgotten by the cache.
TEST_F(PeerKeysTest, AFetchOutstandingWhenTheSubscriptionsStartAfreshIsKept) {
  SessionPolicy policy;
  policy.managed = false;
  startSession(policy);
  serve(seven);
  mgr.setFault("get", {Fault::Withhold});
  client.getPeerPublicKey(seven.hit(), seven.digest());
  ASSERT_TRUE(mgr.waitFor({.verb = "get"}).has_value());

  // Starts the subscriptions over on the connection that is still up. The tracker drops its
  // channel subscriptions then, but the entry of the get must survive, or the next call would send
  // a second one.
  client.resubscribe(client.conn().getInstanceId());
  ASSERT_TRUE(sessionSetUp());
  client.getPeerPublicKey(seven.hit(), seven.digest());
  EXPECT_EQ(gets(), 1u);
  EXPECT_TRUE(tracker().havePendingSubscriptions());
  client.manageCacheState(0, false);
  EXPECT_NE(cache().getState(), M2::Complete);

  // The reply ends it. (The file it wrote goes again with the cache's
  // clean-up: the fresh cache holds no such peer.)
  mgr.releaseWithheld();
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(gets(), 1u);
  // Neither line may appear: the late reply was handled as a normal one, not as a failed write or
  // as a get given up.
  EXPECT_FALSE(log.has("Error saving public key"));
  EXPECT_FALSE(log.has("get request ended without a reply"));
}

// A get lost with its connection ends there: the next session asks again.
// The manager's certificate is asked to be sent again instead: the new
// session sends it once more and waits for that reply, without a second get.
TEST_F(PeerKeysTest, AGetLostWithItsConnectionIsAskedAgainOrResentOnce) {
  startSession();
  cachePeer(seven);
  serve(seven);
  mgr.setFault("get", {Fault::Withhold});
  // Taken before the connection is closed, as reconnected() waits for the number to rise above it.
  size_t sessions = mgr.sessions().size();
  client.getPeerPublicKey(seven.hit(), seven.digest());
  ASSERT_TRUE(mgr.waitFor({.verb = "get"}).has_value());
  // Closed from the manager's side with the reply still withheld, so the client has a get out that
  // can no longer be answered.
  mgr.latestConnection()->close();
  ASSERT_TRUE(reconnected(sessions));
  // Which of the two entries the get used depends on what the session announced, so both are
  // checked. A leftover entry would block the peer's key from being asked for again.
  EXPECT_FALSE(tracker().haveSubscription(std::string(kCerts) + "/" + seven.digest()));
  EXPECT_FALSE(tracker().haveSubscription(std::string(kKeys) + "/" + seven.hit()));
  // Still one: the new session does not repeat a peer's get by itself. The call below makes the
  // second, and the fault has to be cleared first or that one would be withheld too.
  EXPECT_EQ(gets(), 1u);
  mgr.clearFaults();
  client.getPeerPublicKey(seven.hit(), seven.digest());
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(hitOfKeyFile(seven.path()), seven.hit());

  const Credential& manager = pki.manager();
  const std::string certFetch = std::string(kCerts) + "/" + manager.fingerprint();
  // The digest of the manager's certificate is taken from this record, so the call with an empty
  // peer list further down asks for that certificate and nothing else.
  cache().update("system::attributes",
                 *parseM2ClientPeerKeys(R"({"cert_digest":")" + manager.fingerprint() + R"("})"), "m1",
                 false);
  mgr.setCertificate(manager.fingerprint(), manager.certPem());
  mgr.setFault("get", {Fault::Withhold});
  sessions = mgr.sessions().size();
  client.getPeerPublicKeys({});
  // The lost peer get, its repeat and now the certificate's make three. The fourth is sent by the
  // new session with no call from the test, and as the fault still stands it stays out.
  ASSERT_TRUE(eventually([&] { return gets() == 3; }));
  mgr.latestConnection()->close();
  ASSERT_TRUE(reconnected(sessions));
  ASSERT_TRUE(eventually([&] { return gets() == 4; })) << "the certificate's get sent again";
  EXPECT_TRUE(tracker().haveSubscription(certFetch));
  // Neither this call nor the cache's state check may add a fifth get, and the cache must not
  // count as complete while the certificate is awaited.
  client.getPeerPublicKeys({});
  client.manageCacheState(0, false);
  EXPECT_NE(cache().getState(), M2::Complete);
  EXPECT_EQ(gets(), 4u);

  mgr.clearFaults();
  mgr.releaseWithheld();
  // Two waits, because the file can be in place a moment before the tracker entry is dropped.
  ASSERT_TRUE(eventually([&] { return readFile(rvmp()) == manager.certPem(); }));
  EXPECT_TRUE(eventually([&] { return !tracker().haveSubscription(certFetch); }));
}

TEST_F(PeerKeysTest, AFailedGetRebuildsTheConnectionAndIsAskedAgainLater) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The order matters. "refused" needs a manager that has nothing for seven, and the answers set
  // in "no data" remain until they are replaced after the loop. The error fault must be used up by
  // its own round, as nothing clears it before the next.
  const Case cases[] = {
      {"refused", [&] {}},  // the manager has no such key
      {"error",
       [&] {
         mgr.setFault("get", {Fault::Error, {}, "bad_request", 1});
       }},
      {"no data",
       [&] {
         // Set on both channels so that either road meets it: the status is a success, but its
         // data is a text where an object is expected.
         mgr.setGetData(kKeys, seven.hit(), Json("text"));
         mgr.setGetData(kCerts, seven.digest(), Json("text"));
       }},
  };
  startSession();
  cachePeer(seven);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Read before the get, since the failed reply itself makes the client start over; nothing in
    // this loop closes the connection.
    const size_t connections = mgr.sessions().size();
    const size_t before = gets();
    client.getPeerPublicKey(seven.hit(), seven.digest());
    ASSERT_TRUE(settled(before + 1));
    EXPECT_FALSE(tracker().haveSubscription(std::string(kCerts) + "/" + seven.digest()));
    EXPECT_FALSE(tracker().haveSubscription(std::string(kKeys) + "/" + seven.hit()));
    // The connection starts over with a new session.
    for (int i = 0; i < 400 && mgr.sessions().size() == connections; ++i)
      if (!eventually([&] { return mgr.sessions().size() > connections; }, 30ms)) clock.advance(1'000'000);
    ASSERT_GT(mgr.sessions().size(), connections);
    // The next round must not ask while the new session is still being set up, as that set-up
    // forgets tracker entries.
    ASSERT_TRUE(sessionSetUp());
    EXPECT_FALSE(FileUtils::fileExists(seven.path()));
  }
  // Three rounds, two kinds of failure: "refused" and "error" arrive as error statuses, while "no
  // data" is a success without usable data and is logged differently.
  EXPECT_EQ(log.count("get request failed"), 2);
  EXPECT_EQ(log.count("missing data handleGetPubkeyOrCert status"), 1);

  // Asked again once the manager has it.
  mgr.setGetData(kKeys, seven.hit(), Json{{seven.hit(), seven.cred->publicKeyPem()}});
  mgr.setGetData(kCerts, seven.digest(), Json{{seven.digest(), seven.cred->certPem()}});
  const size_t before = gets();
  client.getPeerPublicKey(seven.hit(), seven.digest());
  ASSERT_TRUE(settled(before + 1));
  EXPECT_EQ(hitOfKeyFile(seven.path()), seven.hit());
}

TEST_F(PeerKeysTest, TheManagerCertificateIsFetchedByDigestOnlyWhenItsFileDiffers) {
  startSession();
  const Credential& manager = pki.manager();
  cache().update("system::attributes",
                 *parseM2ClientPeerKeys(R"({"cert_digest":")" + manager.fingerprint() + R"("})"), "m1",
                 false);
  mgr.setCertificate(manager.fingerprint(), manager.certPem());

  client.getPeerPublicKeys({});
  ASSERT_TRUE(settled(1));
  // settled(1) would accept more than one, so the exact number is checked here.
  ASSERT_EQ(gets(), 1u);
  EXPECT_EQ(mgr.received({.verb = "get"})[0].str("key"), manager.fingerprint());
  EXPECT_EQ(readFile(rvmp()), manager.certPem());

  // The file now has the digest asked for, so nothing may be sent.
  client.getPeerPublicKeys({});
  EXPECT_FALSE(tracker().haveSubscription(std::string(kCerts) + "/" + manager.fingerprint()));
  EXPECT_EQ(gets(), 1u);
  EXPECT_FALSE(log.has("Failed to load Dirigon cert"));

  // Another certificate on disk is replaced.
  folder.dir.write("rvmp.pem", pki.manager2().certPem());
  // The swap has to be noticed although the right file was accepted just before; going by a
  // remembered result would hide it.
  client.getPeerPublicKeys({});
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(readFile(rvmp()), manager.certPem());
}

TEST_F(PeerKeysTest, WithoutASessionTheManagerCertificateIsNotAskedFor) {
  const Credential& manager = pki.manager();
  cache().update("system::attributes",
                 *parseM2ClientPeerKeys(R"({"cert_digest":")" + manager.fingerprint() + R"("})"), "m1",
                 false);
  client.getPeerPublicKeys({});
  // No session was started. The refusal leaves no tracker entry behind, so a later call is not
  // held back by a get that was never sent.
  EXPECT_TRUE(log.has("Failed to load Dirigon cert"));
  EXPECT_FALSE(tracker().haveSubscription(std::string(kCerts) + "/" + manager.fingerprint()));
}

// What the manager answers is written only when it is what was asked for;
// anything else leaves the file as it was.
TEST_F(PeerKeysTest, FetchedFilesAreCheckedBeforeTheyReplaceAnything) {
  const std::string key7 = seven.cred->publicKeyPem(), key8 = eight.cred->publicKeyPem();
  const std::string cert7 = seven.cred->certPem(), cert8 = eight.cred->certPem();
  const Credential& manager = pki.manager();
  // Builds the text of the reply's "data" object, so a case can put the wrong content, or further
  // members, under chosen names.
  auto data = [](const std::map<std::string, std::string>& members) {
    Json j = Json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j.dump();
  };
  // `fromCert` says that the reply carries a certificate from which the key is to be taken.
  // `refused` is apart from `expect`: when the asked member is missing the old file stays too, but
  // nothing was checked and the counter does not move.
  struct Case {
    const char* name;
    bool rvmpFile;  // else peer seven's key file
    bool fromCert;
    std::string channel, key, data;  // data: the reply's "data" member
    std::string expect;              // the file afterwards; "" for seven's key in any PEM form
    bool refused;
  };
  const Case cases[] = {
      {"key of the asked HIT", false, false, kKeys, seven.hit(), data({{seven.hit(), key7}}), key7, false},
      {"key of another peer", false, false, kKeys, seven.hit(), data({{seven.hit(), key8}}), "old", true},
      {"no key at all", false, false, kKeys, seven.hit(), data({{seven.hit(), "junk"}}), "old", true},
      // Only the member asked for counts, wherever it sorts.
      {"other members ignored", false, false, kKeys, seven.hit(),
       data({{seven.hit(), key7}, {"~", key8}, {"0", key8}}), key7, false},
      {"asked member missing", false, false, kKeys, seven.hit(), data({{eight.hit(), key7}}), "old", false},
      {"certificate of the asked digest", false, true, kCerts, seven.digest(),
       data({{seven.digest(), cert7}}), "", false},
      {"certificate of another digest", false, true, kCerts, seven.digest(), data({{seven.digest(), cert8}}),
       "old", true},
      // The right digest of another peer's certificate: its key is not this peer's.
      {"certificate of another peer", false, true, kCerts, eight.digest(), data({{eight.digest(), cert8}}),
       "old", true},
      {"manager certificate", true, false, kCerts, manager.fingerprint(),
       data({{manager.fingerprint(), manager.certPem()}}), manager.certPem(), false},
      {"manager certificate of another digest", true, false, kCerts, manager.fingerprint(),
       data({{manager.fingerprint(), pki.manager2().certPem()}}), "old", true},
  };
  cachePeer(seven);  // a peer gone would lose its file when the cache completes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.rvmpFile ? rvmp() : seven.path();
    if (c.rvmpFile)
      folder.dir.write("rvmp.pem", "old");
    else
      writeKeyFile(seven, "old");
    // The counter runs on through the cases, so the difference is compared.
    const uint64_t refusedBefore = client.refusedKeyFiles();
    const std::string entry = c.channel + "/" + c.key;
    // Stands in for the get that would have been sent. The handler must remove this entry whatever
    // the reply held.
    tracker().setSubscriptionStatus(entry, M2::SubscribeSent);
    int done = 0;
    // A reader that has the old file open keeps reading it whole.
    std::ifstream reader(path);
    // Opened before the reply is handled. A rename gives the name to a new file and leaves the
    // open one untouched, so the reader still gets "old"; writing in place would show it new or
    // cut-off text.
    ASSERT_TRUE(reader.is_open());

    Exchange x(c.channel, c.key,
               R"({"status":"success","channel":")" + c.channel + R"(","data":)" + c.data + "}");
    // Called directly on the test's thread with no session, so its effects can be checked as soon
    // as it returns.
    client.handleGetPubkeyOrCert(x.reply.get(), x.request.get(), c.fromCert, path, [&] { ++done; });
    std::string seenByReader;
    std::getline(reader, seenByReader, '\0');
    EXPECT_EQ(seenByReader, "old");

    if (c.expect.empty())
      EXPECT_EQ(hitOfKeyFile(path), seven.hit());
    else
      EXPECT_EQ(readFile(path), c.expect);
    EXPECT_EQ(client.refusedKeyFiles() - refusedBefore, c.refused ? 1u : 0u);
    // Refused content still ends the fetch and calls the completion once, without flagging the
    // connection: wrong content is not treated as a broken exchange.
    EXPECT_FALSE(tracker().haveSubscription(entry));
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(client.getConnection()->getErrorFlag());
    // Written through a file beside it and a rename: nothing else is left.
    if (c.rvmpFile) {
      // rfind() with position 0 tests for a prefix. The device's other files lie in this folder
      // too, so just names beginning with "rvmp.pem." count as leftovers.
      for (const std::string& f : filesIn(folder.dir.path())) EXPECT_NE(f.rfind("rvmp.pem.", 0), 0u) << f;
    } else {
      EXPECT_EQ(filesIn(keysFolder()), std::set<std::string>{seven.file()});
    }
  }
}

TEST_F(PeerKeysTest, MalformedRepliesRebuildTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    bool withRequest;
    const char* logged;
  };
  const Case cases[] = {
      {"error status", R"({"status":"error","error_code":"not_allowed"})", true, "get request failed"},
      {"error status, no request", R"({"status":"error","error_code":"bad_request"})", false,
       "got M2 get error status - no request available"},
      {"no channel", R"({"status":"success","data":{}})", true, "missing data handleGetPubkeyOrCert status"},
      {"data not an object", R"({"status":"success","channel":"x","data":[]})", true,
       "missing data handleGetPubkeyOrCert status"},
  };
  const std::string entry = std::string(kKeys) + "/" + seven.hit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag and the log still hold the previous case's result and would let this one pass
    // without doing anything.
    client.getConnection()->setErrorFlag(false);
    log.clear();
    tracker().setSubscriptionStatus(entry, M2::SubscribeSent);
    Exchange x(kKeys, seven.hit(), c.reply);
    // The completion must not run for a malformed reply, so calling it is itself a failure.
    client.handleGetPubkeyOrCert(x.reply.get(), c.withRequest ? x.request.get() : nullptr, false,
                                 seven.path(), [] { ADD_FAILURE() << "completed"; });
    EXPECT_TRUE(client.getConnection()->getErrorFlag());
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_FALSE(FileUtils::fileExists(seven.path()));
    // Any reply to the asked request ends its fetch, so it is asked again.
    EXPECT_EQ(tracker().haveSubscription(entry), !c.withRequest);
    tracker().remove(entry);
  }
}

TEST_F(PeerKeysTest, AValueThatIsNotTextWritesNothingButCompletesTheFetch) {
  const std::string entry = std::string(kKeys) + "/" + seven.hit();
  tracker().setSubscriptionStatus(entry, M2::SubscribeSent);
  int done = 0;
  // The envelope is in order, with a channel and a data object; just the asked member is an object
  // instead of text. Hence the fetch completes and the connection is kept, unlike with the
  // malformed replies above.
  Exchange x(kKeys, seven.hit(),
             R"({"status":"success","channel":"public_keys::attributes","data":{")" + seven.hit() +
                 R"(":{"pem":"x"}}})");
  client.handleGetPubkeyOrCert(x.reply.get(), x.request.get(), false, seven.path(), [&] { ++done; });
  EXPECT_TRUE(log.has("get request missing expected data"));
  EXPECT_FALSE(FileUtils::fileExists(seven.path()));
  EXPECT_FALSE(tracker().haveSubscription(entry));
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(client.getConnection()->getErrorFlag());
}

TEST_F(PeerKeysTest, APeerWhoseHitIsNoHitIsSkipped) {
  startSession();
  // No text, no address, an IPv4 address, an IPv6 address outside the HIT prefix, and an address
  // within it that carries a prefix length.
  for (const char* hit : {"", "not-a-hit", "10.1.2.3", "2001:db8::1", "2001:10::1/28"}) {
    SCOPED_TRACE(hit);
    // Counted, not cleared: the connection's thread logs meanwhile.
    const int warned = log.count("Skipping peer whose hit is not a HIT");
    // The digest is a good one, so the peer is skipped for its HIT alone, even where the
    // certificate could have been asked for by digest.
    cachePeer("peer:9:attributes", hit, seven.digest());
    client.getPeerPublicKeys({"peer:9:attributes"});
    EXPECT_EQ(log.count("Skipping peer whose hit is not a HIT"), warned + 1);
    EXPECT_FALSE(tracker().haveSubscription(std::string(kCerts) + "/" + seven.digest()));
    EXPECT_FALSE(tracker().haveSubscription(std::string(kKeys) + "/" + hit));
  }
  EXPECT_EQ(gets(), 0u);
  // Nothing was prepared for writing either: not even the folder exists.
  EXPECT_FALSE(FileUtils::pathExists(keysFolder()));
}

TEST_F(PeerKeysTest, AKeyFileCountsOnlyWhenItsHitIsTheTextAsked) {
  // Derived HITs are written in the compressed lower-case form.
  std::string upper = seven.hit();
  // The cast keeps toupper() defined for chars that are negative. The result is the same address
  // in other letters, which must fail because the comparison is of texts, not addresses.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string hit;
    std::string content;  // "" leaves no file
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {"its own key", seven.hit(), seven.cred->publicKeyPem(), true, nullptr},
      {"another peer's key", seven.hit(), eight.cred->publicKeyPem(), false,
       "Unable to verify public key, HIT does not match"},
      {"no key", seven.hit(), "junk", false, "Unable to verify public key, could not extract HIT"},
      {"no file", seven.hit(), "", false, nullptr},
      {"HIT in capitals", upper, seven.cred->publicKeyPem(), false,
       "Unable to verify public key, HIT does not match"},
      {"empty HIT", "", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Each case starts without a folder, so "no file" really means none and no earlier content is
    // read.
    FileUtils::removeRecursively(keysFolder());
    const std::string path = M2Utils::makePeerPublicKeyPath(c.hit);
    if (!c.content.empty()) {
      ASSERT_TRUE(FileUtils::makeDir(keysFolder(), 0750).is_success());
      ASSERT_TRUE(FileUtils::writeFile(path, c.content, false).is_success());
    }
    // With false as the last argument the file itself is read, whatever was verified before.
    EXPECT_EQ(client.verifyPublicKeyPath(c.hit, path, false), c.ok);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has(c.logged));
    }
  }

  // Once verified with the cache it is remembered until the file is gone.
  writeKeyFile(seven, seven.cred->publicKeyPem());
  ASSERT_TRUE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));
  // Seven's file now holds eight's key. Asking with true still answers from memory, while asking
  // with false reads the file and finds the wrong HIT.
  writeKeyFile(seven, eight.cred->publicKeyPem());
  EXPECT_TRUE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));
  EXPECT_FALSE(client.verifyPublicKeyPath(seven.hit(), seven.path(), false));
  FileUtils::removeFile(seven.path());
  // Seeing the file missing drops the remembered result, so the wrong key written next is read and
  // rejected even with true.
  EXPECT_FALSE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));
  writeKeyFile(seven, eight.cred->publicKeyPem());
  EXPECT_FALSE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));
}

TEST_F(PeerKeysTest, ACertificateFileCountsOnlyWithItsDigest) {
  const Credential& manager = pki.manager();
  EXPECT_FALSE(client.verifyCertPath(manager.fingerprint(), rvmp(), true));
  folder.dir.write("rvmp.pem", manager.certPem());
  // The file holds a good certificate, yet an empty digest matches nothing. Neither this failure
  // nor the next is remembered against the file: the right digest is accepted right after.
  EXPECT_FALSE(client.verifyCertPath("", rvmp(), true));
  EXPECT_FALSE(client.verifyCertPath(pki.manager2().fingerprint(), rvmp(), true));
  ASSERT_TRUE(client.verifyCertPath(manager.fingerprint(), rvmp(), true));

  // Remembered with the cache, until the file is seen missing.
  folder.dir.write("rvmp.pem", pki.manager2().certPem());
  EXPECT_TRUE(client.verifyCertPath(manager.fingerprint(), rvmp(), true));
  EXPECT_FALSE(client.verifyCertPath(manager.fingerprint(), rvmp(), false));
  FileUtils::removeFile(rvmp());
  EXPECT_FALSE(client.verifyCertPath(manager.fingerprint(), rvmp(), true));
  folder.dir.write("rvmp.pem", pki.manager2().certPem());
  EXPECT_FALSE(client.verifyCertPath(manager.fingerprint(), rvmp(), true));
}

TEST_F(PeerKeysTest, KeyFilesOfPeersGoneAreRemoved) {
  cachePeer(seven);
  writeKeyFile(seven, seven.cred->publicKeyPem());
  writeKeyFile(eight, eight.cred->publicKeyPem());
  folder.dir.write("peer_public_keys/stray", "x");
  ASSERT_TRUE(FileUtils::makeDir(keysFolder() + "/sub", 0750).is_success());
  // Both peers are remembered as verified first, so the checks after the clean-up can tell whose
  // result was dropped.
  ASSERT_TRUE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));
  ASSERT_TRUE(client.verifyPublicKeyPath(eight.hit(), eight.path(), true));

  client.cleanupPeerPublicKeys();
  // Seven stays because the cache still holds its record. Eight's file goes for want of one, the
  // stray file because it belongs to no peer, and the subfolder is left alone.
  EXPECT_EQ(filesIn(keysFolder()), std::set<std::string>{seven.file()});
  EXPECT_TRUE(FileUtils::dirExists(keysFolder() + "/sub"));

  // Peer eight is forgotten: a wrong file in its place is no longer taken on trust.
  writeKeyFile(eight, seven.cred->publicKeyPem());
  EXPECT_FALSE(client.verifyPublicKeyPath(eight.hit(), eight.path(), true));
  writeKeyFile(seven, eight.cred->publicKeyPem());
  // Seven's remembered result outlives the clean-up: the file holds eight's key by now and is
  // still accepted with true.
  EXPECT_TRUE(client.verifyPublicKeyPath(seven.hit(), seven.path(), true));

  // With no peer cached every file goes.
  cache().clear();
  client.cleanupPeerPublicKeys();
  EXPECT_TRUE(filesIn(keysFolder()).empty());
  EXPECT_TRUE(FileUtils::dirExists(keysFolder() + "/sub"));
}

}  // namespace
