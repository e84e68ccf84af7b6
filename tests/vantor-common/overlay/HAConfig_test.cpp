// The HA pair's settings: the JSON constructor's order (own role before the
// active role, the port groups and "in_charge"), the written forms, and
// "ha.conf" read under its lock file, here in the test's own lock folder.
#include "vantor-common/overlay/HAConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Subprocess.h"
#include "vantor-common/overlay/OverlayFixture.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {

using overlay_test::ip;
using overlay_test::OverlayTest;
using overlay_test::parseObject;

// This device is QTF@61937#A1B2C3 (the fixture's device folder).
const char* kOwn = "QTF@61937#A1B2C3";

// The flags go straight to toJson: withKey adds the "pubkey" member, and shortKey shortens it when
// it is there. With both left false the text has no public key, yet "hb_key" still appears in
// clear when one is set.
std::string jsonHAConfig(const HAConfig& c, bool withKey = false, bool shortKey = false) {
  std::ostringstream out;
  c.toJson(out, withKey, shortKey);
  return out.str();
}

// The parse result is dereferenced at once, so the text has to be a JSON object. Members of a
// wrong type inside it are fine.
HAConfig fromText(const std::string& text) {
  return HAConfig(*parseObject(text));
}

using HAConfigTest = OverlayTest;

// Each row is parsed, asked for its roles and written back. The whole text is compared, so the
// order and absence of members count as much as their values: "hb_rate" 0 and "hb_timeout" -3 in
// the routed row must not be written at all.
TEST_F(HAConfigTest, JsonConstructor) {
  // The rows that expect `complete` have an HA id and both member UIDs. Neither the peer IDs nor
  // an active UID are needed, as the secondary's row shows.
  struct Case {
    const char* what;
    std::string file;
    bool complete;
    char own;  // 'P', 'S' or '-'
    std::string written;
  } cases[] = {
      {"every default", "{}", false, '-',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"","secondary_qtfuid":"","primary_peer_id":-1,)"
       R"("secondary_peer_id":-1,"in_charge":false,"ip_data":[],"hb_mode":"l2"})"},
      {"this device is the primary: in charge without the member",
       R"({"ha_id":"pair-1","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"QTF@61937#B2","active_qtfuid":"QTF@61937#B2",)"
       R"("primary_peer_id":12,"secondary_peer_id":13,"hb_rate":5,"hb_timeout":15,"hb_key":"s3cret",)"
       R"("ip_data":[{"ip":"10.1.0.5/24","primary_pg_id":2,"secondary_pg_id":3},{"ip":"2001:db8::5"}]})",
       true, 'P',
       R"({"ha_id":"pair-1","active_qtfuid":"QTF@61937#B2","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"QTF@61937#B2",)"
       R"("primary_peer_id":12,"secondary_peer_id":13,"in_charge":true,"ip_data":[{"ip":"10.1.0.5/24","primary_pg_id":2},)"
       R"({"ip":"2001:db8::5/128","primary_pg_id":-1}],"hb_mode":"l2","hb_rate":5,"hb_timeout":15,"hb_key":"s3cret"})"},
      {"the same file seen by the secondary",
       R"({"ha_id":"pair-1","primary_qtfuid":"QTF@61937#B2","secondary_qtfuid":"QTF@61937#A1B2C3",)"
       R"("ip_data":[{"ip":"10.1.0.5/24","primary_pg_id":2,"secondary_pg_id":3}]})",
       true, 'S',
       R"({"ha_id":"pair-1","active_qtfuid":"","primary_qtfuid":"QTF@61937#B2","secondary_qtfuid":"QTF@61937#A1B2C3",)"
       R"("primary_peer_id":-1,"secondary_peer_id":-1,"in_charge":false,"ip_data":[{"ip":"10.1.0.5/24","secondary_pg_id":3}],)"
       R"("hb_mode":"l2"})"},
      {"not a member: secondary port groups; an active UID of no member",
       R"({"ha_id":"p","primary_qtfuid":"X1","secondary_qtfuid":"X2","active_qtfuid":"X3",)"
       R"("ip_data":[{"ip":"not an address","secondary_pg_id":4},"not an object"]})",
       true, '-',
       R"({"ha_id":"p","active_qtfuid":"","primary_qtfuid":"X1","secondary_qtfuid":"X2","primary_peer_id":-1,)"
       R"("secondary_peer_id":-1,"in_charge":false,"ip_data":[{"ip":"invalid","secondary_pg_id":4},)"
       R"({"ip":"invalid","secondary_pg_id":-1}],"hb_mode":"l2"})"},
      {"both members this device: the secondary wins, also as active",
       R"({"ha_id":"p","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"QTF@61937#A1B2C3",)"
       R"("active_qtfuid":"QTF@61937#A1B2C3","ip_data":[{"ip":"10.1.0.5","primary_pg_id":2,"secondary_pg_id":3}]})",
       true, 'S',
       R"({"ha_id":"p","active_qtfuid":"QTF@61937#A1B2C3","primary_qtfuid":"QTF@61937#A1B2C3",)"
       R"("secondary_qtfuid":"QTF@61937#A1B2C3","primary_peer_id":-1,"secondary_peer_id":-1,"in_charge":false,)"
       R"("ip_data":[{"ip":"10.1.0.5/32","secondary_pg_id":3}],"hb_mode":"l2"})"},
      {"\"in_charge\" of another type is false, also for the primary",
       R"({"primary_qtfuid":"QTF@61937#A1B2C3","in_charge":"yes"})", false, 'P',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"",)"
       R"("primary_peer_id":-1,"secondary_peer_id":-1,"in_charge":false,"ip_data":[],"hb_mode":"l2"})"},
      {"\"in_charge\" true on a non-member; mistyped members keep defaults",
       R"({"ha_id":7,"primary_peer_id":"12","secondary_peer_id":9007199254740993,"in_charge":true,"hb_rate":"5","ip_data":{}})",
       false, '-',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"","secondary_qtfuid":"","primary_peer_id":-1,)"
       R"("secondary_peer_id":9007199254740993,"in_charge":true,"ip_data":[],"hb_mode":"l2"})"},
      {"\"UDP\" is not \"udp\": port and addresses ignored",
       R"({"hb_mode":"UDP","hb_port":7000,"hb_ip_primary":"10.0.0.1","hb_ip_use_published":true})", false,
       '-',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"","secondary_qtfuid":"","primary_peer_id":-1,)"
       R"("secondary_peer_id":-1,"in_charge":false,"ip_data":[],"hb_mode":"l2"})"},
      {"routed heartbeat",
       R"({"hb_mode":"udp","hb_port":7000,"hb_ip_primary":"10.0.0.1","hb_ip_secondary":"fe80::2","hb_ip_use_published":true,)"
       R"("hb_rate":0,"hb_timeout":-3})",
       false, '-',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"","secondary_qtfuid":"","primary_peer_id":-1,)"
       R"("secondary_peer_id":-1,"in_charge":false,"ip_data":[],"hb_mode":"udp","hb_port":7000,)"
       R"("hb_ip_use_published":true,"hb_ip_primary":"10.0.0.1","hb_ip_secondary":"fe80::2"})"},
      {"routed heartbeat without its settings", R"({"hb_mode":"udp","hb_ip_primary":"no address"})", false,
       '-',
       R"({"ha_id":"","active_qtfuid":"","primary_qtfuid":"","secondary_qtfuid":"","primary_peer_id":-1,)"
       R"("secondary_peer_id":-1,"in_charge":false,"ip_data":[],"hb_mode":"udp","hb_port":-1,)"
       R"("hb_ip_use_published":false,"hb_ip_primary":"invalid","hb_ip_secondary":"invalid"})"},
  };
  // Both role checks run for each row, so '-' demands that neither role is set, and 'S' also
  // demands that isPrimary() is false when both UIDs name this device.
  for (const Case& c : cases) {
    const HAConfig ha = fromText(c.file);
    EXPECT_EQ(ha.isComplete(), c.complete) << c.what;
    EXPECT_EQ(ha.isPrimary(), c.own == 'P') << c.what;
    EXPECT_EQ(ha.isSecondary(), c.own == 'S') << c.what;
    // Only the port group of the own side is written. With groups 2 and 3 in the file the primary
    // writes "primary_pg_id":2 and the secondary "secondary_pg_id":3; an address without a group
    // gets -1.
    EXPECT_EQ(jsonHAConfig(ha), c.written) << c.what;
  }
}

// Drives the setters directly instead of the JSON constructor. HA_ROLE_NONE has no slot of its
// own: setting it changes nothing, and reading it gives an empty UID or an invalid address.
TEST_F(HAConfigTest, RolesAndHeartbeatAddresses) {
  HAConfig ha("pair");
  // Even this device's own UID gives no role when it is stored under HA_ROLE_NONE.
  ha.setVantorUID(HA_ROLE_NONE, kOwn);
  EXPECT_FALSE(ha.isPrimary() || ha.isSecondary());
  EXPECT_EQ(ha.getVantorUID(HA_ROLE_NONE), "");
  ha.setVantorUID(HA_ROLE_SECONDARY, kOwn);
  EXPECT_TRUE(ha.isSecondary());
  EXPECT_EQ(ha.getVantorUID(HA_ROLE_SECONDARY), kOwn);
  ha.setVantorUID(HA_ROLE_PRIMARY, "QTF@61937#OTHER");
  EXPECT_TRUE(ha.isSecondary()) << "another UID leaves the own role";
  EXPECT_TRUE(ha.isComplete());

  ha.setHeartbeatIP(HA_ROLE_PRIMARY, "192.0.2.7");
  ha.setHeartbeatIP(HA_ROLE_NONE, "192.0.2.8");
  EXPECT_EQ(ha.getHeartbeatIP(HA_ROLE_PRIMARY), ip("192.0.2.7"));
  EXPECT_FALSE(ha.getHeartbeatIP(HA_ROLE_SECONDARY).isValid());
  EXPECT_FALSE(ha.getHeartbeatIP(HA_ROLE_NONE).isValid());
  ha.setHeartbeatIP(HA_ROLE_PRIMARY, "nonsense");
  EXPECT_FALSE(ha.getHeartbeatIP(HA_ROLE_PRIMARY).isValid());
  // The peer IDs are checked through the written form: 5 has no role to go to, so the primary
  // stays at its default -1, while 6 reaches the secondary.
  ha.setPeerID(HA_ROLE_NONE, 5);
  ha.setPeerID(HA_ROLE_SECONDARY, 6);
  EXPECT_NE(jsonHAConfig(ha).find(R"("primary_peer_id":-1,"secondary_peer_id":6)"), std::string::npos)
      << jsonHAConfig(ha);
}

TEST_F(HAConfigTest, EveryTextIsEscaped) {
  // Holds a quote, a backslash, a newline, a tab, a control character and a slash. The slash also
  // ends the \x01 escape, which would swallow a following hex digit.
  const std::string odd = "a\"b\\c\nd\te\x01/";
  JsonHash file;
  file.add("ha_id", odd);
  // A different ending for each member makes two swapped fields show up as a mismatch.
  file.add("primary_qtfuid", odd + "1");
  file.add("secondary_qtfuid", odd + "2");
  // Has to equal one of the two member UIDs, here the secondary's, because an active UID of no
  // member is written as an empty string.
  file.add("active_qtfuid", odd + "2");
  file.add("hb_key", odd + "k");
  file.add("pubkey", odd + "p");
  const HAConfig ha(file);
  // The written text is parsed again and must give back the same strings. Without withKey only
  // "pubkey" is missing.
  for (bool withKey : {false, true}) {
    const std::string text = jsonHAConfig(ha, withKey, false);
    JsonHash back;
    ASSERT_TRUE(JsonUtil::parse(text, back)) << text;
    EXPECT_EQ(back.getStringValue("ha_id"), odd);
    EXPECT_EQ(back.getStringValue("primary_qtfuid"), odd + "1");
    EXPECT_EQ(back.getStringValue("secondary_qtfuid"), odd + "2");
    EXPECT_EQ(back.getStringValue("active_qtfuid"), odd + "2");
    EXPECT_EQ(back.getStringValue("hb_key"), odd + "k");
    EXPECT_EQ(back.contains("pubkey"), withKey);
    if (withKey) {
      EXPECT_EQ(back.getStringValue("pubkey"), odd + "p");
    }
  }
  // The display form goes through its own shortening and masking, so it gets its own check that it
  // is still valid JSON.
  JsonHash shown;
  ASSERT_TRUE(JsonUtil::parse(ha.toString(), shown)) << ha.toString();
  EXPECT_EQ(shown.getStringValue("ha_id"), odd);
}

TEST_F(HAConfigTest, DisplayFormShortensTheKeyAndMasksTheSecret) {
  // 64 characters is the longest public key shown whole, so this one sits exactly on the limit and
  // gets no "[..]".
  const std::string key64(64, 'K');
  HAConfig ha(fromText(R"({"ha_id":"pair","hb_key":"hunter2-shared"})"));
  ha.setPubKey(key64);
  EXPECT_NE(ha.toString().find("\"pubkey\":\"" + key64 + "\"}"), std::string::npos)
      << "64 characters stay whole";

  // Now 69 characters long. The first 64 are shown, followed by "[..]"; the quote is the 65th and
  // falls behind the cut.
  ha.setPubKey(key64 + "\"tail");
  const std::string shown = ha.toString();
  EXPECT_NE(shown.find("\"pubkey\":\"" + key64 + "[..]\"}"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  // The mask must leave the JSON readable and the member non-empty, so that a reader can tell a
  // set key from none.
  JsonHash back;
  ASSERT_TRUE(JsonUtil::parse(shown, back)) << shown;
  EXPECT_FALSE(back.getStringValue("hb_key").empty()) << "a key is set, masked";

  // shortKey shortens the public key only. The heartbeat key comes out of toJson in full, unlike
  // in toString().
  EXPECT_NE(jsonHAConfig(ha, true, true).find(key64 + "[..]"), std::string::npos);
  EXPECT_NE(jsonHAConfig(ha, true, true).find(R"("hb_key":"hunter2-shared")"), std::string::npos)
      << "toJson keeps the key";
  // Written whole, the key contains the quote again, and here it must be escaped.
  EXPECT_NE(jsonHAConfig(ha, true, false).find("\"pubkey\":\"" + key64 + "\\\"tail\"}"), std::string::npos);
  EXPECT_EQ(jsonHAConfig(ha, false, true).find("pubkey"), std::string::npos);
}

TEST_F(HAConfigTest, CopyHeartbeatSettingsCopiesOnlyThem) {
  // Each member outside the heartbeat settings differs from the source's, so one copied by mistake
  // would show. "in_charge" is not given, and being the primary makes it true.
  HAConfig target(fromText(
      R"({"ha_id":"mine","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"B","active_qtfuid":"B",)"
      R"("primary_peer_id":1,"secondary_peer_id":2,"pubkey":"KEY","hb_key":"old","hb_rate":1,)"
      R"("ip_data":[{"ip":"10.1.0.5","primary_pg_id":2}]})"));
  // An empty address list and "in_charge" false are here on purpose: the target must keep its one
  // address and stay in charge.
  const HAConfig source(fromText(
      R"({"ha_id":"theirs","primary_qtfuid":"C","secondary_qtfuid":"D","in_charge":false,"pubkey":"OTHER",)"
      R"("hb_mode":"udp","hb_port":7000,"hb_ip_primary":"10.0.0.1","hb_ip_secondary":"10.0.0.2",)"
      R"("hb_ip_use_published":true,"hb_key":"new","hb_rate":3,"hb_timeout":9,"ip_data":[]})"));
  target.copyHeartbeatSettings(source);
  // The rate goes from 1 to 3, the key from "old" to "new" and the mode from layer 2 to "udp". The
  // IDs, roles, port group and public key stay the target's.
  EXPECT_EQ(
      jsonHAConfig(target, true, false),
      R"({"ha_id":"mine","active_qtfuid":"B","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"B",)"
      R"("primary_peer_id":1,"secondary_peer_id":2,"in_charge":true,"ip_data":[{"ip":"10.1.0.5/32","primary_pg_id":2}],)"
      R"("hb_mode":"udp","hb_rate":3,"hb_timeout":9,"hb_key":"new","hb_port":7000,"hb_ip_use_published":true,)"
      R"("hb_ip_primary":"10.0.0.1","hb_ip_secondary":"10.0.0.2","pubkey":"KEY"})");
  EXPECT_TRUE(target.isPrimary());
  EXPECT_TRUE(target.useRoutedHeartbeat());
  EXPECT_EQ(target.getHeartbeatIP(HA_ROLE_SECONDARY), ip("10.0.0.2"));

  // Back to layer 2 without a key: the heartbeat members go again.
  target.copyHeartbeatSettings(HAConfig("empty"));
  // Copying replaces and does not merge: settings that the source leaves unset also clear the
  // target's rate, timeout and key. The HA id stays "mine" and does not become "empty".
  EXPECT_EQ(jsonHAConfig(target),
            R"({"ha_id":"mine","active_qtfuid":"B","primary_qtfuid":"QTF@61937#A1B2C3",)"
            R"("secondary_qtfuid":"B","primary_peer_id":1,"secondary_peer_id":2,"in_charge":true,)"
            R"("ip_data":[{"ip":"10.1.0.5/32","primary_pg_id":2}],"hb_mode":"l2"})");
}

// Adds the path of the lock file that guards "ha.conf", so that a test can take the lock, block it
// or watch who waits for it.
class HAConfigFileTest : public OverlayTest {
 protected:
  // Asks FileUtils for the name instead of spelling it out, so the path follows the lock folder in
  // use.
  std::string lockPath() const {
    std::string p;
    FileUtils::makeLockFilename(p, "ha.conf");
    return p;
  }
};

// Goes through the results of loading in turn: no file, a file with its key beside it, a key
// inside the file, and content that is not a JSON object.
TEST_F(HAConfigFileTest, LoadsTheFileAndThePublicKeyBesideIt) {
  EXPECT_EQ(HAConfig::loadHAConfig(), nullptr) << "no file";
  // A missing file gives null before the loading message is logged.
  EXPECT_FALSE(logged("HAConfig::loadHAConfig loading file"));

  const std::string conf =
      write("ha.conf", R"({"ha_id":"pair","primary_qtfuid":"QTF@61937#A1B2C3","secondary_qtfuid":"B"})");
  // The newline at the end of this file must be gone from getPubKey(), while the ones inside the
  // key stay.
  write("ha.pubkey", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n");
  std::unique_ptr<HAConfig> ha = HAConfig::loadHAConfig();
  ASSERT_NE(ha, nullptr);
  EXPECT_TRUE(ha->isComplete());
  EXPECT_TRUE(ha->isPrimary());
  EXPECT_EQ(ha->getPubKey(), "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----");
  EXPECT_TRUE(logged("HAConfig::loadHAConfig loading file", {"file=" + conf}));
  EXPECT_TRUE(FileUtils::pathExists(lockPath()));
  const int fd = fileutils_acquirelock(lockPath().c_str(), 0);
  EXPECT_GE(fd, 0) << "the lock is released";
  // Given back before the loads below, which use the same lock file.
  fileutils_releaselock(fd, lockPath().c_str());

  // "ha.pubkey" still lies beside the file, so both sources of a key are present here.
  write("ha.conf", R"({"ha_id":"pair","pubkey":"INLINE"})");
  ha = HAConfig::loadHAConfig();
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(ha->getPubKey(), "INLINE") << "a key in the file wins";

  // A cut-off object, an array, an empty file and a bare string. Valid JSON is refused too when it
  // is not an object, with the same null as for a missing file.
  for (const char* bad : {"{\"ha_id\":", "[1,2]", "", "\"text\""}) {
    write("ha.conf", bad);
    EXPECT_EQ(HAConfig::loadHAConfig(), nullptr) << bad;
  }
}

TEST_F(HAConfigFileTest, LockThatCannotBeTakenIsAnError) {
  // The content is valid, so a null result below comes from the lock and not from parsing.
  write("ha.conf", R"({"ha_id":"pair"})");
  // A folder where the lock file belongs cannot be opened as one.
  ::unlink(lockPath().c_str());
  // mkdir fails on an existing path, which is why a lock file left there is unlinked first.
  ASSERT_EQ(::mkdir(lockPath().c_str(), 0700), 0);
  std::unique_ptr<HAConfig> ha = HAConfig::loadHAConfig();
  ::rmdir(lockPath().c_str());
  EXPECT_EQ(ha, nullptr);
  bool found = false;
  for (const CapturedLine& l : capture.lines) {
    // rfind with position 0 matches only at the start of the line. The message names another
    // class, and it is matched as it is logged.
    if (l.content.rfind("HipConfigPlugin::loadCfg(): error obtaining lock", 0) != 0) continue;
    found = true;
    EXPECT_EQ(l.level, QVL_LOGLEVEL_ERROR);
    EXPECT_NE(l.content.find("lockfile=" + lockPath()), std::string::npos) << l.content;
  }
  EXPECT_TRUE(found);
}

// True once /proc/locks shows a process waiting for the lock on `inode`.
bool someoneWaits(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // /proc/locks prints a file as major:minor:inode and then a space. The colon and the space keep
  // inode 123 from matching 5123 or 1234. A waiting lock is marked with "->".
  const std::string tag = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos) return true;
  }
  return false;
}

// The order is the point of this test: the child takes the lock, the reader thread is seen waiting
// for it, and only then may the child rewrite the file and exit. The reader must therefore return
// "after"; "before" would mean it read without the lock.
TEST_F(HAConfigFileTest, ReaderWaitsForAnotherProcessHoldingTheLock) {
  const std::string conf = write("ha.conf", R"({"ha_id":"before"})");
  const std::string lock = lockPath();
  // `held` carries the child's report that it has the lock, `go` the parent's permission to
  // finish.
  int held[2];
  int go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  // A fork copies unwritten stdio buffers, so they are emptied first.
  std::fflush(nullptr);
  const pid_t child = velomar::test::forkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock, and changes the file before letting go of it.
    const int fd = fileutils_acquirelock(lock.c_str(), 1);
    // A failure is reported as 'E' because the parent holds the write end of `held` open too:
    // without a byte its read would block and not see an end of file.
    char c = fd >= 0 ? 'L' : 'E';
    if (::write(held[1], &c, 1) != 1 || fd < 0 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    // The temporary stream is flushed and closed at the end of this statement, which matters
    // because _exit runs no destructors. The lock goes only when the process ends, after the new
    // content is in place.
    std::ofstream(conf, std::ios::trunc) << R"({"ha_id":"after"})";
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  // `done` is atomic since two threads use it. `loaded` is a plain pointer and may be read only
  // after the join.
  std::atomic<bool> done{false};
  std::unique_ptr<HAConfig> loaded;
  std::thread reader([&] {
    loaded = HAConfig::loadHAConfig();
    done = true;
  });
  struct stat st {};
  EXPECT_EQ(::stat(lock.c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = false;
  // Ends when a waiter shows up, when the reader finishes too early, or after 30 s, so a lock that
  // is not respected fails the checks below instead of hanging.
  while (!(waiting = someoneWaits(st.st_ino)) && !done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done) << "read while another process held the lock";

  c = 'G';
  // The child waits for one byte and does not look at its value.
  EXPECT_EQ(::write(go[1], &c, 1), 1);
  reader.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 means that the child got the lock, was told to go on and reached the end of its
  // branch.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getHaId(), "after");
}

}  // namespace
