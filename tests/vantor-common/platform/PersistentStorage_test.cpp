/*
 * Checks moving configuration entries into a storage folder chosen by platform and leaving links
 * in their place. A test sets up an OpenWrt root in private mounts, sets the platform with
 * ProductProbe, fills the configuration folder and then calls setupPersistentStorage. The platform
 * has to be set before that call, since it decides the folder. The outcome is read from the links,
 * the files on both sides and the message, and snapshot() shows that a refused or repeated run
 * changes nothing.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/platform/FakeRoot.h"
#include "vantor-common/platform/PlatformUtils.h"

namespace {

namespace fs = std::filesystem;
using platform_test::FakeRoot;
using platform_test::ProductProbe;
using velomar::test::runInPrivateMounts;

const char* const kConfigPersistentStorage = "/opt/qvl/etc/";

// Every path below the folders with what it holds: a link's target, a
// file's bytes, or "<dir>".
std::map<std::string, std::string> snapshot(std::initializer_list<const char*> roots) {
  std::map<std::string, std::string> out;
  for (const char* root : roots) {
    // A missing root adds nothing to the map; the iterator below would throw on it.
    if (!fs::exists(fs::symlink_status(root))) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // symlink_status does not follow links, so a link to a folder is recorded as a link. With
      // plain status it would pass for a folder and a changed target would go unseen.
      const auto st = fs::symlink_status(e.path());
      if (fs::is_symlink(st))
        out[e.path()] = "-> " + fs::read_symlink(e.path()).string();
      else if (fs::is_directory(st))
        out[e.path()] = "<dir>";
      else
        out[e.path()] = FakeRoot::read(e.path());
    }
  }
  return out;
}

struct Refusal {
  const char* platform;
  const char* present;  // a folder made beforehand, or null
  const char* message;
};

TEST(PersistentStorage, Refusals) {
  VELOMAR_REQUIRE_ROOT();
  // The three ways to be refused: 820v-101 has no storage path, 820s-401 needs /persist to exist
  // already, and 730-401 would make /var/data/qvl but lacks the base /var/data.
  const Refusal cases[] = {
      {"820v-101", nullptr, "no persistent storage path defined"},
      {"820s-401", nullptr, "persistent dir (/persist) missing"},
      {"730-401", nullptr, "missing base dir (/var/data) for persistent dir (/var/data/qvl)"},
  };
  runInPrivateMounts([&] {
    FakeRoot root("OpenWrt");
    FakeRoot::write(std::string(kConfigPersistentStorage) + "device_id", "abc\n");
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.platform);
      ProductProbe::set("vantor", c.platform);
      // The rows share one tree, so this also makes sure that a refused row hands the next one the
      // same starting state.
      const auto before = snapshot({"/opt", "/var", "/zqksecure"});
      std::string message;
      EXPECT_FALSE(PlatformUtils::setupPersistentStorage(message));
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(snapshot({"/opt", "/var", "/zqksecure"}), before);
      EXPECT_FALSE(fs::exists("/persist"));
    }
  });
}

TEST(PersistentStorage, MovesAndLinksOnceForEachPlatform) {
  VELOMAR_REQUIRE_ROOT();
  const std::pair<const char*, const char*> platforms[] = {
      {"720-401", "/zqksecure/qvl"}, {"730-401", "/var/data/qvl"}, {"820s-401", "/persist"}};
  for (const auto& [code, folder] : platforms) {
    SCOPED_TRACE(code);
    // Structured bindings cannot be captured by plain reference in C++17, hence the named
    // captures; folder becomes a std::string so that names can be appended with +.
    runInPrivateMounts([&, code = code, folder = std::string(folder)] {
      FakeRoot root("OpenWrt");
      ProductProbe::set("vantor", code);
      const std::string parent = fs::path(folder).parent_path();
      // "/persist" cannot be made; the others are made below their base.
      fs::create_directories(parent == "/" ? folder : parent);
      const std::string cfg = kConfigPersistentStorage;
      FakeRoot::write(cfg + "device_id", "id-1\n");
      FakeRoot::write(cfg + "vantor.conf", "a=b\n");
      FakeRoot::write(cfg + "ca-certs/root.pem", "PEM\n");
      FakeRoot::write(cfg + "ca-certs/extra/sub.pem", "SUB\n");
      fs::create_symlink("root.pem", cfg + "ca-certs/current.pem");
      FakeRoot::write(cfg + "system/hostname", "gw\n");
      FakeRoot::write(cfg + "ports", "old ports\n");
      // ports lies in both places with different text. The stored file wins, and the one in the
      // configuration folder gives way to a link.
      FakeRoot::write(folder + "/ports", "persistent ports\n");
      FakeRoot::write(folder + "/platform.json", "{}\n");
      FakeRoot::write("/elsewhere/device.pem", "CERT\n");
      fs::create_symlink("/elsewhere/device.pem", cfg + "device.pem");
      FakeRoot::write(cfg + "unrelated", "stays\n");

      std::string message;
      ASSERT_TRUE(PlatformUtils::setupPersistentStorage(message));
      EXPECT_EQ(message, "set up persistent path " + folder);

      for (const char* name : {"device_id", "vantor.conf", "ca-certs", "system", "ports"}) {
        EXPECT_EQ(fs::read_symlink(cfg + name), folder + "/" + name) << name;
      }
      EXPECT_EQ(FakeRoot::read(cfg + "device_id"), "id-1\n");
      EXPECT_EQ(FakeRoot::read(cfg + "ca-certs/root.pem"), "PEM\n");
      EXPECT_EQ(FakeRoot::read(cfg + "ca-certs/extra/sub.pem"), "SUB\n");
      // The link inside the folder is moved as a link with its relative target, so it still leads
      // to the root.pem beside it.
      EXPECT_EQ(fs::read_symlink(folder + "/ca-certs/current.pem"), "root.pem");
      EXPECT_EQ(FakeRoot::read(cfg + "system/hostname"), "gw\n");
      EXPECT_EQ(FakeRoot::read(cfg + "ports"), "persistent ports\n");
      // Only in the storage: no link. Already a link: left alone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(cfg + "platform.json")));
      EXPECT_EQ(fs::read_symlink(cfg + "device.pem"), "/elsewhere/device.pem");
      EXPECT_FALSE(fs::exists(folder + "/device.pem"));
      EXPECT_FALSE(fs::is_symlink(cfg + "unrelated"));

      // A second run meets links where the first met files. It must report success with the same
      // message and leave both trees as they are.
      const auto first = snapshot({"/opt/qvl", folder.c_str()});
      message.clear();
      EXPECT_TRUE(PlatformUtils::setupPersistentStorage(message));
      EXPECT_EQ(message, "set up persistent path " + folder);
      EXPECT_EQ(snapshot({"/opt/qvl", folder.c_str()}), first);
    });
  }
}

TEST(PersistentStorage, MakesTheFolderBelowItsBase) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "720-401");
    fs::create_directories("/zqksecure");
    FakeRoot::write(std::string(kConfigPersistentStorage) + "device_id", "id\n");
    std::string message;
    ASSERT_TRUE(PlatformUtils::setupPersistentStorage(message));
    EXPECT_EQ(message, "set up persistent path /zqksecure/qvl");
    struct stat st;
    ASSERT_EQ(::stat("/zqksecure/qvl", &st), 0);
    // The mask 07777 takes in the permission and the set-id and sticky bits, so the folder must
    // have exactly 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(fs::read_symlink(std::string(kConfigPersistentStorage) + "device_id"),
              "/zqksecure/qvl/device_id");
  });
}

TEST(PersistentStorage, FolderPresentInBothPlacesStaysUnlinked) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "720-401");
    fs::create_directories("/zqksecure/qvl");
    FakeRoot::write(std::string(kConfigPersistentStorage) + "system/hostname", "config\n");
    // For a folder in both places neither side wins, unlike the single file ports above: both keep
    // their contents, no link is made, and the call still succeeds.
    FakeRoot::write("/zqksecure/qvl/system/hostname", "persistent\n");
    std::string message;
    EXPECT_TRUE(PlatformUtils::setupPersistentStorage(message));
    EXPECT_FALSE(fs::is_symlink(std::string(kConfigPersistentStorage) + "system"));
    EXPECT_EQ(FakeRoot::read(std::string(kConfigPersistentStorage) + "system/hostname"), "config\n");
    EXPECT_EQ(FakeRoot::read("/zqksecure/qvl/system/hostname"), "persistent\n");
  });
}

// Storage too small for a folder: the folder keeps its contents and stays
// unlinked; the other entries are still set up.
TEST(PersistentStorage, FailedFolderCopyKeepsTheFolder) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    FakeRoot root("OpenWrt");
    ProductProbe::set("vantor", "720-401");
    fs::create_directories("/zqksecure/qvl");
    ASSERT_EQ(::mount("tmpfs", "/zqksecure/qvl", "tmpfs", 0, "size=16k"), 0);
    const std::string cfg = kConfigPersistentStorage;
    // 256 KiB against a storage of 16 KiB, so the copy of ca-certs must run out of space part of
    // the way, while the few bytes of device_id fit.
    const std::string big(256 * 1024, 'c');
    FakeRoot::write(cfg + "ca-certs/big.pem", big);
    FakeRoot::write(cfg + "ca-certs/small.pem", "S\n");
    FakeRoot::write(cfg + "device_id", "id\n");
    // An entry no copy can take keeps its folder as well.
    FakeRoot::write(cfg + "system/hostname", "gw\n");
    ASSERT_EQ(::mkfifo((cfg + "system/events").c_str(), 0600), 0);
    std::string message;
    // Success although two folders could not be moved: a failed entry is passed over and does not
    // end the run.
    EXPECT_TRUE(PlatformUtils::setupPersistentStorage(message));
    EXPECT_FALSE(fs::is_symlink(cfg + "system"));
    EXPECT_TRUE(fs::is_fifo(cfg + "system/events"));
    EXPECT_EQ(FakeRoot::read(cfg + "system/hostname"), "gw\n");
    EXPECT_FALSE(fs::exists("/zqksecure/qvl/system"));
    EXPECT_FALSE(fs::is_symlink(cfg + "ca-certs"));
    EXPECT_EQ(FakeRoot::read(cfg + "ca-certs/big.pem"), big);
    EXPECT_EQ(FakeRoot::read(cfg + "ca-certs/small.pem"), "S\n");
    // What was copied before the space ran out has to be removed again. Otherwise the folder would
    // exist in both places, and device_id might find no room.
    EXPECT_FALSE(fs::exists("/zqksecure/qvl/ca-certs"));
    EXPECT_EQ(fs::read_symlink(cfg + "device_id"), "/zqksecure/qvl/device_id");
    EXPECT_EQ(FakeRoot::read(cfg + "device_id"), "id\n");
  });
}

}  // namespace
