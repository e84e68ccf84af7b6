// The test manager's certificates and listeners, met by a bare OpenSSL client.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include "Background.h"
#include "Netns.h"
#include "Root.h"
#include "TempDir.h"
#include "testmgr/Listener.h"
#include "testmgr/TestPki.h"
#include "testmgr_client.h"

using namespace velomar::testmgr;
using velomar::test::TempDir;
using velomar::testmgr::selftest::ClientTls;
using velomar::testmgr::selftest::RawClient;

namespace {

// Checks the test PKI's files and chains with OpenSSL itself, then drives Listener with RawClient
// over TLS, plain TCP and a unix socket. A typical case fills ListenerOptions, builds the
// Listener, connects the client and takes the matching server side from waitForConnection.
// Identities are compared as hit texts: the connection tells the client's, while peerHitOf works
// out the server's from the certificate the client received. Options go in at construction, but
// the server credential and the reading of a connection are switched on live objects.
std::string peerHitOf(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  // SSL_get0_peer_certificate only lends its certificate, so the Credential, which frees what it
  // holds, gets a duplicate. X509_get_pubkey already returns a reference of the caller's own,
  // which PkeyPtr can take over directly.
  Credential c{X509Ptr(X509_dup(cert), X509_free), nullptr, {}};
  EVP_PKEY* key = X509_get_pubkey(cert);
  c.key = PkeyPtr(key, EVP_PKEY_free);
  return c.hitText();
}

}  // namespace

TEST(TestMgrPki, DeviceFilesVerifyTheManagerChainAndReadBackUnderThePassPhrase) {
  const TestPki& pki = TestPki::shared();
  TempDir dir("pki");
  pki.installDevice(dir.path(), "s3cret phrase");

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("device.key").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0600 has st_mode 0100600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(velomar::test::readFile(dir.file("keystore_passphrase")), "s3cret phrase\n");
  const std::string keyPem = velomar::test::readFile(dir.file("device.key"));
  EXPECT_NE(keyPem.find("ENCRYPTED"), std::string::npos);

  // The key decrypts only under the pass phrase.
  for (const std::string& phrase : {std::string("s3cret phrase"), std::string("wrong")}) {
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    // With no callback given, OpenSSL takes the last argument as the pass phrase itself, a
    // null-terminated string. The wrong phrase yields a null key.
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(phrase.c_str()));
    BIO_free(bio);
    EXPECT_EQ(k != nullptr, phrase == "s3cret phrase") << phrase;
    if (k != nullptr) {
      EXPECT_EQ(EVP_PKEY_eq(k, pki.device().key.get()), 1);
    }
    EVP_PKEY_free(k);
    // The failed decryption leaves entries in this thread's OpenSSL error queue, where they could
    // be mistaken for errors of a later call.
    ERR_clear_error();
  }

  // The hashed folder, with the chain the server sends, verifies the
  // manager; the other root's manager does not verify.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_path(store, dir.file("ca-certs").c_str());
  for (const auto& [cred, ok] : {std::pair{&pki.manager(), true},
                                 {&pki.manager2(), true},
                                 {&pki.foreignManager(), false},
                                 {&pki.device(), true}}) {
    // The stack only borrows the chain's certificates: sk_X509_push takes no reference and
    // sk_X509_free releases the stack alone. The shared PKI therefore still owns them after each
    // round.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& c : cred->chain) sk_X509_push(chain, c.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cred->cert.get(), chain);
    X509_STORE_CTX_set_depth(ctx, 3);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, ok) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
  }
  X509_STORE_free(store);

  EXPECT_NE(pki.manager().hitText(), pki.manager2().hitText());
  EXPECT_EQ(pki.manager().fingerprint().size(), 40u);
}

TEST(TestMgrPki, CustomerCertificateIsFiledUnderItsFingerprint) {
  const TestPki& pki = TestPki::shared();
  TempDir dir("pki");
  const std::string fp = pki.installCustomer(dir.path(), "phrase");
  EXPECT_EQ(fp, pki.customer().fingerprint());
  // The returned fingerprint is the stem of both file names, .pem for the certificate and .key for
  // its encrypted key.
  EXPECT_EQ(velomar::test::readFile(dir.file("customer-certs/" + fp + ".pem")), pki.customer().certPem());
  EXPECT_NE(velomar::test::readFile(dir.file("customer-certs/" + fp + ".key")).find("ENCRYPTED"),
            std::string::npos);
}

TEST(TestMgrListener, TlsReportsTheDeviceHitAndCarriesBytesBothWays) {
  const TestPki& pki = TestPki::shared();
  TempDir dir("tls");
  pki.installDevice(dir.path(), "p");
  // RawClient picks the address family by looking for a colon, so the two rounds cover IPv4 and
  // IPv6.
  for (const char* address : {"127.0.0.1", "::1"}) {
    ListenerOptions o;
    o.address = address;
    Listener listener(o);
    RawClient client;
    ClientTls tls{&pki.device(), dir.file("ca-certs")};
    ASSERT_TRUE(client.connect(address, listener.port(), &tls)) << address;
    auto conn = listener.waitForConnection();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->clientHitText(), pki.device().hitText());
    EXPECT_EQ(peerHitOf(client.ssl()), pki.manager().hitText());
    EXPECT_TRUE(conn->tlsVersion() == "TLSv1.2" || conn->tlsVersion() == "TLSv1.3") << conn->tlsVersion();

    ASSERT_TRUE(client.write("hello manager\n"));
    EXPECT_TRUE(conn->waitReceived([](const std::string& s) { return s == "hello manager\n"; }));
    conn->send("hello device\n");
    EXPECT_EQ(client.readLine(), "hello device\n");
    conn->closeAfterSend();
    // Asks for a byte that is not coming: the read ends with nothing gathered and sets the flag
    // sawEof returns.
    EXPECT_EQ(client.read(1), "");
    EXPECT_TRUE(client.sawEof());
    EXPECT_TRUE(conn->waitClosed());
  }
}

TEST(TestMgrListener, HandshakesRefusedOrAcceptedByClientCertificateAndVersion) {
  const TestPki& pki = TestPki::shared();
  TempDir dir("tls");
  pki.installDevice(dir.path(), "p");
  TempDir otherCa("ca");
  // This folder holds only the other root, so a client given it refuses the manager's certificate
  // on its own side.
  writeHashedCaDir(otherCa.path(), {pki.otherRoot().credential().cert});
  struct Case {
    const char* name;
    ClientAuth auth;
    const Credential* clientCert;
    std::string caDir;
    // 0 sets no cap. Any other value also makes RawClient lower its security level to 0, so that
    // OpenSSL's own policy does not rule out the old version.
    int clientMax;
    // Whether the listener should end up with a connection; hit then tells whether that connection
    // carries a client identity. An empty caDir in a row means the client does not verify the
    // manager.
    bool established;
    bool hit;
    int listenerMax = 0;
  } cases[] = {
      {"device certificate", ClientAuth::Require, &pki.device(), dir.file("ca-certs"), 0, true, true},
      {"customer certificate", ClientAuth::Require, &pki.customer(), dir.file("ca-certs"), 0, true, true},
      {"no certificate, required", ClientAuth::Require, nullptr, dir.file("ca-certs"), 0, false, false},
      {"certificate of another root", ClientAuth::Require, &pki.foreignDevice(), dir.file("ca-certs"), 0,
       false, false},
      {"no certificate, zerocert", ClientAuth::None, nullptr, dir.file("ca-certs"), 0, true, false},
      {"optional certificate given", ClientAuth::Optional, &pki.device(), "", 0, true, true},
      {"client trusts another root", ClientAuth::Require, &pki.device(), otherCa.path(), 0, false, false},
      {"client speaks TLS 1.1 only", ClientAuth::Require, &pki.device(), "", TLS1_1_VERSION, false, false},
      // A listener can offer an old version, so a client's own refusal of it can be shown.
      {"listener offers TLS 1.1 when asked", ClientAuth::Require, &pki.device(), "", TLS1_1_VERSION, true,
       true, TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerOptions o;
    o.clientAuth = c.auth;
    // For the last row the range becomes TLS 1.0 to TLS 1.1. The client is capped at 1.1 as well,
    // so 1.1 is agreed, which the version check below confirms.
    if (c.listenerMax != 0) {
      o.minVersion = TLS1_VERSION;
      o.maxVersion = c.listenerMax;
    }
    Listener listener(o);
    RawClient client;
    ClientTls tls{c.clientCert, c.caDir, c.clientMax};
    // The result is not asserted: under TLS 1.3 the client can finish its side although the
    // listener refuses its certificate. The verdict comes from the listener's counters and
    // connections instead.
    client.connect("127.0.0.1", listener.port(), &tls);
    if (client.handshakeOk()) {
      // A refusal of the client certificate under TLS 1.3 arrives after the
      // client's side finished: a round trip settles it.
      client.write("x");
      client.read(0);
    }
    if (c.established) {
      auto conn = listener.waitForConnection();
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(conn->clientHit().has_value(), c.hit);
      if (c.listenerMax != 0) {
        EXPECT_EQ(conn->tlsVersion(), "TLSv1.1");
      }
      EXPECT_EQ(listener.failedHandshakes(), 0);
    } else {
      // A failed handshake leaves RawClient's socket open, so it is closed here before the
      // listener's count is awaited.
      client.close();
      EXPECT_TRUE(velomar::test::waitFor([&] { return listener.failedHandshakes() == 1; }, kDefaultWait))
          << listener.lastHandshakeError();
      // No waiting is needed, as the failure has been counted by now; this only shows that no
      // connection was handed out for it.
      EXPECT_EQ(listener.waitForConnection(Millis(0)), nullptr);
    }
  }
}

TEST(TestMgrListener, FailsTheFirstHandshakesOnDemandAndSwitchesItsCertificate) {
  const TestPki& pki = TestPki::shared();
  ListenerOptions o;
  // The first client is turned away although its certificate is good; the second uses the same
  // ClientTls and gets through. accepted() counts both.
  o.failHandshakes = 1;
  Listener listener(o);
  ClientTls tls{&pki.device(), "", 0};
  RawClient first;
  EXPECT_FALSE(first.connect("127.0.0.1", listener.port(), &tls));
  RawClient second;
  // RawClient sets the segment size before it connects, since the value is announced in the SYN.
  // The empty name keeps the client in the current network namespace.
  ASSERT_TRUE(second.connect("127.0.0.1", listener.port(), &tls, "", 1240));
  auto conn = listener.waitForConnection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(listener.accepted(), 2);
  EXPECT_EQ(listener.failedHandshakes(), 1);
  // The segment size the client asked for is visible to the manager.
  EXPECT_GT(conn->mss(), 0);
  // Only an upper bound, because TCP options take room from a segment: with 12 bytes of
  // timestamps, 1240 leaves 1228.
  EXPECT_LE(conn->mss(), 1240);
  EXPECT_EQ(peerHitOf(second.ssl()), pki.manager().hitText());

  listener.setServerCredential(pki.manager2());
  RawClient third;
  ASSERT_TRUE(third.connect("127.0.0.1", listener.port(), &tls));
  // The new credential shows in a handshake begun after the switch, without a new listener.
  EXPECT_EQ(peerHitOf(third.ssl()), pki.manager2().hitText());
}

TEST(TestMgrListener, PlainAndUnixCarryBytesSplitDelayedAndClose) {
  TempDir dir("unix");
  ListenerOptions plain;
  plain.transport = Transport::Plain;
  ListenerOptions unix;
  unix.transport = Transport::Unix;
  unix.address = dir.file("mgr.sock");
  for (const ListenerOptions& o : {plain, unix}) {
    SCOPED_TRACE(o.address);
    Listener listener(o);
    RawClient client;
    // Port 0 tells RawClient that the address is a socket path.
    ASSERT_TRUE(client.connect(o.address, o.transport == Transport::Unix ? 0 : listener.port()));
    auto conn = listener.waitForConnection();
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(conn->hasClientCert());

    conn->sendSplit("abcdefgh\n", {1, 2, 7});
    conn->sendAfter("late\n", Millis(50));
    // The line is nine bytes with its line feed. readLine collects single bytes until that line
    // feed, so the pieces come out as one line, and the delayed line stays unread for the next
    // call.
    EXPECT_EQ(client.readLine(), "abcdefgh\n");
    EXPECT_EQ(client.readLine(), "late\n");
    ASSERT_TRUE(client.write("up"));
    EXPECT_TRUE(conn->waitReceived([](const std::string& s) { return s == "up"; }));

    conn->close(true);
    EXPECT_TRUE(conn->waitClosed());
    // read gives an empty string for an orderly end and for a receive error alike, so this holds
    // whichever way the close reaches the client.
    EXPECT_EQ(client.read(1), "");
  }
  // Each Listener is destroyed at the end of its round, so the socket file must be gone by now.
  EXPECT_FALSE(std::filesystem::exists(dir.file("mgr.sock")));
}

TEST(TestMgrListener, StopsReadingSoTheClientsWritesBlock) {
  ListenerOptions o;
  o.transport = Transport::Plain;
  Listener listener(o);
  RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  auto conn = listener.waitForConnection();
  ASSERT_NE(conn, nullptr);
  conn->setReading(false);
  ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
  const std::string block(65536, 'x');
  size_t written = 0;
  // The bound is 4096 blocks of 64 KiB, 256 MiB in all; the loop normally stops much earlier, once
  // the socket buffers are full.
  for (int i = 0; i < 4096; ++i) {
    const ssize_t n = ::send(client.fd(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    // A non-blocking send may take only part of a block, so the count adds what was taken. The
    // final comparison needs the exact total.
    written += static_cast<size_t>(n);
  }
  // Reads the error of the send that ended the loop, so no call that may change errno belongs in
  // between.
  EXPECT_EQ(errno, EAGAIN);
  // The difference is still held in the socket buffers, and arrives once reading resumes.
  EXPECT_LT(conn->received().size(), written);
  conn->setReading(true);
  EXPECT_TRUE(conn->waitReceived([&](const std::string& s) { return s.size() == written; }));
}

TEST(TestMgrListener, ListensInsideANamespaceTheTestMade) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns mgr("mgr"), dev("dev");
  velomar::test::VethPair wire(&mgr, "eth0", &dev, "eth0");
  mgr.ip({"addr", "add", "10.231.0.1/24", "dev", "eth0"});
  dev.ip({"addr", "add", "10.231.0.2/24", "dev", "eth0"});
  const TestPki& pki = TestPki::shared();
  ListenerOptions o;
  o.netns = mgr.name();
  o.address = "10.231.0.1";
  Listener listener(o);
  RawClient client;
  ClientTls tls{&pki.device(), "", 0};
  // The client enters dev's namespace on a short-lived thread, so the test's own thread stays
  // where it was.
  ASSERT_TRUE(client.connect("10.231.0.1", listener.port(), &tls, dev.name()));
  auto conn = listener.waitForConnection();
  ASSERT_NE(conn, nullptr);
  // rfind with position 0 tests for a prefix; the client's port after the colon is picked by the
  // kernel and differs between runs.
  EXPECT_EQ(conn->peerAddress().rfind("10.231.0.2:", 0), 0u) << conn->peerAddress();
  EXPECT_EQ(conn->clientHitText(), pki.device().hitText());

  ListenerOptions bad = o;
  // In the subnet but assigned to neither end, so the listener cannot bind to it and its
  // constructor throws.
  bad.address = "10.231.0.9";
  EXPECT_THROW(Listener{bad}, std::runtime_error);
}
