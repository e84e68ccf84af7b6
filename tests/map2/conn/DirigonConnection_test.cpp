// The manager socket without TLS: connecting by address and by name,
// underlay binding, time-outs, reads, writes and the main connection's
// shut-down, against plain peers on loopback, unix sockets and inside
// namespaces the tests make.
#include "map2/conn/DirigonConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using conntest::DeviceFolder;
using conntest::feature;
using conntest::LogLines;
using conntest::PlainPeer;
using conntest::TestDNSCache;
using conntest::TestLinkManager;
using conntest::TestMainConnection;
using Clock = std::chrono::steady_clock;

// Seconds since `start`, for the checks that a wait ended early.
double since(Clock::time_point start) {
  // A duration<double> with no period given counts in seconds, so 1500 ms comes back as 1.5.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True only when poll() reports an event. A time-out (0) and a poll error (-1) both give false,
// while a close by the other end counts as readable, which the tests use to wait for the end of a
// connection.
bool waitReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millis) > 0;
}

// Shared ground for all tests here. GoogleTest builds a new fixture for each test, so the log,
// folder, chunks and main connection start fresh, while the DNS cache is reached through
// feature<>() and has to be reset by hand.
class DirigonConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { feature<TestDNSCache>().reset(); }

  // Bytes the connection handed to its callback, chunk by chunk.
  DirigonConnection makeConnection() {
    // The callback captures the fixture and checks that the user pointer is the fixture too, so a
    // test that reads must call setUserData(this) first. Each chunk is copied, since the data
    // pointer belongs to the caller.
    return DirigonConnection([this](char* data, unsigned n, void* user) {
      EXPECT_EQ(user, this);
      chunks.emplace_back(data, n);
    });
  }

  TestMainConnection main;
  DeviceFolder folder;
  LogLines log;
  std::vector<std::string> chunks;
};

TEST_F(DirigonConnectionTest, PlainReadDrainsInChunksAndAnOrderlyCloseGivesStateZero) {
  // Plain mode takes the device's HIT from this key; without it connect() returns kNoSocket before
  // trying any address.
  folder.makeDeviceKey();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    chunks.clear();
    log.clear();
    // Declared before the peer: its thread reads it until the peer is joined.
    std::string sent(10000, '\0');
    // The factor 7 is odd, so the pattern runs through all 256 byte values, zero included, before
    // it repeats: i = 37 gives 259, stored as 3. Losing or swapping a 4095-byte chunk therefore
    // shows in the comparison, as 4095 is no multiple of 256.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    // Port 0 lets the kernel pick a free port; peer.address then carries the real one, which
    // connect() below uses.
    PlainPeer peer(SockAddr(IPAddress(std::string(host)), 0));
    // Declared after the peer, so it is destroyed first when an ASSERT leaves early. Dropping an
    // unfulfilled promise makes the shared future ready, which wakes the peer's thread before it
    // has to be joined.
    std::promise<void> mayClose;
    peer.serveOne([&, closeNow = mayClose.get_future().share()](int fd) {
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      // Keeps the socket open until all bytes are checked. Otherwise the close could arrive during
      // the read loop, where read() is expected to return true.
      closeNow.wait();
    });
    DirigonConnection conn = makeConnection();
    conn.setUserData(this);
    const int fd = conn.connect(host, peer.address.getPort(), false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(conn.getSocket(), fd);
    EXPECT_EQ(conn.getSSLState(), SSL_STATE_PLAIN);
    EXPECT_FALSE(conn.isSSL());
    EXPECT_TRUE(conn.sslStateOK());
    EXPECT_TRUE(log.has("Creating new non-SSL connection"));
    EXPECT_EQ(conn.getPeerAddress().toString(), peer.address.toString());
    EXPECT_FALSE(conn.getHITFromPeerCert().isValid());
    // Filled beforehand so that the check fails if getBoundInterface() leaves the string untouched
    // instead of emptying it for an unbound socket.
    std::string bound = "x";
    conn.getBoundInterface(bound);
    EXPECT_EQ(bound, "");

    size_t total = 0;
    // TCP may deliver the bytes in any portions, so the loop goes on until the sum of all chunks
    // reaches 10000. With at most 4095 bytes in a chunk that takes three or more, for example 4095
    // + 4095 + 1810.
    while (total < sent.size()) {
      ASSERT_TRUE(waitReadable(fd, 30000));
      // Starts at zero so that kPollRead afterwards can only have come from read().
      DirigonConnection::PollState wait = 0;
      ASSERT_TRUE(conn.read(wait));
      EXPECT_EQ(wait, OSUtils::kPollRead);
      total = 0;
      for (const std::string& c : chunks) total += c.size();
    }
    std::string got;
    for (const std::string& c : chunks) {
      EXPECT_LE(c.size(), 4095u);
      got += c;
    }
    EXPECT_EQ(got, sent);

    mayClose.set_value();
    // The end of the stream also makes the socket readable. The read() that follows finds no data,
    // returns false and moves the state to closed, but the descriptor and peer address stay until
    // close().
    ASSERT_TRUE(waitReadable(fd, 30000));
    DirigonConnection::PollState wait = 0;
    EXPECT_FALSE(conn.read(wait));
    EXPECT_EQ(conn.getSSLState(), SSL_STATE_CLOSED);
    EXPECT_TRUE(log.has("plainRead(): connection closed by server"));
    conn.close();
    EXPECT_EQ(conn.getSocket(), DirigonConnection::kNoSocket);
    EXPECT_FALSE(conn.getPeerAddress().isValid());
  }
}

// Goes through the missing pieces in order: first no key at all, then a key without a certificate.
// The log is not cleared in between, so the last check for "trying" covers every attempt in the
// test.
TEST_F(DirigonConnectionTest, PlainModeNeedsTheDeviceHitAndTlsNeedsADeviceCertificate) {
  PlainPeer peer(SockAddr(IPAddress(std::string("127.0.0.1")), 0));
  DirigonConnection conn = makeConnection();
  // Both ways in are checked, createSocketConnection() and connect(), because each has to refuse
  // by itself.
  EXPECT_EQ(conn.createSocketConnection(peer.address, false, false), DirigonConnection::kNoSocket);
  EXPECT_TRUE(log.has("M2 connect: can't determine valid local HIT"));
  EXPECT_EQ(conn.connect(peer.address, false), DirigonConnection::kNoSocket);
  EXPECT_FALSE(log.has("M2 connect: trying"));

  // With a key but no "device.pem", outside zerocert mode: no context.
  folder.makeDeviceKey();
  EXPECT_EQ(DirigonConnection::initSSL(), nullptr);
  EXPECT_TRUE(log.has("device identity not configured - will retry M2 connection"));
  EXPECT_EQ(conn.createSocketConnection(peer.address, true, false), DirigonConnection::kNoSocket);
  EXPECT_TRUE(log.has("Velomar is unprovisioned"));
  EXPECT_EQ(conn.connect(peer.address, true), DirigonConnection::kNoSocket);
  EXPECT_FALSE(log.has("M2 connect: trying"));
  EXPECT_EQ(conn.getSocket(), DirigonConnection::kNoSocket);
}

// The sources name interfaces that do not exist, and there are two for IPv4. If unix or loopback
// targets went through the source table, a bind would be logged or more than one try counted.
TEST_F(DirigonConnectionTest, UnixAndLoopbackAddressesAreTriedOnceAndNeverBound) {
  folder.makeDeviceKey();
  main.setSource(1, "198.18.9.1", "nosuch0");
  main.setSource(2, "198.18.9.2", "nosuch1");
  main.setSource(1, "fd00:9::1", "nosuch0");
  const SockAddr unixPath(std::string("unix://") + folder.dir.file("m.sock"));
  struct Case {
    SockAddr address;
    bool listening;
  };
  std::vector<Case> cases = {
      {unixPath, true},
      {SockAddr(IPAddress(std::string("127.0.0.1")), 0), true},
      {SockAddr(IPAddress(std::string("::1")), 0), true},
      {SockAddr(std::string("unix://") + folder.dir.file("none.sock")), false},
      {SockAddr(IPAddress(std::string("127.0.0.1")), 1), false},
  };
  // Not const, because a listening case replaces its address by the peer's, which has the real
  // port instead of 0.
  for (Case& c : cases) {
    SCOPED_TRACE(c.address.toString());
    log.clear();
    std::unique_ptr<PlainPeer> peer;
    if (c.listening) {
      peer = std::make_unique<PlainPeer>(c.address);
      c.address = peer->address;
      peer->serveOne([](int) {});
    }
    DirigonConnection conn = makeConnection();
    const int fd = conn.connect(c.address, false);
    EXPECT_EQ(log.count("M2 connect: trying"), 1);
    EXPECT_FALSE(log.has("M2 connect: binding socket"));
    if (c.listening) {
      ASSERT_GE(fd, 0);
      std::string bound = "x";
      conn.getBoundInterface(bound);
      EXPECT_EQ(bound, "");
    } else {
      EXPECT_EQ(fd, DirigonConnection::kNoSocket);
      // A refused connection ends in the failed state, whereas one that times out ends in the
      // closed state, as the last test of the file checks.
      EXPECT_EQ(conn.getSSLState(), SSL_STATE_FAILED);
    }
    conn.close();
  }
}

// Zero is a valid descriptor, so tests for "no socket" must compare with kNoSocket and not treat 0
// as empty. POSIX hands out the lowest free number, which is why closing standard input is enough.
// The peer is already listening by then and does not take the number itself.
TEST_F(DirigonConnectionTest, ADescriptorZeroSocketIsKeptAndClosed) {
  // Standard input closed: the next socket gets descriptor 0.
  PlainPeer peer(SockAddr(std::string("unix://") + folder.dir.file("zero.sock")));
  // Holds the connection open until the other end closes it, or for 30 seconds at most.
  peer.serveOne([](int fd) { waitReadable(fd, 30000); });
  // The copy gets number 3 or higher, so it cannot land on a standard stream. The result is -1 if
  // standard input was closed to begin with, and then nothing is put back.
  const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ::close(0);
  DirigonConnection conn = makeConnection();
  const int fd = conn.connect(peer.address, false);
  // F_GETFD only asks for the descriptor's flags; it fails with EBADF when the number is not open.
  // The results are kept in variables and judged after standard input is restored.
  const int stillOpen = ::fcntl(0, F_GETFD);
  conn.close();
  const int afterClose = ::fcntl(0, F_GETFD);
  // Saved at once, since the dup2() and close() below may change errno.
  const int afterErrno = errno;
  if (savedStdin >= 0) {
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
  }
  EXPECT_EQ(fd, 0);
  EXPECT_NE(stillOpen, -1);
  EXPECT_EQ(afterClose, -1);  // closed by the connection, not leaked
  EXPECT_EQ(afterErrno, EBADF);
  EXPECT_EQ(conn.getSocket(), DirigonConnection::kNoSocket);
}

TEST_F(DirigonConnectionTest, WriteResumesAfterWouldBlock) {
  folder.makeDeviceKey();
  PlainPeer peer(SockAddr(IPAddress(std::string("127.0.0.1")), 0));
  std::promise<void> mayRead;
  std::promise<std::string> received;
  // The peer reads nothing until told to, so the socket buffers fill up and write() has to stop
  // part of the way.
  peer.serveOne([&, go = mayRead.get_future().share()](int fd) {
    go.wait();
    std::string all;
    char buf[65536];
    // Ends when recv() returns 0, that is, once the connection is closed on the other side.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, n);
    received.set_value(all);
  });
  DirigonConnection conn = makeConnection();
  ASSERT_GE(conn.connect(peer.address, false), 0);
  // 32 << 20 is 33554432 bytes (32 MiB), meant to exceed what both socket buffers take; the
  // ASSERT_LT below confirms it.
  std::string data(32 << 20, '\0');
  // Marks the first byte of each 4096-byte block with the low eight bits of the block number:
  // block 3 gets 3, block 256 gets 0 again.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  // A running total across calls: write() gets the whole buffer and its full size each time and
  // goes on from here, so it must start at zero and must not be reset in between.
  unsigned written = 0;
  DirigonConnection::PollState wait = 0;
  // A full socket buffer is no error: write() returns true and asks through wait to be called
  // again when the socket is writable.
  ASSERT_TRUE(conn.write(data.data(), data.size(), written, wait));
  ASSERT_LT(written, data.size());  // the peer reads nothing yet
  EXPECT_EQ(wait, OSUtils::kPollWrite);
  mayRead.set_value();
  while (written < data.size()) {
    ASSERT_NE(conn.pollSocketIO(wait, 30) & OSUtils::kPollWrite, 0);
    ASSERT_TRUE(conn.write(data.data(), data.size(), written, wait));
  }
  // Has to come before waiting for the result, as the peer hands over its data only after it sees
  // the end of the stream.
  conn.close();
  std::future<std::string> all = received.get_future();
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A plain EXPECT_EQ would print both 32 MiB strings on a mismatch.
  EXPECT_TRUE(all.get() == data);
}

TEST_F(DirigonConnectionTest, WriteAllGivesUpOnAPeerThatStopsReading) {
  folder.makeDeviceKey();
  const std::string data(32 << 20, 'w');
  struct Case {
    const char* name;
    unsigned short timeout;
    bool connected, shutDown;
  };
  // Without progress for the connect time-out; at once when the main
  // connection is down or shutting down, whatever the time-out.
  const Case cases[] = {
      {"time-out", 2, true, false},
      {"main connection gone", 30, false, false},
      {"main connection shutting down", 30, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainPeer peer(SockAddr(IPAddress(std::string("127.0.0.1")), 0));
    std::promise<void> done;
    peer.serveOne([f = done.get_future().share()](int) { f.wait(); });
    DirigonConnection conn = makeConnection();
    ASSERT_GE(conn.connect(peer.address, false), 0);
    // Set only after connect(), like the two flags below, so that they act on writeAll() alone. A
    // main connection shutting down would also cut connect() short.
    conn.setConnectTimeout(c.timeout);
    main.connected = c.connected;
    main.shutDown = c.shutDown;
    const auto start = Clock::now();
    EXPECT_FALSE(conn.writeAll(data.data(), data.size()));
    const double took = since(start);
    // The lower bound leaves half a second of slack under the 2 second time-out. The upper bound
    // of 20 is below the 30 seconds of the other cases, so passing it shows that the main
    // connection's state ended the wait.
    if (c.timeout == 2) {
      EXPECT_GE(took, 1.5);
    }
    EXPECT_LT(took, 20.0);
    // Restored before the next round, whose connect() needs a main connection that is up.
    main.connected = true;
    main.shutDown = false;
    done.set_value();
    conn.close();
  }
  // Everything written: true; nothing to write: true at once.
  PlainPeer peer(SockAddr(IPAddress(std::string("127.0.0.1")), 0));
  std::promise<size_t> count;
  peer.serveOne([&](int fd) {
    size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = ::recv(fd, buf, sizeof(buf), 0)) > 0;) n += r;
    count.set_value(n);
  });
  DirigonConnection conn = makeConnection();
  ASSERT_GE(conn.connect(peer.address, false), 0);
  EXPECT_TRUE(conn.writeAll(data.data(), 0));
  EXPECT_TRUE(conn.writeAll(data.data(), data.size()));
  conn.close();
  // The peer's count arrives only after close() has ended its recv() loop, and must equal the full
  // size.
  EXPECT_EQ(count.get_future().get(), data.size());
}

TEST_F(DirigonConnectionTest, HostNamesResolveThroughTheDnsCacheOnly) {
  folder.makeDeviceKey();
  TestDNSCache& dns = feature<TestDNSCache>();
  // The key joins the interface name and the address family; AF_INET is 2 on Linux. No servers are
  // set for IPv6, which is why the expected AF_INET6 queries have an empty server list.
  feature<TestLinkManager>().dns["lo/2"] = {IPAddress(std::string("127.0.0.53"))};
  main.setSource(1, "127.0.0.5", "lo");
  main.setSource(1, "::1", "lo");
  dns.cached["cached.test"] = {IPAddress(std::string("127.0.0.1"))};
  // Names under "underlay" are answered only to an active query through that interface, unlike
  // those under "cached".
  dns.underlay["lo"]["v4.test"] = {IPAddress(std::string("127.0.0.1"))};
  dns.underlay["lo"]["v6.test"] = {IPAddress(std::string("::1"))};

  using Q = TestDNSCache::Query;
  const IPAddress v4src(std::string("127.0.0.5")), v6src(std::string("::1"));
  const std::vector<IPAddress> servers4{IPAddress(std::string("127.0.0.53"))};
  // The query list is exact, in order and number. Literal addresses expect an empty one, as they
  // need no lookup.
  struct Case {
    std::string host;
    bool connects;
    std::vector<Q> queries;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, {}},
      {"::1", true, {}},
      {"cached.test", true, {{"cached.test", false, 0, {}, "", IPAddress()}}},
      // Cached answers only, then one active query per underlay source
      // in order, IPv4 first, until one answers.
      {"v4.test",
       true,
       {{"v4.test", false, 0, {}, "", IPAddress()}, {"v4.test", true, AF_INET, servers4, "lo", v4src}}},
      {"v6.test",
       true,
       {{"v6.test", false, 0, {}, "", IPAddress()},
        {"v6.test", true, AF_INET, servers4, "lo", v4src},
        {"v6.test", true, AF_INET6, {}, "lo", v6src}}},
      {"nosuch.test",
       false,
       {{"nosuch.test", false, 0, {}, "", IPAddress()},
        {"nosuch.test", true, AF_INET, servers4, "lo", v4src},
        {"nosuch.test", true, AF_INET6, {}, "lo", v6src}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    {
      // The inner block releases the mutex before connect(), during which the cache records its
      // queries.
      std::lock_guard<std::mutex> lock(dns.mutex);
      dns.queries.clear();
    }
    log.clear();
    // The peer listens only on the address the case's host stands for, and its port is handed to
    // connect() along with the name.
    const bool v6 = c.host == "::1" || c.host == "v6.test";
    PlainPeer peer(SockAddr(IPAddress(std::string(v6 ? "::1" : "127.0.0.1")), 0));
    if (c.connects) peer.serveOne([](int) {});
    DirigonConnection conn = makeConnection();
    const int fd = conn.connect(c.host, peer.address.getPort(), false);
    if (c.connects) {
      EXPECT_GE(fd, 0);
    } else {
      EXPECT_EQ(fd, DirigonConnection::kNoSocket);
      EXPECT_TRUE(log.has("M2 connect: no such host"));
      EXPECT_FALSE(log.has("M2 connect: trying"));
      // An operator sees which name and servers failed, once per round
      // at most once a minute.
      EXPECT_EQ(log.level("Manager host not found"), QVL_LOGLEVEL_WARN);
      EXPECT_TRUE(log.shows(c.host)) << log.line("Manager host not found");
      EXPECT_TRUE(log.shows("127.0.0.53")) << log.line("Manager host not found");
    }
    conn.close();
    std::lock_guard<std::mutex> lock(dns.mutex);
    // An ASSERT, because the loop below indexes the recorded queries by the expected count.
    ASSERT_EQ(dns.queries.size(), c.queries.size());
    for (size_t i = 0; i < c.queries.size(); ++i) {
      const Q& got = dns.queries[i];
      const Q& want = c.queries[i];
      EXPECT_EQ(got.name, want.name) << i;
      EXPECT_EQ(got.resolve, want.resolve) << i;
      EXPECT_EQ(got.family, want.family) << i;
      EXPECT_EQ(got.servers, want.servers) << i;
      EXPECT_EQ(got.interfaceName, want.interfaceName) << i;
      EXPECT_EQ(got.source, want.source) << i;
    }
  }
  // The next round within the minute does not say it again.
  log.clear();
  DirigonConnection conn = makeConnection();
  // Relies on "nosuch.test" being the last case above, so that its warning was given just before.
  // The port is of no account, since no address is found.
  EXPECT_EQ(conn.connect("nosuch.test", 1, false), DirigonConnection::kNoSocket);
  EXPECT_TRUE(log.has("M2 connect: no such host"));
  EXPECT_FALSE(log.has("Manager host not found"));
}

// Without an underlay address to ask from, nothing but the cache is asked:
// the connection's "no suitable link" says why already, and the manager's
// name gets no warning of a lookup that never was.
TEST_F(DirigonConnectionTest, NoUnderlaySourceAsksNobodyAndWarnsOfNoLookup) {
  folder.makeDeviceKey();
  TestDNSCache& dns = feature<TestDNSCache>();
  // A server is configured for the interface, so the missing query can only be due to the missing
  // source address.
  feature<TestLinkManager>().dns["lo/2"] = {IPAddress(std::string("127.0.0.53"))};
  struct Case {
    const char* host;
    std::function<void()> sources;
  } cases[] = {
      {"nosource.test", [this] { main.clearSources(); }},
      // The link is there, its address not yet.
      {"noaddress.test", [this] { main.setSource(1, "", "lo"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Runs in order on the same main connection: the first case empties the table, the second adds
    // an entry whose address is empty.
    c.sources();
    {
      std::lock_guard<std::mutex> lock(dns.mutex);
      dns.queries.clear();
    }
    log.clear();
    DirigonConnection conn = makeConnection();
    EXPECT_EQ(conn.connect(c.host, 8096, false), DirigonConnection::kNoSocket);
    EXPECT_TRUE(log.has("M2 connect: no such host"));
    EXPECT_FALSE(log.has("Manager host not found")) << log.line("Manager host not found");
    std::lock_guard<std::mutex> lock(dns.mutex);
    // The one query is the look into the cache, with resolve false.
    ASSERT_EQ(dns.queries.size(), 1u);
    EXPECT_FALSE(dns.queries[0].resolve);
  }
}

// The list has three entries but only two tries are logged: the invalid address in the middle is
// skipped without one. The names come from the cache, so no underlay source is needed.
TEST_F(DirigonConnectionTest, TheFirstAddressThatConnectsIsUsed) {
  folder.makeDeviceKey();
  PlainPeer peer(SockAddr(IPAddress(std::string("127.0.0.1")), 0));
  peer.serveOne([](int) {});
  // 127.0.0.2 refuses (nobody listens on it), 127.0.0.1 answers.
  feature<TestDNSCache>().cached["two.test"] = {IPAddress(std::string("127.0.0.2")), IPAddress(),
                                                IPAddress(std::string("127.0.0.1"))};
  DirigonConnection conn = makeConnection();
  ASSERT_GE(conn.connect("two.test", peer.address.getPort(), false), 0);
  EXPECT_EQ(conn.getPeerAddress().toString(), peer.address.toString());
  EXPECT_EQ(log.count("M2 connect: trying"), 2);
  conn.close();
}

// Agent and manager each in a namespace of their own, joined by a veth
// pair; the test's thread works inside the agent's.
class UnderlayTest : public DirigonConnectionTest {
 protected:
  void SetUp() override {
    DirigonConnectionTest::SetUp();
    // GTEST_SKIP returns from SetUp() and the test body does not run, but TearDown() still does;
    // its resets then meet null pointers, which is harmless for unique_ptr.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (CI runs as root)";
    agentNs = std::make_unique<velomar::test::TestNetns>("agent");
    managerNs = std::make_unique<velomar::test::TestNetns>("mgr");
    agentIf = velomar::test::uniqueIfName("a");
    managerIf = velomar::test::uniqueIfName("m");
    veth = std::make_unique<velomar::test::VethPair>(agentNs.get(), agentIf, managerNs.get(), managerIf);
    agentNs->ip({"addr", "add", "198.18.1.1/24", "dev", agentIf});
    // "nodad" skips duplicate address detection; otherwise the address would stay tentative for a
    // while and could not be used at once.
    agentNs->ip({"addr", "add", "fd00:1::1/64", "dev", agentIf, "nodad"});
    managerNs->ip({"addr", "add", "198.18.1.2/24", "dev", managerIf});
    managerNs->ip({"addr", "add", "fd00:1::2/64", "dev", managerIf, "nodad"});
    // A link of the agent that leads nowhere: up, without addresses or routes.
    deadIf = velomar::test::uniqueIfName("d");
    // Both ends lie in the agent's namespace and the far end has no address, so a socket bound to
    // this link cannot reach the manager.
    deadVeth = std::make_unique<velomar::test::VethPair>(agentNs.get(), deadIf, agentNs.get(),
                                                         velomar::test::uniqueIfName("e"));
    // From here on the test's thread is in the agent's namespace, and the sockets it creates
    // belong there.
    inAgent = std::make_unique<LXNS::ScopedNamespace>(agentNs->name(), "test");
    folder.makeDeviceKey();
  }
  void TearDown() override {
    // Undone in reverse order: the thread leaves the agent's namespace first, then the links go,
    // then the namespaces they lie in.
    inAgent.reset();
    deadVeth.reset();
    veth.reset();
    managerNs.reset();
    agentNs.reset();
    DirigonConnectionTest::TearDown();
  }
  // A peer listening inside the manager's namespace.
  std::unique_ptr<PlainPeer> managerPeer(const std::string& address) {
    // A socket stays in the namespace it was created in. The peer binds while the thread is in the
    // manager's, and keeps listening there after the return has brought the thread back to the
    // agent's.
    LXNS::ScopedNamespace in(managerNs->name(), "test");
    return std::make_unique<PlainPeer>(SockAddr(IPAddress(address), 0));
  }

  std::unique_ptr<velomar::test::TestNetns> agentNs, managerNs;
  std::unique_ptr<velomar::test::VethPair> veth, deadVeth;
  std::string agentIf, managerIf, deadIf;
  std::unique_ptr<LXNS::ScopedNamespace> inAgent;
};

TEST_F(UnderlayTest, EntriesBindTheSocketToTheirInterfaceByFamily) {
  struct Source {
    int priority;
    std::string address, ifname;
  };
  struct Case {
    const char* name;
    std::vector<Source> table;
    std::string target;
    bool connects;
    std::string bound;
    // How many connection attempts the log must show; an entry without an interface name for the
    // target's family is passed over and counts as none.
    int tries;
  };
  const std::string a = agentIf, d = deadIf;
  // In the dead-link case the IPv4 target is tried through the first entry's link, fails, and is
  // tried again through the second: two tries, bound to the good interface. With only an IPv6
  // entry an IPv4 target gets no try at all, whereas an empty table gives one unbound try.
  const std::vector<Case> cases = {
      {"empty table: unbound", {}, "198.18.1.2", true, "", 1},
      {"IPv4 name of the second entry",
       {{1, "198.18.1.1", ""}, {1, "fd00:1::1", a}, {2, "198.18.1.1", a}},
       "198.18.1.2",
       true,
       a,
       1},
      {"IPv6 entry for an IPv6 address",
       {{1, "198.18.1.1", d}, {1, "fd00:1::1", a}},
       "fd00:1::2",
       true,
       a,
       1},
      {"a dead link, then the next entry",
       {{1, "198.18.1.1", d}, {2, "198.18.1.1", a}},
       "198.18.1.2",
       true,
       a,
       2},
      {"no name for the family: no socket", {{1, "fd00:1::1", a}}, "198.18.1.2", false, "", 0},
      {"only a dead link", {{1, "198.18.1.1", d}}, "198.18.1.2", false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main.clearSources();
    for (const Source& s : c.table) main.setSource(s.priority, s.address, s.ifname);
    log.clear();
    std::unique_ptr<PlainPeer> peer = managerPeer(c.target);
    // The peer listens in every case, so a failure comes from the source table and not from a
    // missing listener.
    if (c.connects) peer->serveOne([](int) {});
    DirigonConnection conn = makeConnection();
    // Bounds the wait on the dead link before the next entry gets its turn.
    conn.setConnectTimeout(5);
    const int fd = conn.connect(peer->address, false);
    EXPECT_EQ(log.count("M2 connect: trying"), c.tries);
    if (c.connects) {
      ASSERT_GE(fd, 0);
      std::string bound = "x";
      conn.getBoundInterface(bound);
      EXPECT_EQ(bound, c.bound);
      EXPECT_EQ(conn.getLocalAddress().getIP().toString(),
                c.target == "fd00:1::2" ? "fd00:1::1" : "198.18.1.1");
    } else {
      EXPECT_EQ(fd, DirigonConnection::kNoSocket);
    }
    conn.close();
  }
}

TEST_F(UnderlayTest, BindInterfaceRebindsALiveSocket) {
  std::unique_ptr<PlainPeer> peer = managerPeer("198.18.1.2");
  peer->serveOne([](int) {});
  DirigonConnection conn = makeConnection();
  // Without a socket there is nothing to bind, and the call reports false.
  EXPECT_FALSE(conn.bindInterface(agentIf));  // nothing connected yet
  ASSERT_GE(conn.connect(peer->address, false), 0);
  std::string bound = "x";
  conn.getBoundInterface(bound);
  EXPECT_EQ(bound, "");
  EXPECT_TRUE(conn.bindInterface(agentIf));
  conn.getBoundInterface(bound);
  EXPECT_EQ(bound, agentIf);
  // An unknown interface makes the call fail and log it; the connection object can still be closed
  // normally afterwards.
  EXPECT_FALSE(conn.bindInterface("nosuchif0"));
  EXPECT_TRUE(log.has("failed to bind socket"));
  conn.close();
  conn.getBoundInterface(bound);
  EXPECT_EQ(bound, "");
}

TEST_F(UnderlayTest, ConnectTimesOutAgainstAnAddressThatDropsSyns) {
  velomar::test::RunResult r =
      managerNs->exec({"iptables", "-w", "-A", "INPUT", "-p", "tcp", "--syn", "-j", "DROP"});
  ASSERT_TRUE(r.ok()) << r.err;
  std::unique_ptr<PlainPeer> peer = managerPeer("198.18.1.2");
  DirigonConnection conn = makeConnection();
  conn.setConnectTimeout(2);
  auto start = Clock::now();
  EXPECT_EQ(conn.connect(peer->address, false), DirigonConnection::kNoSocket);
  EXPECT_GE(since(start), 1.5);
  // Closed, not failed: a time-out is told apart from a refusal.
  EXPECT_EQ(conn.getSSLState(), SSL_STATE_CLOSED);
  EXPECT_TRUE(log.has("M2 connect: connect() timed out"));
  EXPECT_EQ(conn.getSocket(), DirigonConnection::kNoSocket);

  // The main connection shutting down ends the wait at once.
  log.clear();
  conn.setConnectTimeout(30);
  // Set before the call, so the wait has to notice it without help from the 30 second time-out.
  // The log line is the same as for a real time-out; only the elapsed time tells the two apart.
  main.shutDown = true;
  start = Clock::now();
  EXPECT_EQ(conn.connect(peer->address, false), DirigonConnection::kNoSocket);
  EXPECT_LT(since(start), 20.0);
  EXPECT_TRUE(log.has("M2 connect: connect() timed out"));
}

}  // namespace
