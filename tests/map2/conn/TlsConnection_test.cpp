// The manager socket over TLS against the test manager: client
// certificates, the chain, versions and ciphers, zerocert, the safe-MSS
// retry, reads and writes, and the manager's HIT.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/DirigonConnection.h"
#include "support/ManualClock.h"
#include "testmgr/Listener.h"
#include "testmgr/TestPki.h"

namespace {

using conntest::DeviceFolder;
using conntest::feature;
using conntest::LogLines;
using conntest::TestMainConnection;
using conntest::TestProvisioning;
using velomar::testmgr::ClientAuth;
using velomar::testmgr::Conn;
using velomar::testmgr::Listener;
using velomar::testmgr::ListenerOptions;
using velomar::testmgr::TestPki;

const char kPassPhraseTlsConnection[] = "tls test pass phrase";

// True on any event, including a hangup, so a closed peer wakes the caller too and the following
// read reports the end. A timeout and a poll error both give false.
bool waitReadableTlsConnection(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millis) > 0;
}

// Sets up a device folder with certificates, a log capture and one DirigonConnection whose
// callback collects what it receives. A test starts a Listener as the manager, connects to it over
// loopback, and looks at both ends: conn on this side, the Conn from waitForConnection() on the
// other.
class TlsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The feature object outlives a single test, so the flag is cleared both before and after.
    feature<TestProvisioning>().zeroCert = false;
    pki().installDevice(folder.dir.path(), kPassPhraseTlsConnection);
  }
  void TearDown() override {
    // The connection is closed before its TLS context is reset. The fingerprint is set through a
    // static call, so it must be cleared or the next test would look for the customer certificate.
    conn.close();
    conn.resetSSL();
    feature<TestProvisioning>().zeroCert = false;
    DeviceUtils::setMapCertFingerprint("");
  }
  static const TestPki& pki() { return TestPki::shared(); }

  // Reads until `want` bytes came or the connection ends.
  std::string readBytes(size_t want) {
    // received is not emptied between calls, so want counts from the start of the test. The wait
    // is on the socket, which does not show bytes already decrypted inside TLS; conn.read() must
    // not leave any behind, or this waits the full 20 seconds and returns short.
    while (received.size() < want) {
      if (!waitReadableTlsConnection(conn.getSocket(), 20000)) break;
      DirigonConnection::PollState wait = 0;
      if (!conn.read(wait)) break;
    }
    return received;
  }

  TestMainConnection main;
  DeviceFolder folder;
  LogLines log;
  std::string received;
  std::vector<size_t> chunkSizes;
  // Declared last and so destroyed first, while received and chunkSizes, which the callback writes
  // to, still exist.
  DirigonConnection conn{[this](char* data, unsigned n, void*) {
    received.append(data, n);
    chunkSizes.push_back(n);
  }};
};

TEST_F(TlsConnectionTest, DeviceCertificateSessionCarriesDataBothWays) {
  Listener manager({});
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  EXPECT_EQ(conn.getSSLState(), SSL_STATE_SECURE);
  EXPECT_TRUE(conn.isSSL());
  std::shared_ptr<Conn> peer = manager.waitForConnection();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->clientHitText(), pki().device().hitText());
  EXPECT_TRUE(peer->tlsVersion() == "TLSv1.2" || peer->tlsVersion() == "TLSv1.3") << peer->tlsVersion();
  EXPECT_EQ(conn.getHITFromPeerCert(), IPAddress(pki().manager().hit()));

  std::string big(10000, '\0');
  // A repeating alphabet makes a missing or misplaced chunk visible, which a single repeated
  // character would not.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  peer->send(big);
  EXPECT_EQ(readBytes(big.size()), big);
  // The callback gets at most 4095 bytes at a time, so 10000 bytes take at least three calls.
  for (size_t n : chunkSizes) EXPECT_LE(n, 4095u);

  const std::string up = "publish 3 {\"x\":1}\n";
  ASSERT_TRUE(conn.writeAll(up.data(), up.size()));
  EXPECT_TRUE(peer->waitReceived([&](const std::string& s) { return s == up; }));

  // The manager's orderly close: state 0.
  peer->closeAfterSend();
  // Waits until the close has arrived; the read after it must then return false and leave the
  // state closed.
  ASSERT_TRUE(waitReadableTlsConnection(conn.getSocket(), 20000));
  DirigonConnection::PollState wait = 0;
  EXPECT_FALSE(conn.read(wait));
  EXPECT_EQ(conn.getSSLState(), SSL_STATE_CLOSED);
}

TEST_F(TlsConnectionTest, CustomerCertificateIsPresentedWhenConfigured) {
  const std::string fp = pki().installCustomer(folder.dir.path(), kPassPhraseTlsConnection);
  // The device certificate is still in the folder; setting the fingerprint is what makes the
  // connection present the customer's instead.
  DeviceUtils::setMapCertFingerprint(fp);
  Listener manager({});
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> peer = manager.waitForConnection();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->clientHitText(), pki().customer().hitText());
}

TEST_F(TlsConnectionTest, TheManagerChainMustVerifyAgainstCaCerts) {
  using velomar::testmgr::KeyKind;
  using velomar::testmgr::TestCa;
  const long kDay = 86400;
  // The last two arguments are the start relative to now and the lifetime: this one began 30 days
  // ago and ran for one day, while the next begins in two days.
  const velomar::testmgr::Credential expired =
      pki().intermediate().issue("dirigon.test", KeyKind::EcP256, TestCa::Use::Server, -30 * kDay, kDay);
  const velomar::testmgr::Credential notYetValid =
      pki().intermediate().issue("dirigon.test", KeyKind::EcP256, TestCa::Use::Server, 2 * kDay, kDay);
  struct Case {
    const char* name;
    const velomar::testmgr::Credential* server;
    const char* refusal;  // null: connects
  };
  const Case cases[] = {
      {"root, intermediate, leaf", &pki().manager(), nullptr},
      {"another key of the same chain", &pki().manager2(), nullptr},
      {"another authority", &pki().foreignManager(), "unknown CA"},
      {"expired", &expired, "expired"},
      {"not yet valid", &notYetValid, "not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all cases, so it is emptied to make the counts below belong to this
    // one.
    log.clear();
    ListenerOptions o;
    o.server = c.server;
    Listener manager(o);
    const int fd = conn.connect("127.0.0.1", manager.port(), true);
    if (c.refusal == nullptr) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(conn.getHITFromPeerCert(), IPAddress(c.server->hit()));
      EXPECT_FALSE(log.has("Manager not trusted"));
    } else {
      EXPECT_EQ(fd, DirigonConnection::kNoSocket);
      // Tried once more with the safe segment size, and refused again.
      EXPECT_EQ(log.count("SSL handshake failed"), 2);
      EXPECT_TRUE(log.has("M2Connection::doSSLHandshake failed"));
      EXPECT_FALSE(conn.getHITFromPeerCert().isValid());
      // One warning for the operator, naming the manager and the reason.
      ASSERT_EQ(log.count("Manager not trusted"), 1);
      EXPECT_EQ(log.level("Manager not trusted"), QVL_LOGLEVEL_WARN);
      const std::string line = log.line("Manager not trusted");
      EXPECT_NE(line.find("127.0.0.1:" + std::to_string(manager.port())), std::string::npos) << line;
      EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
    }
    // One connection object serves every case and must be closed before it connects again.
    conn.close();
  }
}

// A manager refused at every retry is named once a minute, not at every attempt.
TEST_F(TlsConnectionTest, ARefusedManagerIsLoggedAtMostOnceAMinute) {
  // Time stands still unless the test advances it, so the result does not depend on how long the
  // attempts take.
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
  ListenerOptions o;
  o.server = &pki().foreignManager();
  Listener manager(o);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(conn.connect("127.0.0.1", manager.port(), true), DirigonConnection::kNoSocket);
  EXPECT_EQ(log.count("Manager not trusted"), 1);
  // 61 seconds in microseconds, just past the minute; of the two attempts that follow, only the
  // first may log again.
  clock.advance(61'000'000);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(conn.connect("127.0.0.1", manager.port(), true), DirigonConnection::kNoSocket);
  EXPECT_EQ(log.count("Manager not trusted"), 2);
}

TEST_F(TlsConnectionTest, AFailedFirstHandshakeIsRetriedWithTheSafeMss) {
  struct Case {
    const char* address;
    int mss;
  };
  // The limit depends on the address family: IPv6 gets 20 bytes less, the amount by which its
  // header is longer than that of IPv4.
  for (const Case& c : {Case{"127.0.0.1", 1240}, Case{"::1", 1220}}) {
    SCOPED_TRACE(c.address);
    log.clear();
    ListenerOptions o;
    o.address = c.address;
    // Only the first handshake fails, so the connect succeeds just because it tries a second time.
    o.failHandshakes = 1;
    Listener manager(o);
    ASSERT_GE(conn.connect(c.address, manager.port(), true), 0);
    std::shared_ptr<Conn> peer = manager.waitForConnection();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(manager.failedHandshakes(), 1);
    EXPECT_LE(peer->mss(), c.mss);
    // The segment size seen by the peer may be somewhat below the limit, as TCP options take
    // space, but within 100 bytes of it: for IPv4 from 1141 to 1240.
    EXPECT_GT(peer->mss(), c.mss - 100);
    EXPECT_TRUE(log.has("M2 connect: setting safe MSS"));
    EXPECT_TRUE(log.has("Path MTU discovery issue detected"));
    conn.close();
  }
}

TEST_F(TlsConnectionTest, VersionsAndCiphers) {
  struct Case {
    const char* name;
    // TLS protocol numbers as on the wire: 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3. The range
    // 0x0301 to 0x0302 covers 1.0 and 1.1, and the manager's security level 0 lets it offer them,
    // so the refusal comes from the client.
    int managerMin, managerMax;
    std::string managerCiphers;
    std::string sslCiphers;  // the "ssl_ciphers" setting, empty: none
    bool connects;
    std::string cipher;
  };
  const Case cases[] = {
      {"TLS 1.2", 0x0303, 0x0303, "", "", true, ""},
      {"TLS 1.3", 0x0304, 0x0304, "", "", true, ""},
      {"TLS 1.1 only", 0x0301, 0x0302, "ALL:@SECLEVEL=0", "", false, ""},
      {"chosen cipher", 0x0303, 0x0303, "", "ECDHE-RSA-AES256-GCM-SHA384", true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"no common cipher", 0x0303, 0x0303, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
       false, ""},
      {"a list OpenSSL refuses", 0x0303, 0, "", "NO-SUCH-CIPHER", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context keeps what it was built with, so without this reset a case would run with the
    // previous case's ssl_ciphers.
    conn.resetSSL();
    folder.dir.write("vantor.conf", c.sslCiphers.empty() ? "" : "ssl_ciphers=" + c.sslCiphers + "\n");
    log.clear();
    ListenerOptions o;
    o.minVersion = c.managerMin;
    o.maxVersion = c.managerMax;
    o.ciphers = c.managerCiphers;
    Listener manager(o);
    const int fd = conn.connect("127.0.0.1", manager.port(), true);
    if (!c.connects) {
      EXPECT_EQ(fd, DirigonConnection::kNoSocket);
      // Here the client's own cipher list is the cause, which the log must say; the other refusals
      // are only checked by the missing socket.
      if (c.sslCiphers == "NO-SUCH-CIPHER") {
        EXPECT_TRUE(log.has("failed to configure acceptable ciphers"));
      }
      continue;
    }
    ASSERT_GE(fd, 0);
    std::shared_ptr<Conn> peer = manager.waitForConnection();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->tlsVersion(), c.managerMin == 0x0304 ? "TLSv1.3" : "TLSv1.2");
    if (!c.cipher.empty()) {
      EXPECT_EQ(peer->cipher(), c.cipher);
    }
    conn.close();
  }
}

TEST_F(TlsConnectionTest, ZeroCertConnectsWithoutAClientCertificate) {
  // With the flag set and device.pem removed, the connect can only succeed if no client
  // certificate is needed.
  feature<TestProvisioning>().zeroCert = true;
  ::unlink(folder.dir.file("device.pem").c_str());
  ListenerOptions o;
  // The manager asks for a certificate but accepts a client that has none. The manager's own
  // certificate is still read, as the HIT check at the end shows.
  o.clientAuth = ClientAuth::Optional;
  Listener manager(o);
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> peer = manager.waitForConnection();
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(peer->hasClientCert());
  EXPECT_EQ(conn.getHITFromPeerCert(), IPAddress(pki().manager().hit()));
}

TEST_F(TlsConnectionTest, ResetReadsCertificateAndKeyAgain) {
  Listener manager({});
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> first = manager.waitForConnection();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->clientHitText(), pki().device().hitText());
  conn.close();

  const velomar::testmgr::Credential other = pki().intermediate().issue("second device");
  // Replaces the device's certificate and key on disk while the connection still holds a context
  // built from the old ones.
  pki().installDevice(folder.dir.path(), kPassPhraseTlsConnection, false, &other);
  // Without a reset the context keeps what it read.
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> second = manager.waitForConnection();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->clientHitText(), pki().device().hitText());
  conn.close();

  // Dropping the context makes the next connect read the folder again and present the second
  // device's certificate.
  conn.resetSSL();
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> third = manager.waitForConnection();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->clientHitText(), other.hitText());
}

TEST_F(TlsConnectionTest, WriteAllGivesUpWhenTheManagerStopsReading) {
  Listener manager({});
  ASSERT_GE(conn.connect("127.0.0.1", manager.port(), true), 0);
  std::shared_ptr<Conn> peer = manager.waitForConnection();
  ASSERT_NE(peer, nullptr);
  peer->setReading(false);
  // Also limits how long writeAll() waits for a peer that takes nothing, so a small value keeps
  // the test short.
  conn.setConnectTimeout(2);
  // 32 MiB, meant to be far more than the socket buffers at both ends absorb, so the write has to
  // stall instead of finishing unread.
  const std::string data(32 << 20, 'z');
  EXPECT_FALSE(conn.writeAll(data.data(), data.size()));
  EXPECT_TRUE(conn.sslStateOK());  // given up, not failed
}

}  // namespace
