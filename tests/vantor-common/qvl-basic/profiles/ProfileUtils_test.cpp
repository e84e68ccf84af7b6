/*
 * Tests how profile folders are found, given captions and made current. A folder holds its caption
 * in profile_name and its configuration in hip.conf, while .current beside the folders names the
 * one in use. Nearly all cases run as root inside private mounts, where they lay out folders with
 * makeProfileProfileUtils(), call the code and then read back both the results and the files.
 * set_current_profile() also changes the working directory, so several cases compare cwd() too.
 */
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using velomar::test::readFile;
using velomar::test::runInPrivateMounts;

// The double slash is how the tested code spells its paths, and results are compared as strings.
// The kernel treats it as one slash, so cwd() shows a single one.
const std::string kRoot = "/opt/qvl//profiles/";

// A failed assertion returns from this helper only; the calling test goes on.
void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A profile folder; a null caption leaves it without a caption file.
void makeProfileProfileUtils(const std::string& dir, const char* caption, bool complete) {
  ::mkdir("/opt/qvl/profiles", 0755);
  // The parent folder may exist from an earlier call, so its mkdir is not checked, but the profile
  // folder itself must be new.
  ASSERT_EQ(::mkdir((kRoot + dir).c_str(), 0755), 0) << dir;
  if (caption != nullptr) writeText(kRoot + dir + "/profile_name", caption);
  // An empty file will do: its presence is what makes a profile complete.
  if (complete) writeText(kRoot + dir + "/hip.conf", "");
}

// Drops one trailing newline, so a caption compares equal whether or not its file ends with one.
std::string caption(const std::string& dir) {
  std::string text = readFile(kRoot + dir + "/profile_name");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) ? buf : "";
}

// The mask keeps the setuid, setgid and sticky bits in the comparison. A missing file gives 0
// because st starts zeroed.
mode_t modeOfProfileUtils(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ProfileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { VELOMAR_REQUIRE_ROOT(); }
};

TEST_F(ProfileUtilsTest, WithoutCurrentFileTheLowestCaptionBecomesCurrent) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("w1", "Work", true);
    makeProfileProfileUtils("h1", "Home", true);
    std::string out;
    ASSERT_TRUE(ProfileUtils::set_current_profile(out));
    // "Home" sorts before "Work", so h1 wins although w1 was created first.
    EXPECT_EQ(out, kRoot + "h1/hip.conf");
    EXPECT_EQ(readFile(kRoot + ".current"), "h1\n");
    EXPECT_EQ(cwd(), "/opt/qvl/profiles/h1");
    // Only root may change which profile is current.
    EXPECT_EQ(modeOfProfileUtils(kRoot + ".current"), 0644u);
  });
}

TEST_F(ProfileUtilsTest, ACompleteCurrentProfileIsKept) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("a", "Alpha", true);
    makeProfileProfileUtils("z", "Zulu", true);
    // The blank line and the spaces around the name have to be ignored. The last check shows that
    // a usable file is left as it is, not tidied up.
    writeText(kRoot + ".current", "\n  z  \n");
    std::string out;
    ASSERT_TRUE(ProfileUtils::set_current_profile(out));
    EXPECT_EQ(out, kRoot + "z/hip.conf");
    EXPECT_EQ(cwd(), "/opt/qvl/profiles/z");
    EXPECT_EQ(readFile(kRoot + ".current"), "\n  z  \n");
  });
}

TEST_F(ProfileUtilsTest, CurrentFileNamingAnUnusableFolderIsRewritten) {
  struct Case {
    const char* current;
  };
  // In order: a folder without hip.conf, no such folder, a path that climbs out, a path of two
  // levels, and no name at all.
  const Case cases[] = {{"incomplete\n"}, {"missing\n"}, {"../../etc\n"}, {"a/b\n"}, {"\n\n"}};
  for (const Case& c : cases) {
    // Each case gets its own mounts, so the .current rewritten by one cannot influence the next.
    runInPrivateMounts([&] {
      makeProfileProfileUtils("incomplete", "Aaa", false);
      makeProfileProfileUtils("good", "Bbb", true);
      writeText(kRoot + ".current", c.current);
      std::string out;
      ASSERT_TRUE(ProfileUtils::set_current_profile(out)) << c.current;
      // The fallback takes the lowest caption, complete or not.
      EXPECT_EQ(readFile(kRoot + ".current"), "incomplete\n") << c.current;
      // This folder has no hip.conf, so success and a returned path do not promise that the file
      // exists.
      EXPECT_EQ(out, kRoot + "incomplete/hip.conf");
      EXPECT_EQ(cwd(), "/opt/qvl/profiles/incomplete");
    });
  }
}

TEST_F(ProfileUtilsTest, NoProfilesOrNoRootFails) {
  runInPrivateMounts([] {
    std::string out;
    EXPECT_FALSE(ProfileUtils::set_current_profile(out));
    ::mkdir("/opt/qvl/profiles", 0755);
    ::mkdir((kRoot + ".factory").c_str(), 0755);
    // A folder whose name starts with a dot is no profile, so this counts as having none, and the
    // failure leaves no .current behind.
    EXPECT_FALSE(ProfileUtils::set_current_profile(out));
    EXPECT_EQ(::access((kRoot + ".current").c_str(), F_OK), -1);
  });
}

TEST_F(ProfileUtilsTest, DuplicateCaptionsAreNumberedOnDisk) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("a", "Home", false);
    // "Home#2" is already taken here, so of the three folders named "Home" one keeps the name and
    // the others become "Home#3" and "Home#4".
    makeProfileProfileUtils("b", "Home#2", false);
    makeProfileProfileUtils("c", "Home", false);
    makeProfileProfileUtils("d", "Home", false);
    std::vector<ProfileInfo*> list;
    ClearVectorPolicy<ProfileInfo> release(list);
    ASSERT_TRUE(ProfileInfo::load_profiles(list));
    EXPECT_EQ(caption("b"), "Home#2");
    // Compared as a set, because which folder keeps the plain caption is not fixed.
    std::set<std::string> others = {caption("a"), caption("c"), caption("d")};
    EXPECT_EQ(others, (std::set<std::string>{"Home", "Home#3", "Home#4"}));
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> sorted;
    for (auto* p : list) {
      sorted.push_back(p->caption());
      // The new captions must agree in memory and on disk, or the next load would number them
      // differently.
      EXPECT_EQ(caption(p->dir_title()), p->caption());
    }
    // The loaded list comes back ordered by caption.
    EXPECT_EQ(sorted, (std::vector<std::string>{"Home", "Home#2", "Home#3", "Home#4"}));
  });
}

TEST_F(ProfileUtilsTest, FoldersWithoutCaptionGetProfileCaptions) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("x", nullptr, false);
    // A caption file with nothing but white space counts as no caption. As "profile" is already
    // taken, x and y share "profile#2" and "profile#3".
    makeProfileProfileUtils("y", "  \n\n", false);
    makeProfileProfileUtils("taken", "profile", false);
    makeProfileProfileUtils(".factory", "Factory", false);
    makeProfileProfileUtils(".backup", "Backup", false);
    ::mkdir("/opt/qvl/elsewhere", 0755);
    writeText("/opt/qvl/elsewhere/profile_name", "Linked\n");
    // A link to a folder and a plain file are both passed over, even though the link leads to a
    // valid caption.
    ASSERT_EQ(::symlink("/opt/qvl/elsewhere", (kRoot + "link").c_str()), 0);
    writeText(kRoot + "plainfile", "Home\n");

    std::vector<ProfileInfo*> list;
    ClearVectorPolicy<ProfileInfo> release(list);
    ASSERT_TRUE(ProfileInfo::load_profiles(list));
    std::vector<std::string> titles;
    for (auto* p : list) titles.push_back(p->dir_title());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"taken", "x", "y"}));
    EXPECT_EQ(caption("taken"), "profile");
    EXPECT_EQ((std::set<std::string>{caption("x"), caption("y")}),
              (std::set<std::string>{"profile#2", "profile#3"}));
    EXPECT_EQ(caption(".factory"), "Factory");
  });
}

TEST_F(ProfileUtilsTest, UnwritableCaptionFailsTheWholeLoad) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("ok", "Fine", false);
    makeProfileProfileUtils("bad", nullptr, false);
    // A folder in the caption file's place makes the write fail, root or not.
    ASSERT_EQ(::mkdir((kRoot + "bad/profile_name").c_str(), 0755), 0);
    std::vector<ProfileInfo*> list;
    // An old entry shows that a failed load empties the list, and that the good profile "ok" is
    // not returned on its own.
    list.push_back(new ProfileInfo);
    EXPECT_FALSE(ProfileInfo::load_profiles(list));
    EXPECT_TRUE(list.empty());
    // The file it could not write, for the caller to name.
    std::string unwritten = "stale";
    EXPECT_FALSE(ProfileInfo::load_profiles(list, &unwritten));
    EXPECT_EQ(unwritten, kRoot + "bad/profile_name");
    ::rmdir((kRoot + "bad/profile_name").c_str());
    ClearVectorPolicy<ProfileInfo> release(list);
    EXPECT_TRUE(ProfileInfo::load_profiles(list, &unwritten));
    // Success clears the name left over from the earlier failure.
    EXPECT_EQ(unwritten, "");
  });
}

TEST_F(ProfileUtilsTest, RecordsFromFolderCaptionAndCurrentFile) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("p1", "First", true);
    makeProfileProfileUtils("p2", nullptr, true);

    ProfileInfo info;
    EXPECT_TRUE(info.from_caption("First").is_valid());
    EXPECT_EQ(info.dir_title(), "p1");
    // Captions match by exact case. A failed lookup clears the folder but keeps the caption that
    // was asked for.
    EXPECT_FALSE(info.from_caption("first").is_valid());
    EXPECT_EQ(info.dir_title(), "");
    EXPECT_EQ(info.caption(), "first");

    // Reading a folder without caption gives it the default one.
    EXPECT_TRUE(info.from_profiledir("p2").is_valid());
    EXPECT_EQ(info.caption(), "profile");
    EXPECT_EQ(caption("p2"), "profile");
    EXPECT_FALSE(info.from_profiledir("../p1").is_valid());

    // There is no .current yet, and without it there is no record to read.
    EXPECT_FALSE(info.from_dotcurrent().is_valid());
    ASSERT_TRUE(ProfileUtils::write_dot_current("p1"));
    EXPECT_TRUE(info.from_dotcurrent().is_valid());
    EXPECT_EQ(info.caption(), "First");

    ProfileInfo copy;
    copy.assign(info);
    // Assigning a record to itself must not lose its fields.
    copy.assign(copy);
    EXPECT_TRUE(copy.is_valid());
    EXPECT_EQ(copy.dir_title(), "p1");
    copy.clear();
    EXPECT_FALSE(copy.is_valid());
    EXPECT_EQ(copy.caption(), "");
  });
}

TEST_F(ProfileUtilsTest, DotCurrentEvaluation) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("p1", "First", false);
    makeProfileProfileUtils("p2", nullptr, false);
    {
      // Validity and presence are separate answers. is_valid() asks whether the value is
      // acceptable as a folder name, and a missing file passes with an empty value; has_folder()
      // asks whether that folder exists. So "gone" is valid without a folder, while "../../etc" is
      // not even valid.
      ProfileUtils::DotCurrentProfile none;
      EXPECT_TRUE(none.is_valid());
      EXPECT_EQ(none.dotcurrent_value(), "");
      EXPECT_EQ(none.currentprofile_dir(), "");
      EXPECT_FALSE(none.has_folder());
    }
    writeText(kRoot + ".current", "p1\n");
    ProfileUtils::DotCurrentProfile one;
    EXPECT_TRUE(one.is_valid());
    EXPECT_EQ(one.currentprofile_dir(), kRoot + "p1");
    EXPECT_TRUE(one.has_folder());
    // A folder without its caption is the current profile all the same.
    writeText(kRoot + ".current", "p2\n");
    EXPECT_EQ(ProfileUtils::DotCurrentProfile().currentprofile_dir(), kRoot + "p2");
    EXPECT_TRUE(ProfileUtils::DotCurrentProfile().has_folder());
    writeText(kRoot + ".current", "gone\n");
    EXPECT_TRUE(ProfileUtils::DotCurrentProfile().is_valid());
    EXPECT_FALSE(ProfileUtils::DotCurrentProfile().has_folder());
    writeText(kRoot + ".current", "../../etc\n");
    EXPECT_FALSE(ProfileUtils::DotCurrentProfile().is_valid());
    EXPECT_FALSE(ProfileUtils::DotCurrentProfile().has_folder());
  });
}

TEST_F(ProfileUtilsTest, PathOperations) {
  runInPrivateMounts([] {
    std::string out = "stale";
    // With no current profile the folder part is empty and the call still succeeds, giving a path
    // directly under the root. current_profile_path() fails in the same situation.
    EXPECT_TRUE(ProfileUtils::file_in_current(out, "velomar.sock"));
    EXPECT_EQ(out, "/velomar.sock");
    EXPECT_FALSE(ProfileUtils::current_profile_path(out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ProfileUtils::file_in_profile(out, "", "hip.conf"));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ProfileUtils::file_in_profile(out, "p", ""));
    // The path is put together from the names alone: folder p is created only further down.
    EXPECT_TRUE(ProfileUtils::file_in_profile(out, "p", "hip.conf"));
    EXPECT_EQ(out, kRoot + "p/hip.conf");
    EXPECT_EQ(ProfileUtils::installation_path(out), "/opt/qvl/");
    EXPECT_TRUE(ProfileUtils::factory_path(out));
    EXPECT_EQ(out, kRoot + ".factory");

    makeProfileProfileUtils("p", "P", false);
    ASSERT_TRUE(ProfileUtils::write_dot_current("p"));
    EXPECT_EQ(readFile(ProfileInfo::CURRENT_PROFILE_FILENAME), "p\n");
    EXPECT_TRUE(ProfileUtils::current_profile_path(out));
    EXPECT_EQ(out, kRoot + "p");
    out = "kept";
    // An empty file name leaves out untouched here, whereas file_in_profile() clears it on
    // failure.
    EXPECT_FALSE(ProfileUtils::file_in_current(out, ""));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(ProfileUtils::file_in_current(out, "velomar.sock"));
    EXPECT_EQ(out, kRoot + "p/velomar.sock");

    // A profile name is one folder level.
    for (const char* bad : {"", "../x", "a/b", "..", "/etc", "x..y"}) {
      // "x..y" is a single level too, but two dots in a row anywhere in the name are refused.
      EXPECT_FALSE(ProfileUtils::profile_path(out, bad)) << bad;
      EXPECT_EQ(out, "") << bad;
      EXPECT_FALSE(ProfileUtils::write_dot_current(bad)) << bad;
    }
    // None of the refused names may have reached the file.
    EXPECT_EQ(readFile(ProfileInfo::CURRENT_PROFILE_FILENAME), "p\n");
  });
}

TEST(ProfileFindCaption, FirstExactMatch) {
  std::vector<ProfileInfo*> list;
  ClearVectorPolicy<ProfileInfo> release(list);
  for (const char* c : {"Home", "home", "Home"}) {
    list.push_back(new ProfileInfo);
    list.back()->assign(std::string("d") + c, c);
  }
  // The result is an index into the list: the second "Home" at 2 is not reported, and -1 means no
  // match.
  EXPECT_EQ(ProfileInfo::find_caption(list, "Home"), 0);
  EXPECT_EQ(ProfileInfo::find_caption(list, "home"), 1);
  EXPECT_EQ(ProfileInfo::find_caption(list, "HOME"), -1);
}

TEST_F(ProfileUtilsTest, FlatInterfaceReportsTruncation) {
  runInPrivateMounts([] {
    makeProfileProfileUtils("p", "P", true);
    ASSERT_EQ(profileutils_write_dot_current("p"), 1);
    const std::string full = kRoot + "p";
    // The path has 20 characters, so 21 bytes with the closing zero is the smallest buffer that
    // fits.
    std::vector<char> buf(full.size() + 1);
    EXPECT_EQ(profileutils_current_profile_path(buf.data(), static_cast<int>(buf.size())), 1);
    EXPECT_EQ(std::string(buf.data()), full);
    // One byte less: the call reports 0 but still leaves the first 19 characters, properly
    // terminated, so callers must check the result and not just the text.
    EXPECT_EQ(profileutils_current_profile_path(buf.data(), static_cast<int>(full.size())), 0);
    EXPECT_EQ(std::string(buf.data()), full.substr(0, full.size() - 1));
    EXPECT_EQ(profileutils_profile_path(buf.data(), 0, "p"), 0);
    EXPECT_EQ(profileutils_write_dot_current("../p"), 0);

    char big[4096];
    EXPECT_EQ(profileutils_set_current_profile(big, sizeof(big)), 1);
    EXPECT_EQ(std::string(big), kRoot + "p/hip.conf");
    EXPECT_EQ(profileutils_file_in_profile(big, sizeof(big), "p", "x"), 1);
    // A null name is reported as failure.
    EXPECT_EQ(profileutils_file_in_profile(big, sizeof(big), nullptr, "x"), 0);
    EXPECT_EQ(profileutils_file_in_current(big, sizeof(big), "velomar.sock"), 1);
    EXPECT_EQ(std::string(big), kRoot + "p/velomar.sock");
  });
}

}  // namespace
