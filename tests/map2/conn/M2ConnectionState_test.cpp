// What the manager connection tells the device: "map.state" and
// "dirigon.up", disconnected mode with its blockers, the choice of underlay
// and the viable-link test. The file and blocker rules run without the
// connection thread; sessions, offline ends and underlay changes run against
// the test manager over TLS, on loopback or across veth links in namespaces.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/DisconnectBlocker.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/ManagerTestSupport.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using conntest::DeviceFolder;
using conntest::DispatcherQueueCleared;
using conntest::feature;
using conntest::LogLines;
using conntest::ScopedClient;
using conntest::TestClient;
using conntest::TestConnection;
using conntest::TestLinkManager;
using conntest::TestM2ClientFeature;
using conntest::TestWsProxy;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::testmgr::Listener;
using velomar::testmgr::ListenerOptions;
using velomar::testmgr::TestManager;
using velomar::testmgr::TestPki;
using namespace std::chrono_literals;

// 2023-11-14 22:13:20.000123 UTC.
constexpr int64_t kWall = 1'700'000'000'000'123;
// kWall in whole seconds: the 123 microseconds are cut off. The file's connected_at has this
// precision, while the keys of blockers show the microseconds.
constexpr long kWallSecs = 1'700'000'000;

// A missing file yields a marker of its own, so that it can be told from a file that exists but is
// empty.
std::string readFileM2ConnectionState(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Tells a flag that was not set at all from one set to "false"; the fixture clears it before each
// test.
std::string dirigonUp() {
  std::string value;
  return GlobalState::getInstance()->fetch("dirigon.up", value) ? value : "<unset>";
}

// The cast is valid only for an array, so text that does not parse or that holds another type
// gives null. release() hands the node to the new pointer, which keeps it from being freed twice.
std::unique_ptr<JsonArray> selection(const std::string& json) {
  std::unique_ptr<JsonNode> parsed(JsonUtil::parse(json));
  if (!parsed || parsed->getType() != 2) return nullptr;
  return std::unique_ptr<JsonArray>(static_cast<JsonArray*>(parsed.release()));
}

// A failed ASSERT leaves this helper but not the calling test. The array is freed on return, so
// the checks afterwards read what the connection took over from it.
void select(M2Connection& conn, const std::string& json) {
  std::unique_ptr<JsonArray> array = selection(json);
  ASSERT_NE(array, nullptr) << json;
  conn.selectUnderlay(array.get());
}

using velomar::test::eventually;

// Tests of this class drive the connection's methods directly, without connect(), so results are
// there as soon as a call returns. The folder and clocks are declared before the client and so
// outlive it.
class ConnectionStateTest : public ::testing::Test {
 protected:
  // The global flag, the capability and the features live longer than one test, so each is put
  // back to a known state. The proxy's address is changed under its mutex because a connection
  // thread may read it.
  void SetUp() override {
    ::mkdir(statePath().c_str(), 0755);
    GlobalState::getInstance()->clear("dirigon.up");
    DeviceUtils::removeCapability("disconnected_mode");
    feature<TestM2ClientFeature>().entered = 0;
    feature<TestM2ClientFeature>().onEnter = nullptr;
    {
      TestWsProxy& proxy = feature<TestWsProxy>();
      std::lock_guard lock(proxy.mutex);
      proxy.activeProxy.clear();
    }
  }
  void TearDown() override {
    // The callback captures locals of the test that set it, and these are gone by now.
    feature<TestM2ClientFeature>().onEnter = nullptr;
    DeviceUtils::removeCapability("disconnected_mode");
  }

  TestConnection& conn() { return *client.conn(); }
  // The connection's own setter, which also sets the row's "dm_timeout".
  void setTimeout(int minutes) { static_cast<M2Connection&>(conn()).setDisconnectedModeTimeout(minutes); }
  std::string statePath() { return folder.dir.path() + "/state"; }
  std::string mapState() { return readFileM2ConnectionState(statePath() + "/map.state"); }

  DeviceFolder folder;
  // Sets the monotonic and the wall clock apart. stepWall() moves the wall time that is written to
  // the file, without letting waits on the monotonic clock run out.
  ManualClock clock{1'000'000'000, kWall};
  ScopedClock scopedClock{clock};
  DispatcherQueueCleared dispatcherQueue;
  TestClient client;
  ScopedClient installed{client};
  LogLines log;
};

TEST_F(ConnectionStateTest, StateFileLinesFollowTheStateTheModeAndTheUrl) {
  struct Case {
    const char* name;
    bool connected;
    bool capability;
    int timeout;
    const char* uri;
    std::string expected;
  };
  const std::string at = "map.connected_at=" + std::to_string(kWallSecs) + "\n";
  // A disconnected file has the mode lines when the time-out is above 0; a connected one has them
  // when the capability is there, even with the mode off. The host is what stands between scheme
  // and port: without a port there is no host line, unless brackets mark where an IPv6 address
  // ends.
  const std::vector<Case> cases = {
      {"disconnected, mode off", false, true, 0, "https://10.1.2.3:8096", "map.connected=false\n"},
      {"disconnected, mode on", false, false, 15, "",
       "map.connected=false\nmap.disconnected_mode=true\nmap.disconnected_timeout=15\n"
       "map.disconnected_last_sync=1699999000123\n"},
      {"connected, no capability", true, false, 15, "https://10.1.2.3:8096",
       "map.connected=true\n" + at + "map.url=https://10.1.2.3:8096\nmap.host=10.1.2.3\n"},
      {"connected, capability, mode off", true, true, 0, "https://10.1.2.3:8096",
       "map.connected=true\n" + at +
           "map.url=https://10.1.2.3:8096\nmap.disconnected_mode=false\nmap.disconnected_timeout=0\n"
           "map.disconnected_last_sync=1699999000123\nmap.host=10.1.2.3\n"},
      {"connected, capability, mode on", true, true, 15, "https://mgr.example:443",
       "map.connected=true\n" + at +
           "map.url=https://mgr.example:443\nmap.disconnected_mode=true\nmap.disconnected_timeout=15\n"
           "map.disconnected_last_sync=1699999000123\nmap.host=mgr.example\n"},
      {"no port: no host", true, false, 0, "https://10.1.2.3",
       "map.connected=true\n" + at + "map.url=https://10.1.2.3\n"},
      {"bracketed IPv6 host is whole", true, false, 0, "https://[fd00::1]:8096",
       "map.connected=true\n" + at + "map.url=https://[fd00::1]:8096\nmap.host=fd00::1\n"},
      {"bracketed IPv6 without a port", true, false, 0, "https://[2001:db8::5]",
       "map.connected=true\n" + at + "map.url=https://[2001:db8::5]\nmap.host=2001:db8::5\n"},
      {"proxy URL", true, false, 0, "wss://proxy.example:9443",
       "map.connected=true\n" + at + "map.url=wss://proxy.example:9443\nmap.host=proxy.example\n"},
  };
  conn().setDisconnectedModeLastSyncTime(1'699'999'000'123);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.capability)
      DeviceUtils::addCapability("disconnected_mode", false);
    else
      DeviceUtils::removeCapability("disconnected_mode");
    setTimeout(c.timeout);
    conn().setUri(c.uri);
    // Writes the opposite state first, so that each case is a real change of state. A connected
    // case then starts a new connected_at instead of keeping the one of the case before.
    conn().externalizeMapState(!c.connected);
    conn().externalizeMapState(c.connected);
    EXPECT_EQ(mapState(), c.expected);
    EXPECT_EQ(dirigonUp(), c.connected ? "true" : "false");
  }
}

TEST_F(ConnectionStateTest, ConnectedAtIsKeptUntilADisconnectedWrite) {
  auto connectedAt = [&] {
    const std::string text = mapState();
    const size_t at = text.find("map.connected_at=");
    // 17 is the length of "map.connected_at=", so the result is the text up to the end of that
    // line, or empty when the line is missing.
    return at == std::string::npos ? std::string() : text.substr(at + 17, text.find('\n', at) - at - 17);
  };
  conn().setUri("https://10.1.2.3:8096");
  conn().externalizeMapState(true);
  EXPECT_EQ(connectedAt(), std::to_string(kWallSecs));
  // Wall time moves on by 90 s between two connected writes, yet the first time must stay: it
  // marks the start of the connection, not the last write.
  clock.stepWall(90'000'000);
  conn().externalizeMapState(true);
  EXPECT_EQ(connectedAt(), std::to_string(kWallSecs));
  conn().externalizeMapState(false);
  clock.stepWall(10'000'000);
  conn().externalizeMapState(true);
  // 90 s and 10 s make 100. The disconnected write in between dropped the old time, so the present
  // one is taken.
  EXPECT_EQ(connectedAt(), std::to_string(kWallSecs + 100));
}

TEST_F(ConnectionStateTest, TheFileIsRenamedIntoPlaceFromTheStateFolder) {
  conn().externalizeMapState(false);  // an old file to replace
  // Non-blocking, because all events are already queued when read() is called. If there were none,
  // read() fails at once, the loop below is skipped and the comparison reports an empty list.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      ::inotify_add_watch(watch, statePath().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO),
      0);
  conn().setUri("https://10.1.2.3:8096");
  conn().externalizeMapState(true);

  std::vector<std::string> events;
  // inotify records are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
    std::string name = e->len > 0 ? e->name : "";
    // The temporary name ends in random characters; replacing them by a fixed pattern makes the
    // event list comparable.
    if (name.rfind("map.state.", 0) == 0) name = "map.state.XXXXXX";
    const char* kind = (e->mask & IN_CREATE)       ? "create"
                       : (e->mask & IN_MODIFY)     ? "modify"
                       : (e->mask & IN_MOVED_FROM) ? "moved_from"
                                                   : "moved_to";
    // Several writes to the temporary file can give several modify events. Repeats in a row are
    // recorded once, so the number of writes does not matter but the order of steps does.
    if (events.empty() || events.back() != std::string(kind) + " " + name)
      events.push_back(std::string(kind) + " " + name);
    // Records vary in size: the fixed header is followed by len bytes of name with padding, so
    // both have to be added to reach the next one.
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  // Written beside the target and renamed over it: the old file is never
  // opened for writing, so a reader sees one whole file or the other.
  const std::vector<std::string> expected = {"create map.state.XXXXXX", "modify map.state.XXXXXX",
                                             "moved_from map.state.XXXXXX", "moved_to map.state"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(mapState().rfind("map.connected=true\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((statePath() + "/map.state").c_str(), &st), 0);
  // Other users' programs read this file, so its mode must be 0644 although it began as a
  // temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConnectionStateTest, AFileThatCannotBeWrittenLeavesTheOldOneAndTheFlag) {
  VELOMAR_REQUIRE_ROOT();
  // A state folder on a read-only file system.
  velomar::test::runInPrivateMounts([&] {
    // Mounts over the state folder inside private mounts. The file system must first be writable
    // for the old file, and only then is it remounted read-only.
    ASSERT_EQ(::mount("none", statePath().c_str(), "tmpfs", 0, "size=64k"), 0);
    conn().setUri("https://10.1.2.3:8096");
    conn().externalizeMapState(true);
    const std::string before = mapState();
    ASSERT_EQ(before.rfind("map.connected=true\n", 0), 0u);
    ASSERT_EQ(::mount(nullptr, statePath().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    log.clear();
    conn().externalizeMapState(false);
    // The temporary file could not be made, so the old text and the flag both still say connected:
    // file and flag stay in step with each other.
    EXPECT_EQ(mapState(), before);
    EXPECT_EQ(dirigonUp(), "true");
    EXPECT_TRUE(log.has("Can't create temp file for map status!"));
    // The row is cleared all the same.
    EXPECT_EQ(conn().row().connected, 0);
  });
}

TEST_F(ConnectionStateTest, WithoutAFileTheFlagIsStillSet) {
  struct Case {
    const char* name;
    bool folder;
    bool write;
  };
  const Case cases[] = {{"no state folder", false, true}, {"file turned off", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((statePath() + "/map.state").c_str());
    // rmdir removes empty folders only, which is why the state file is unlinked first. In both
    // cases the write must go without a file and still reach the flag.
    if (c.folder)
      ::mkdir(statePath().c_str(), 0755);
    else
      ::rmdir(statePath().c_str());
    conn().setWriteStateFile(c.write);
    for (bool connected : {true, false}) {
      conn().externalizeMapState(connected);
      EXPECT_EQ(dirigonUp(), connected ? "true" : "false");
      EXPECT_EQ(mapState(), "<missing>");
    }
  }
  conn().setWriteStateFile(true);
  ::mkdir(statePath().c_str(), 0755);
}

TEST_F(ConnectionStateTest, BlockersAreKeyedByNameAndIdOrTheTime) {
  setTimeout(15);
  // The setter takes minutes and the row holds seconds: 15 * 60 = 900.
  EXPECT_EQ(conn().row().dm_timeout, 900u);
  EXPECT_TRUE(log.has("Updating disconnected mode timeout"));
  {
    DisconnectBlocker first("fw_download", "");
    // One microsecond is enough to give the second blocker another key. With an empty id the key
    // is made from name and wall time, and equal keys would be a single entry in the set.
    clock.stepWall(1);
    DisconnectBlocker second("fw_download", "");
    DisconnectBlocker job("ping_ovl_job", "42");
    EXPECT_EQ(first.key(), "fw_download:2023-11-14-22:13:20.000123");
    EXPECT_EQ(second.key(), "fw_download:2023-11-14-22:13:20.000124");
    // A blocker holds its entry as long as the object lives. Leaving the block destroys all three,
    // and the checks after it find the set empty.
    EXPECT_EQ(conn().blockers(), (std::set<std::string>{first.key(), second.key(), "ping_ovl_job:42"}));
    EXPECT_TRUE(conn().disconnectIsBlocked());
  }
  EXPECT_TRUE(conn().blockers().empty());
  EXPECT_FALSE(conn().disconnectIsBlocked());
}

TEST_F(ConnectionStateTest, TheLastBlockerGoneEntersDisconnectedModeOnce) {
  struct Case {
    const char* name;
    int timeout;
    M2Connection::ConnectionState state;
    int entered;
  };
  const Case cases[] = {
      {"armed and connected", 15, M2Connection::CONNECTED, 1},
      {"one minute is enough", 1, M2Connection::CONNECTED, 1},
      {"mode off", 0, M2Connection::CONNECTED, 0},
      {"not connected", 15, M2Connection::CONNECTING, 0},
      {"disconnected", 15, M2Connection::DISCONNECTED, 0},
  };
  TestM2ClientFeature& feat = feature<TestM2ClientFeature>();
  // Entering calls back into the connection, from wherever it likes: the
  // connection's lock must be free by then.
  bool lockFree = false;
  // Asks from another thread, because a call from this one would prove nothing if the lock could
  // be taken twice by its owner. A value that arrives within 10 s shows that the lock was free.
  feat.onEnter = [&] {
    auto other = std::async(std::launch::async, [&] { return conn().getDisconnectedModeTimeout(); });
    lockFree = other.wait_for(10s) == std::future_status::ready;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feat.entered = 0;
    lockFree = false;
    setTimeout(c.timeout);
    // Sets the state directly, so the rule can be checked without a manager or a connection
    // thread.
    conn().setState(c.state);
    conn().blockDisconnect("diag_info:1");
    conn().blockDisconnect("diag_info:1");  // held once
    // Two keys are held now, although three calls were made. One unblock therefore frees
    // diag_info:1 completely, and fw_download:2 alone keeps the mode from being entered.
    conn().blockDisconnect("fw_download:2");
    conn().unblockDisconnect("diag_info:1");
    EXPECT_EQ(feat.entered.load(), 0);
    EXPECT_TRUE(conn().disconnectIsBlocked());
    conn().unblockDisconnect("fw_download:2");
    // Entered on this thread during the unblock that empties the set, and only with a time-out
    // above 0 and the state CONNECTED. The blockers are released in the other cases too, just
    // without entering.
    EXPECT_EQ(feat.entered.load(), c.entered);
    EXPECT_EQ(lockFree, c.entered > 0);
    EXPECT_FALSE(conn().disconnectIsBlocked());
  }
  // The state was set by hand with no connection behind it, so it is put back before the fixture
  // is torn down.
  conn().setState(M2Connection::DISCONNECTED);
}

TEST_F(ConnectionStateTest, ASelectionFillsTheSourcesByPriorityAndFamily) {
  using Sources = M2Connection::UnderlaySources;
  // The two eth0 entries share priority 2 and fill one slot per family. For priority 1 two IPv4
  // entries compete and the later one, eth9, wins. An entry without an interface is accepted with
  // an empty name. The last four are skipped one by one and do not spoil the rest.
  select(conn(), R"([
    {"ip":"10.0.0.1/24","priority":2,"iface":"eth0"},
    {"ip":"fd00::1/64","priority":2,"iface":"eth0"},
    {"ip":"10.0.1.1","priority":1,"iface":"eth1"},
    {"ip":"10.0.1.9","priority":1,"iface":"eth9"},
    {"ip":"192.0.2.7","priority":3},
    {"ip":"10.0.0.300","priority":0,"iface":"bad"},
    {"ip":"10.0.0.0/x","priority":0,"iface":"bad"},
    {"priority":0,"iface":"bad"},
    "not an object"
  ])");
  const Sources sources = conn().getSSourceAddrInfo();
  std::vector<std::string> seen;
  // Walks the map in order of priority; index 0 of a pair is the IPv4 source and index 1 the IPv6
  // one. An unused slot is shown as a dash, so the list covers gaps as well.
  for (const auto& [priority, pair] : sources)
    for (int i = 0; i < 2; ++i)
      seen.push_back(std::to_string(priority) + "/" + std::to_string(i) + " " +
                     (pair[i].address.isValid() ? pair[i].address.toString() : "-") + " " +
                     pair[i].interfaceName);
  const std::vector<std::string> expected = {"1/0 10.0.1.9 eth9", "1/1 - ",         "2/0 10.0.0.1 eth0",
                                             "2/1 fd00::1 eth0",  "3/0 192.0.2.7 ", "3/1 - "};
  EXPECT_EQ(seen, expected);
  // One log line for each bad entry: an octet out of range, a prefix that is no number, a missing
  // ip, and an element that is not an object.
  EXPECT_EQ(log.count("M2Connection::selectUnderlay skipping invalid IP from LinkManager"), 4);
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);

  // Not connected, an empty selection only empties the map.
  select(conn(), "[]");
  EXPECT_TRUE(conn().getSSourceAddrInfo().empty());
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
}

// The links the link manager names, read in a namespace of the test's own.
TEST_F(ConnectionStateTest, AViableLinkIsAManagedLinkUpWithAGlobalAddress) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("viable");
  const std::string v4 = velomar::test::uniqueIfName("g"), v6 = velomar::test::uniqueIfName("s"),
                    local = velomar::test::uniqueIfName("l"), down = velomar::test::uniqueIfName("w");
  // Both ends of a pair lie in this one namespace, which is enough for the link to have a carrier.
  // The upper-case ends serve as peers and are not named to the link manager.
  velomar::test::VethPair a(&ns, v4, &ns, velomar::test::uniqueIfName("G"));
  velomar::test::VethPair b(&ns, v6, &ns, velomar::test::uniqueIfName("S"));
  velomar::test::VethPair c(&ns, local, &ns, velomar::test::uniqueIfName("L"));
  velomar::test::VethPair d(&ns, down, &ns, velomar::test::uniqueIfName("W"));
  ns.ip({"addr", "add", "198.18.3.1/24", "dev", v4});
  // nodad skips duplicate address detection, so the address is usable at once and not still
  // tentative when the link is examined.
  ns.ip({"addr", "add", "fd00:3::1/64", "dev", v6, "nodad"});
  ns.ip({"addr", "add", "169.254.3.1/16", "dev", local});
  ns.ip({"addr", "add", "fe80::3:1/64", "dev", local, "nodad"});
  ns.ip({"addr", "add", "198.18.4.1/24", "dev", down});
  ns.ip({"link", "set", down, "down"});
  // Entered after the links are set up, so that the connection's lookup on this thread sees these
  // links and not the host's.
  LXNS::ScopedNamespace inside(ns.name(), "test");

  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool viable;
  };
  const std::vector<Case> cases = {
      {"nothing managed", {}, false},
      {"no such link", {"nosuchif0"}, false},
      {"only link-local addresses", {local}, false},
      {"down with a global address", {down}, false},
      {"a global IPv4 address after the others", {"nosuchif0", local, down, v4}, true},
      {"a global IPv6 address", {v6}, true},
  };
  TestLinkManager& links = feature<TestLinkManager>();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard<std::mutex> lock(links.mutex);
      links.names = k.names;
    }
    // The qualified name calls the base class's own method, bypassing an override in
    // TestConnection.
    EXPECT_EQ(conn().M2Connection::haveViableLink(), k.viable);
  }
  // The feature outlives this test, so names of links that are about to vanish are taken out
  // again.
  std::lock_guard<std::mutex> lock(links.mutex);
  links.names.clear();
}

const char kPassPhraseM2ConnectionState[] = "conn-state test pass phrase";

// The connection thread against the test manager.
class ConnectionStateSessionTest : public ConnectionStateTest {
 protected:
  // The base fixture first puts the shared state right, then the device gets what it needs for
  // TLS. The long message time-out keeps requests from expiring while driveUntil() advances the
  // clock.
  void SetUp() override {
    ConnectionStateTest::SetUp();
    TestPki::shared().installDevice(folder.dir.path(), kPassPhraseM2ConnectionState);
    conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
  }
  // Callbacks go first, since they refer to locals of the finished test and disconnecting could
  // still call them. The connection is stopped before the base class clears up.
  void TearDown() override {
    client.onPoll = nullptr;
    feature<TestM2ClientFeature>().onEnter = nullptr;
    conn().disconnect(2);
    ConnectionStateTest::TearDown();
  }

  void writeServers(const std::string& uri) { folder.dir.write("mapconfig.static", "map_uri=" + uri + "\n"); }
  static std::string uriOf(const std::string& host, const Listener& l) {
    return "https://" + host + ":" + std::to_string(l.port());
  }
  bool sessions(int n) {
    return client.waitFor([&] { return client.connects >= n; });
  }
  // Moves the clock a second at a time until pred holds (back-off waits).
  bool driveUntil(const std::function<bool()>& pred, int maxSeconds = 400) {
    // Each round gives the connection thread 30 ms of real time to act before one more second
    // passes on the manual clock. The condition is looked at before the first step, so no time is
    // used if it already holds.
    for (int i = 0; i < maxSeconds; ++i) {
      if (eventually(pred, 30ms)) return true;
      clock.advance(1'000'000);
    }
    return eventually(pred);
  }
};

TEST_F(ConnectionStateSessionTest, TheStateFileFollowsASessionAndItsEnd) {
  TestManager mgr;
  Listener& listener = mgr.listen({});
  writeServers(uriOf("127.0.0.1", listener));
  DeviceUtils::addCapability("disconnected_mode", false);
  // Capability, time-out, last sync and relay are all set before connect(), because the connection
  // writes the file itself when the session opens.
  setTimeout(15);
  conn().setDisconnectedModeLastSyncTime(1'699'999'000'123);
  TestWsProxy& proxy = feature<TestWsProxy>();
  {
    std::lock_guard lock(proxy.mutex);
    proxy.activeProxy = "198.51.100.7";
  }

  conn().connect();
  ASSERT_TRUE(sessions(1));
  const std::string url = uriOf("127.0.0.1", listener);
  const std::string connected = "map.connected=true\nmap.connected_at=" + std::to_string(kWallSecs) +
                                "\nmap.url=" + url +
                                "\nmap.disconnected_mode=true\nmap.disconnected_timeout=15\n"
                                "map.disconnected_last_sync=1699999000123\nmap.host=127.0.0.1\n";
  // The relay line comes last and is there only while the proxy feature names an address.
  EXPECT_EQ(mapState(), connected + "map.relay=198.51.100.7\n");
  EXPECT_EQ(dirigonUp(), "true");
  EXPECT_EQ(conn().row().connected, 1);

  // A later connected write keeps the time; without a relay there is no line.
  clock.stepWall(30'000'000);
  {
    std::lock_guard lock(proxy.mutex);
    proxy.activeProxy.clear();
  }
  conn().externalizeMapState(true);
  // Written 30 s later in wall time, but connected_at is unchanged, and so the same expected text
  // serves both checks.
  EXPECT_EQ(mapState(), connected);

  ASSERT_FALSE(conn().disconnect(1));
  // Compared directly after disconnect() returns, without a wait: the file must be up to date by
  // then.
  EXPECT_EQ(mapState(),
            "map.connected=false\nmap.disconnected_mode=true\nmap.disconnected_timeout=15\n"
            "map.disconnected_last_sync=1699999000123\n");
  EXPECT_EQ(dirigonUp(), "false");
  const map_connection_stats row = conn().row();
  EXPECT_EQ(row.connected, 0);
  EXPECT_EQ(row.connected_at, 0);
  EXPECT_EQ(row.tcp_mss, 0u);
  // The row's map_url is a fixed-size array, so its length is bounded by strnlen in case no
  // terminator is found.
  EXPECT_EQ(std::string(row.map_url, strnlen(row.map_url, sizeof row.map_url)), "");
  const map_connection_stats zero{};
  EXPECT_EQ(std::memcmp(row.local_addr, zero.local_addr, sizeof row.local_addr), 0);
  EXPECT_EQ(std::memcmp(row.remote_addr, zero.remote_addr, sizeof row.remote_addr), 0);
  // The disconnect clears what belongs to the connection. The time-out of 15 minutes is a setting
  // and stays in the row as 900 s.
  EXPECT_EQ(row.dm_timeout, 900u);

  // The next session starts a new connected time.
  clock.stepWall(60'000'000);
  conn().connect();
  ASSERT_TRUE(sessions(2));
  // The wall clock stepped 30 s during the first session and 60 s after it, so the new start lies
  // 90 s after the first.
  EXPECT_NE(mapState().find("map.connected_at=" + std::to_string(kWallSecs + 90) + "\n"), std::string::npos)
      << mapState();
}

TEST_F(ConnectionStateSessionTest, AnOfflineDisconnectWaitsForTheLastJob) {
  TestManager mgr;
  Listener& listener = mgr.listen({});
  writeServers(uriOf("127.0.0.1", listener));
  setTimeout(15);
  conn().connect();
  ASSERT_TRUE(sessions(1));

  // What the management client feature does on entering the mode.
  TestM2ClientFeature& feat = feature<TestM2ClientFeature>();
  // Calls back into the connection from within the blocker's destructor. The sync time is set
  // before disconnect(4), because the state file written by the disconnect must already show it.
  feat.onEnter = [&] {
    conn().setDisconnectedModeLastSyncTime(1'700'000'000'456);
    conn().disconnect(4);
  };
  {
    DisconnectBlocker job("diag_info", "7");
    // Returns true when a job holds the disconnect back. The connection stays up and the mode is
    // not entered yet.
    EXPECT_TRUE(conn().disconnect(4));
    EXPECT_TRUE(log.has("Attempt to disconnect due to disconnectMode blocked by job"));
    EXPECT_EQ(conn().getConnectionState(), M2Connection::CONNECTED);
    EXPECT_EQ(feat.entered.load(), 0);
  }
  // The end of the block destroyed the last blocker on this thread, and entering the mode and
  // disconnecting ran inside that, so both results can be read at once.
  EXPECT_EQ(feat.entered.load(), 1);
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
  const auto end = mgr.waitFor({.verb = "end_session"});
  ASSERT_TRUE(end.has_value());
  // One message in all: the blocked attempt must not have announced an end to the manager.
  EXPECT_EQ(mgr.count({.verb = "end_session"}), 1u);
  EXPECT_EQ(end->json.value("offline", 0), 15) << end->raw;
  EXPECT_EQ(mapState(),
            "map.connected=false\nmap.disconnected_mode=true\nmap.disconnected_timeout=15\n"
            "map.disconnected_last_sync=1700000000456\n");
}

TEST_F(ConnectionStateSessionTest, ASelectionKeepsTheSocketOnlyWhenItsAddressIsSelected) {
  TestManager mgr;
  Listener& listener = mgr.listen({});
  writeServers(uriOf("127.0.0.1", listener));
  conn().connect();
  ASSERT_TRUE(sessions(1));

  struct Case {
    const char* name;
    const char* json;
    bool kept;
    const char* interfaceName;  // of the kept socket
  };
  // The socket is kept if its local address is among the selected ones, whatever the priority, and
  // an interface that comes with it can be bound. Order matters: the second case leaves the socket
  // bound to lo, and the third then fails to bind and starts the first rebuild.
  const Case cases[] = {
      {"selected at a worse priority",
       R"([{"ip":"10.9.9.9","priority":1},{"ip":"127.0.0.1/8","priority":9}])", true, ""},
      {"selected with its interface: re-bound", R"([{"ip":"127.0.0.1","priority":3,"iface":"lo"}])", true,
       "lo"},
      {"an interface that cannot be bound", R"([{"ip":"127.0.0.1","priority":1,"iface":"nosuchif0"}])", false,
       ""},
      {"not selected", R"([{"ip":"10.9.9.9","priority":1,"iface":"lo"}])", false, ""},
      {"only the other family", R"([{"ip":"::1","priority":1,"iface":"lo"}])", false, ""},
      {"nothing selected", "[]", false, ""},
  };
  int sessionsSoFar = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Socket and session are noted before the selection. Kept means that both are the same
    // afterwards, so a quick reconnect cannot pass for a kept connection.
    const int socket = conn().socket();
    const std::string session = conn().getSessionId();
    log.clear();
    select(conn(), c.json);
    if (c.kept) {
      EXPECT_EQ(conn().getConnectionState(), M2Connection::CONNECTED);
      EXPECT_EQ(conn().socket(), socket);
      EXPECT_EQ(conn().getSessionId(), session);
      IPAddress address;
      std::string name;
      conn().getLocalAddress(address, name, false);
      EXPECT_EQ(address.toString(), "127.0.0.1");
      EXPECT_EQ(name, c.interfaceName);
      EXPECT_EQ(conn().boundInterface(), c.interfaceName);
    } else {
      // The clock is not advanced, so the connection must be rebuilt without waiting for a
      // back-off. The accepted count shows that this took one connection and no more.
      ASSERT_TRUE(sessions(++sessionsSoFar));
      EXPECT_NE(conn().getSessionId(), session);
      EXPECT_EQ(listener.accepted(), sessionsSoFar);
    }
    EXPECT_EQ(log.has("failed to re-bind socket"),
              std::string(c.name) == "an interface that cannot be bound");
  }

  conn().disconnect(1);
  select(conn(), R"([{"ip":"10.9.9.9","priority":1}])");
  select(conn(), "[]");
  EXPECT_TRUE(conn().getSSourceAddrInfo().empty());
  EXPECT_EQ(conn().getConnectionState(), M2Connection::DISCONNECTED);
  // With the connection down, a selection is stored or emptied but must not start a connect, so
  // the listener has accepted nobody new.
  EXPECT_EQ(listener.accepted(), sessionsSoFar);
}

// The agent in a namespace with two underlay links: one leads to the
// manager's namespace, the other nowhere.
TEST_F(ConnectionStateSessionTest, ConnectsLeaveByTheSelectedInterfaces) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns agentNs("agent"), managerNs("mgr");
  const std::string live = velomar::test::uniqueIfName("a"), dead = velomar::test::uniqueIfName("d"),
                    managerIf = velomar::test::uniqueIfName("m");
  velomar::test::VethPair toManager(&agentNs, live, &managerNs, managerIf);
  // The far end stays in the agent's namespace without an address, so a connect that leaves by
  // this link gets no answer.
  velomar::test::VethPair nowhere(&agentNs, dead, &agentNs, velomar::test::uniqueIfName("e"));
  agentNs.ip({"addr", "add", "198.18.1.1/24", "dev", live});
  agentNs.ip({"addr", "add", "198.18.2.1/24", "dev", dead});
  managerNs.ip({"addr", "add", "198.18.1.2/24", "dev", managerIf});

  TestManager mgr;
  ListenerOptions inManagerNs;
  // The listener's socket is opened in the manager's namespace, where the agent can reach it over
  // the live pair alone.
  inManagerNs.netns = managerNs.name();
  inManagerNs.address = "198.18.1.2";
  Listener& listener = mgr.listen(inManagerNs);
  writeServers(uriOf("198.18.1.2", listener));
  // Entered after the listener is up and before connect(), so that the agent's side works with the
  // agent's links.
  LXNS::ScopedNamespace inAgent(agentNs.name(), "test");

  // The dead link first: the connect moves on to the live one.
  const std::string both = R"([{"ip":"198.18.2.1/24","priority":1,"iface":")" + dead +
                           R"("},{"ip":"198.18.1.1/24","priority":2,"iface":")" + live + R"("}])";
  select(conn(), both);
  conn().connect();
  ASSERT_TRUE(sessions(1));
  EXPECT_EQ(conn().boundInterface(), live);
  IPAddress address;
  std::string name;
  conn().getLocalAddress(address, name, false);
  EXPECT_EQ(address.toString(), "198.18.1.1");
  EXPECT_EQ(name, live);
  // One try for the dead link at priority 1 and one for the live link at priority 2, which shows
  // both the order and that a failed source does not end the connect.
  EXPECT_EQ(log.count("M2 connect: trying"), 2);

  // Only the dead link selected: the connection starts over and cannot
  // reach the manager.
  const int triesBefore = log.count("M2 connect: trying");
  select(conn(), R"([{"ip":"198.18.2.1/24","priority":1,"iface":")" + dead + R"("}])");
  // The count is compared with its value before the selection, so a try from the first connect
  // cannot satisfy the wait.
  ASSERT_TRUE(eventually([&] { return log.count("M2 connect: trying") > triesBefore; }));
  // Allows 30 s of real time for the attempt to run out on the dead link. The accepted count of 1
  // then confirms that nothing slipped through over the live one.
  ASSERT_TRUE(eventually([&] { return conn().getConnectionState() == M2Connection::FAILED; }, 30s));
  EXPECT_EQ(listener.accepted(), 1);

  // Both again: the next cycle gets through over the live link.
  select(conn(), both);
  // The failed attempt left a back-off on the manual clock, so the clock is driven until the next
  // cycle starts with both sources.
  ASSERT_TRUE(driveUntil([&] { return client.connectCount() >= 2; }));
  EXPECT_EQ(conn().boundInterface(), live);
  EXPECT_EQ(listener.accepted(), 2);
}

}  // namespace
