/*
 * Checks how key/value configuration files are parsed, rewritten and locked, through the C++
 * functions and the flat C ones. Reading or changing a file first takes a lock named after its
 * base name; a change then renders the lines anew and replaces the file only if something differs,
 * so a failed change leaves the old content. Tables cover the grammar and the rewrites. Several
 * lock cases use child processes, because a process chooses its lock folder once, and the
 * LockFolderChild tests do their work only when a parent test starts this program again with
 * VELOMAR_EXPECT_LOCK set.
 */
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "FilesTestSupport.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "Unprivileged.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using velomar::test::readFile;
using velomar::test::TempDir;
using Values = ConfigUtils::Values;

namespace {

// The path ends in a slash, so a file name can be appended directly. The first use in a process
// fixes the folder for good.
std::string lockFolder() {
  std::string dir;
  FileUtils::lockdir_path(dir);
  return dir;
}

// One line and what the parser should make of it. The last three fields count only when isKey is
// true.
struct ParseCase {
  const char* line;
  char separator;
  bool isKey;
  const char* key;
  const char* value;
  const char* comment;
};

TEST(ConfigGrammar, KeyLines) {
  // The first separator splits the line, and a "#" before it means there is no key. A "#" right
  // after the separator belongs to the value, as does everything behind it; any later one starts
  // the comment, which is returned with one blank in front, so "a#b" gives "a" and " #b". Blanks
  // are trimmed first, then one matching pair of quotes, so blanks inside quotes survive. An empty
  // key is accepted.
  const ParseCase cases[] = {
      {"key = value", '=', true, "key", "value", ""},
      {"  key=value", '=', true, "key", "value", ""},
      {"my key =\tv ", '=', true, "my key", "v", ""},
      {"k=\"x\"", '=', true, "k", "x", ""},
      {"k='x'", '=', true, "k", "x", ""},
      {"k=  ' x '  ", '=', true, "k", " x ", ""},
      {"k=\"x'", '=', true, "k", "\"x'", ""},
      {"k='", '=', true, "k", "'", ""},
      {"k=\"\"", '=', true, "k", "", ""},
      {"k=\"'x'\"", '=', true, "k", "'x'", ""},  // one pair only
      {"key=a # note", '=', true, "key", "a", " # note"},
      {"key=#x", '=', true, "key", "#x", ""},
      {"key=#x # y", '=', true, "key", "#x # y", ""},
      {"key=a#b", '=', true, "key", "a", " #b"},
      {"key = #x", '=', true, "key", "", " #x"},
      {"k=\"a # b\"", '=', true, "k", "\"a", " # b\""},  // no quoting around "#"
      {"=value", '=', true, "", "value", ""},
      {"a=b=c", '=', true, "a", "b=c", ""},
      {"k=", '=', true, "k", "", ""},
      {"254\tmain", '\t', true, "254", "main", ""},
      {"# key=value", '=', false, "", "", ""},
      {"a#b=c", '=', false, "", "", ""},
      {"no separator", '=', false, "", "", ""},
      {"", '=', false, "", "", ""},
      {" \t ", '=', false, "", "", ""},
  };
  for (const auto& c : cases) {
    // The outputs start with a known text, which shows whether a line without a key leaves them
    // alone.
    std::string line = c.line;
    std::string key = "old";
    std::string value = "old";
    std::string comment = "old";
    bool isKey = ConfigUtils::parseConfigKeyValue(line, key, value, comment, c.separator);
    EXPECT_EQ(isKey, c.isKey) << c.line;
    // The parser also changes the line it is given: leading blanks go, whether or not it holds a
    // key.
    std::string expectedLine = c.line;
    string_ltrim(expectedLine);
    EXPECT_EQ(line, expectedLine) << c.line;
    if (!c.isKey) {
      EXPECT_EQ(key + value + comment, "oldoldold") << c.line;
      continue;
    }
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(comment, c.comment) << c.line;
  }
}

TEST(ConfigGrammar, RenderAndReadStreams) {
  std::string out = "junk";
  // The old content of out is replaced, not appended to.
  EXPECT_EQ(ConfigUtils::renderConfigLine(out, "k", "v w", '='), "k=v w");
  EXPECT_EQ(ConfigUtils::renderConfigLine(out, "", "", '='), "=");
  EXPECT_EQ(ConfigUtils::renderConfigLine(out, "k", "", '\t'), "k\t");

  // A later line wins over an earlier one, so a ends as 4. Entries already in the map stay unless
  // the stream names them, and a last line without a line end still counts.
  std::istringstream in("a=1\n# b=2\nc = 3 # x\na=4\nlast=no line end");
  Values values{{"kept", "yes"}, {"c", "old"}};
  EXPECT_TRUE(ConfigUtils::getConfig(in, values, '='));
  EXPECT_EQ(values, (Values{{"a", "4"}, {"c", "3"}, {"kept", "yes"}, {"last", "no line end"}}));

  std::istringstream broken("a=1\n");
  // A stream that is already broken has to give false, so that a failed read is not taken for an
  // empty file.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(ConfigUtils::getConfig(broken, values, '='));
}

using Op = std::function<bool(const std::string&)>;

// These helpers bind everything but the path, since each case gets its own file later. The value
// is captured by copy because the operation runs after the helper has returned.
Op set(const char* key, const std::string& value) {
  return [=](const std::string& p) { return ConfigUtils::setConfigValue(p, key, value); };
}
Op remove(const char* key) {
  return [=](const std::string& p) { return ConfigUtils::removeConfigValue(p, key, '='); };
}
// The map given here becomes the complete set of keys: those in the file but not in the map are
// removed.
Op write(const Values& values) {
  return [=](const std::string& p) { return ConfigUtils::writeConfig(p, values, '='); };
}

// An empty after is stricter than equal content: the file must not have been written at all.
struct RewriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  Op op;
  bool result;
  std::optional<std::string> after;  // nullopt: the file is untouched (or still missing)
};

TEST(ConfigRewrite, KeepsLinesAndTouchesOnlyChangedFiles) {
  // A change writes all key lines in the form key=value; quotes stay only where the value would
  // read back differently without them. Comments survive a new value but go with a removed key.
  // Setting an absent key to nothing changes nothing, as both read as empty. A line break or NUL
  // in new text is refused: "2\nadmin=1" would otherwise add a second key. Texts with a NUL are
  // built with an explicit length, as they would end at the NUL without it.
  const RewriteCase cases[] = {
      {"duplicates settle", "a=1\na=2\n", set("a", "3"), true, "a=3\na=3\n"},
      {"same values", " a = 1 \nb='x y'\n# c\n\n", set("a", "1"), true, std::nullopt},
      {"same map", " a = 1 \nb='x y' # c\n\n", write({{"a", "1"}, {"b", "x y"}}), true, std::nullopt},
      {"bare form", "a = 1\nb = \"x y\" # why\n", set("a", "2"), true, "a=2\nb=x y # why\n"},
      {"missing file", std::nullopt, set("k", "v"), true, "k=v\n"},
      {"new keys in key order", std::nullopt, write({{"b", "2"}, {"a", "1"}}), true, "a=1\nb=2\n"},
      {"comments and blanks", "# head\n  # indented\na=1\n\nb=2\n  \n", set("b", "3"), true,
       "# head\n# indented\na=1\n\nb=3\n"},
      {"remove drops its comment", "a=1 # x\nb=2\n", remove("a"), true, "b=2\n"},
      {"remove absent key", "a=1\n", remove("z"), true, std::nullopt},
      {"remove from missing file", std::nullopt, remove("a"), false, std::nullopt},
      {"empty value for absent key", "a=1\n", set("z", ""), true, std::nullopt},
      {"map drops other keys", "a=1\nb=2\n", write({{"b", "2"}}), true, "b=2\n"},
      {"line ends", "a=1\r\nb=2", set("b", "3"), true, "a=1\nb=3\n"},
      {"values that need quotes keep them", "a=' x '\nb=\"'q'\"\n", set("c", "1"), true,
       "a=\" x \"\nb=\"'q'\"\nc=1\n"},
      {"line break in a value", "a=1\n", set("a", "2\nadmin=1"), false, std::nullopt},
      {"line break in a key", "a=1\n", write({{"a", "1"}, {"x\ny", "1"}}), false, std::nullopt},
      {"CR inside a value", "a=1\n", set("a", "2\r3"), true, "a=2\r3\n"},
      {"NUL in a value", "a=1\n", set("a", std::string("2\0x", 3)), false, std::nullopt},
      {"a NUL already in the file", std::string("a=1\0x\nb=2\n", 10), set("b", "3"), true,
       std::string("a=1\0x\nb=3\n", 10)},
  };
  for (const auto& c : cases) {
    // Each case has a folder of its own, so the listing at the end sees only what this one
    // operation left.
    TempDir tmp;
    std::string path = tmp.file("test.conf");
    struct stat before {};
    if (c.before) {
      tmp.write("test.conf", *c.before);
      // An old time, so that any rewrite shows even within one clock tick.
      struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }
    EXPECT_EQ(c.op(path), c.result) << c.name;
    if (c.after) {
      EXPECT_EQ(readFile(path), *c.after) << c.name;
    } else if (c.before) {
      // The same inode shows that the file was not replaced by a new one, and the same old time
      // that it was not written in place.
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0) << c.name;
      EXPECT_EQ(readFile(path), *c.before) << c.name;
      EXPECT_EQ(now.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
    } else {
      EXPECT_FALSE(FileUtils::pathExists(path)) << c.name;
    }
    // Whatever happened, nothing is left beside the file.
    FileUtils::DirectoryContents listing(tmp.path());
    EXPECT_LE(listing.files.size(), 1) << c.name;
  }
}

TEST(ConfigRewrite, QuotedValuesReadBackUnchanged) {
  TempDir tmp;
  std::string path = tmp.write("q.conf", "a=' x '\nb=\"'q'\"\nc = \"#\"\n");
  Values first;
  ASSERT_TRUE(ConfigUtils::getConfig(path, first, '='));
  // Adding a key forces a rewrite, so the other lines are rendered anew from their parsed values.
  // The expected map comes from the first read and not from the text, so this compares two
  // readings and not two spellings.
  ASSERT_TRUE(ConfigUtils::setConfigValue(path, "d", "1"));
  Values second;
  ASSERT_TRUE(ConfigUtils::getConfig(path, second, '='));
  first["d"] = "1";
  EXPECT_EQ(second, first);
}

TEST(ConfigRewrite, KeepsModeAndLinks) {
  TempDir tmp;
  std::string real = tmp.write("real.conf", "a=1\n");
  // A mode unlike the usual default, so that a new file made without copying the old mode would
  // show.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::string link = tmp.file("link.conf");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The change has to go through the link. Replacing the path as given would turn the link into a
  // plain file and leave real.conf with the old value.
  EXPECT_TRUE(ConfigUtils::setConfigValue(link, "a", "2"));
  EXPECT_EQ(FileUtils::readLink(link), real);
  EXPECT_EQ(readFile(real), "a=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ConfigRewrite, FailedRewriteLeavesTheOldFileWhole) {
  TempDir tmp;
  const std::string old = "# settings\na=1\n";
  std::string path = tmp.write("c.conf", old);
  // The old text is 15 bytes long and fits the limit of 64, but the new value of 1000 characters
  // does not, so the write fails partway. A result of 11 would mean that the failure was reported
  // as success.
  int code = files_test::withFileSizeLimit(
      64, [&] { return ConfigUtils::setConfigValue(path, "b", std::string(1000, 'x')) ? 11 : 0; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(path), old);
  FileUtils::DirectoryContents listing(tmp.path());
  EXPECT_EQ(listing.files.size(), 1);  // no temporary file left behind
}

TEST(ConfigRewrite, UnreadableExistingFileIsNotErased) {
  TempDir tmp;
  std::string path = tmp.file("dir.conf");
  // A folder in place of the file exists but cannot be read as one, not even by root, whom file
  // modes would not stop. An update must not take it for an empty file and replace it.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Values values;
  EXPECT_FALSE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_FALSE(ConfigUtils::setConfigValue(path, "a", "1"));
  EXPECT_FALSE(ConfigUtils::writeConfig(path, {{"a", "1"}}, '='));
  EXPECT_TRUE(FileUtils::dirExists(path));
}

TEST(ConfigValues, IntegersWithDefault) {
  TempDir tmp;
  std::string path = tmp.write("n.conf",
                               "empty=\nword=abc\nplus=+42\ntail=12abc\nneg=-3\nhuge=99999999999\n"
                               "max=2147483647\nmin=-2147483648\nover=2147483648\n");
  // The default of 300 stands in for an absent, empty or non-numeric value and for one outside the
  // range of int, such as 2147483648. Digits followed by other text count up to that text, so
  // "12abc" gives 12. The smallest int is written as a subtraction because 2147483648 itself does
  // not fit an int.
  const struct {
    const char* key;
    int value;
  } cases[] = {{"absent", 300}, {"empty", 300},      {"word", 300},
               {"plus", 42},    {"tail", 12},        {"neg", -3},
               {"huge", 300},   {"max", 2147483647}, {"min", -2147483647 - 1},
               {"over", 300}};
  for (const auto& c : cases) EXPECT_EQ(ConfigUtils::getConfigValue(path, c.key, 300), c.value) << c.key;
  // Without a default the text comes back as it stands, sign included, and a missing file reads as
  // empty.
  EXPECT_EQ(ConfigUtils::getConfigValue(path, "plus"), "+42");
  EXPECT_EQ(ConfigUtils::getConfigValue(tmp.file("missing"), "plus"), "");
  EXPECT_EQ(ConfigUtils::getConfigValue(tmp.file("missing"), "plus", 7), 7);
}

TEST(ConfigValues, ExpandLeadingReference) {
  const Values values{{"base", "/opt"}, {"a", "${b}"}, {"b", "B"}};
  // Only a reference at the very start is expanded, and only once: "${a}${b}" becomes "${b}${b}",
  // and the new text is not looked at again. An unknown, empty or unclosed reference gives false
  // and leaves the text as it was.
  const struct {
    const char* in;
    bool expanded;
    const char* out;
  } cases[] = {
      {"${base}/x", true, "/opt/x"},   {"${missing}/x", false, "${missing}/x"},
      {"a${base}", false, "a${base}"}, {"${a}${b}", true, "${b}${b}"},
      {"${}", false, "${}"},           {"${base", false, "${base"},
      {"${base}", true, "/opt"},
  };
  for (const auto& c : cases) {
    std::string value = c.in;
    EXPECT_EQ(ConfigUtils::expandConfigValue(value, values), c.expanded) << c.in;
    EXPECT_EQ(value, c.out) << c.in;
  }
}

TEST(ConfigLocks, OneLockPerBaseName) {
  const std::string dir = lockFolder();
  ASSERT_EQ(dir.back(), '/');
  // Both kinds of slash end the folder part, and what remains gets ".lock" added. Files with the
  // same name in different folders therefore share one lock.
  const struct {
    const char* config;
    const char* lock;
  } cases[] = {
      {"/etc/x/hip.conf", "hip.conf.lock"}, {"C:\\x\\a.conf", "a.conf.lock"}, {"plain", "plain.lock"}};
  for (const auto& c : cases) {
    ScopedFileLock lock(c.config);
    EXPECT_TRUE(lock.is_valid()) << c.config;
    EXPECT_EQ(lock.lockPath, dir + c.lock);
  }

  ScopedFileLock held("/one/place/shared.conf");
  ASSERT_TRUE(held.is_valid());
  std::string other;
  FileUtils::makeLockFilename(other, "shared.conf.lock");
  EXPECT_EQ(held.lockPath, other);
  // Another descriptor is another holder, in this process as in any other.
  EXPECT_EQ(fileutils_acquirelock(other.c_str(), 0), -1);
  EXPECT_EQ(files_test::inChild([&] { return fileutils_acquirelock(other.c_str(), 0) == -1 ? 0 : 1; }), 0);
  held.release();
  EXPECT_FALSE(held.is_valid());
  // Releasing twice is allowed; the second call finds nothing held.
  held.release();
  EXPECT_TRUE(FileUtils::fileExists(other));  // released, not removed
  int fd = fileutils_acquirelock(other.c_str(), 0);
  EXPECT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Another user's processes share their lock files; root's are its own.
  EXPECT_EQ(st.st_mode & 0777, ::geteuid() == 0 ? 0600u : 0666u);
  fileutils_releaselock(fd, other.c_str());
  // A descriptor of -1, which a failed acquire returns, may be passed to the release as well.
  fileutils_releaselock(-1, other.c_str());
}

TEST(ConfigLocks, LinkInPlaceOfALockFileIsRefused) {
  TempDir tmp;
  std::string victim = tmp.file("victim");
  std::string lockPath;
  // The process id in the name keeps test programs that run at the same time from meeting in the
  // common lock folder.
  FileUtils::makeLockFilename(lockPath, "planted-" + std::to_string(::getpid()) + ".lock");
  // The target does not exist, so an open that followed the link would create it; the check for
  // victim below would show that.
  ASSERT_EQ(::symlink(victim.c_str(), lockPath.c_str()), 0);
  EXPECT_EQ(fileutils_acquirelock(lockPath.c_str(), 1), -1);
  EXPECT_FALSE(FileUtils::pathExists(victim));
  ::unlink(lockPath.c_str());
}

TEST(ConfigLocks, TwoProcessesKeepEachOthersUpdates) {
  TempDir tmp;
  std::string path = tmp.write("shared.conf", "# shared\n");
  constexpr int kKeys = 40;
  // An update reads the whole file and writes the whole file back. Without the lock held across
  // both steps, one process would write back a copy that lacks the key the other has just added,
  // and fewer than 80 keys would remain.
  auto writer = [&](char prefix) {
    return [=] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = prefix + std::to_string(i);
        if (!ConfigUtils::setConfigValue(path, key, "v" + key)) return 1;
      }
      return 0;
    };
  };
  pid_t a = velomar::test::forkAlone();
  ASSERT_GE(a, 0);
  // Leaves with _exit, so the child does not return into the test framework or run the parent's
  // exit handlers.
  if (a == 0) ::_exit(writer('a')());
  pid_t b = velomar::test::forkAlone();
  ASSERT_GE(b, 0);
  if (b == 0) ::_exit(writer('b')());
  int sa = 0;
  int sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  Values values;
  ASSERT_TRUE(ConfigUtils::getConfig(path, values, '='));
  EXPECT_EQ(values.size(), 2u * kKeys);
  for (char prefix : {'a', 'b'})
    for (int i = 0; i < kKeys; ++i) {
      std::string key = prefix + std::to_string(i);
      EXPECT_EQ(values[key], "v" + key);
    }
  EXPECT_EQ(readFile(path).rfind("# shared\n", 0), 0u);
}

TEST(ConfigLocks, LockFolderRemovedAfterFirstUseStaysGone) {
  TempDir tmp;
  std::string path = tmp.write("x.conf", "a=1\n");
  std::string dir = lockFolder();
  // Takes off the closing slash, so that a suffix can be added to the folder's own name.
  dir.pop_back();
  std::string aside = dir + ".aside";
  int code = files_test::inChild([&] {
    // The folder is moved and not deleted, as other tests and programs may keep lock files in it.
    if (::rename(dir.c_str(), aside.c_str()) != 0) return 10;
    Values values;
    int failures = 0;
    // Without the folder no lock can be had, so the read and the update must fail and the number
    // must fall back to its default of 9, and none of them may create the folder again. Each
    // surprise adds one, so the sum is at most 4 and stays apart from the codes 10 and 11 of the
    // renames.
    failures += ConfigUtils::getConfig(path, values, '=') ? 1 : 0;
    failures += ConfigUtils::setConfigValue(path, "a", "2") ? 1 : 0;
    failures += ConfigUtils::getConfigValue(path, "a", 9) == 9 ? 0 : 1;
    failures += FileUtils::dirExists(dir) ? 1 : 0;
    // Moved back before returning, whatever the checks found, because the tests that follow need
    // the folder.
    if (::rename(aside.c_str(), dir.c_str()) != 0) return 11;
    return failures;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(path), "a=1\n");
}

TEST(ConfigFlat, ReturnConventions) {
  TempDir tmp;
  std::string path = tmp.file("flat.conf");
  // The flat write and remove functions return 1 for success and 0 for failure, the reverse of the
  // lock path functions further down, where 0 is success.
  EXPECT_EQ(configutils_writeconfig(path.c_str(), "k", "12345"), 1);
  EXPECT_EQ(configutils_writeconfig(path.c_str(), "bad", "a\nb=c"), 0);
  char buf[4] = "xyz";
  // An absent key counts as read: the result is 1 and the buffer is emptied, which the earlier
  // "xyz" makes visible.
  EXPECT_EQ(configutils_readconfig(buf, sizeof(buf), path.c_str(), "absent"), 1);
  EXPECT_STREQ(buf, "");
  // Four bytes hold three characters and the closing NUL, so "12345" is cut to "123" and the 0
  // reports the cut.
  EXPECT_EQ(configutils_readconfig(buf, sizeof(buf), path.c_str(), "k"), 0);
  EXPECT_STREQ(buf, "123");
  char big[16];
  EXPECT_EQ(configutils_readconfig(big, sizeof(big), path.c_str(), "k"), 1);
  EXPECT_STREQ(big, "12345");
  EXPECT_EQ(configutils_removeconfig(path.c_str(), "k", '='), 1);
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(configutils_removeconfig(tmp.file("missing").c_str(), "k", '='), 0);

  std::string dir = lockFolder();
  char small[8];
  EXPECT_EQ(fileutils_lockdir_path(big, sizeof(big)), dir.size() < sizeof(big) ? 0 : 1);
  EXPECT_EQ(fileutils_lockdir_path(small, sizeof(small)), 1);
  // A path that is too long is cut in the same way: eight bytes keep the first seven characters.
  EXPECT_EQ(std::string(small), dir.substr(0, 7));
  // The lock name has 13 characters and needs a NUL, so 16 extra bytes are enough.
  std::vector<char> wide(dir.size() + 16);
  EXPECT_EQ(fileutils_makelockfilename(wide.data(), static_cast<int>(wide.size()), "hip.conf.lock"), 0);
  EXPECT_EQ(std::string(wide.data()), dir + "hip.conf.lock");
}

// Runs only as the child of LockFolder.ChosenOnceFromTheEnvironment.
TEST(LockFolderChild, Report) {
  const char* want = std::getenv("VELOMAR_EXPECT_LOCK");
  if (want == nullptr) GTEST_SKIP() << "started by LockFolder.ChosenOnceFromTheEnvironment";
  ScopedFileLock lock("/etc/x/hip.conf");
  EXPECT_TRUE(lock.is_valid());
  EXPECT_EQ(lock.lockPath, want);
  ::setenv("QVL_LOCK_DIR", "/elsewhere", 1);
  // The variable has just been changed, but the folder was fixed when the lock above was taken.
  EXPECT_EQ(lockFolder() + "hip.conf.lock", want);
}

// A lock file of another user in root's folder is not root's to wait on:
// the lock is refused, so the read fails instead of hanging on that user.
TEST(LockFile, AnotherUsersLockFileIsRefusedToRoot) {
  VELOMAR_REQUIRE_ROOT();
  TempDir dir("foreignlock");
  const std::string conf = dir.write("foreign-owned.conf", "a=1\n");
  std::string lock;
  FileUtils::makeLockFilename(lock, "foreign-owned.conf.lock");
  // Creates the file where root's own lock would be and then gives it to another user, so the
  // owner is the only thing wrong with it.
  const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chown(lock.c_str(), velomar::test::kNobody, velomar::test::kNobody), 0);
  ScopedFileLock held(conf);
  EXPECT_FALSE(held.is_valid());
  Values v;
  EXPECT_FALSE(ConfigUtils::getConfig(conf, v, '='));
  ::unlink(lock.c_str());
  // With that file gone, the same name can be locked again, which shows that the owner was the
  // reason for the refusal and not the name.
  ScopedFileLock own(conf);
  EXPECT_TRUE(own.is_valid());
}

TEST(LockFolderChild, Untrusted) {
  const char* want = std::getenv("VELOMAR_EXPECT_LOCK");
  if (want == nullptr) GTEST_SKIP() << "started by LockFolder.AnotherUsersFolderIsNotTrustedByRoot";
  GlobalCapture capture;
  // Two files are locked but only one warning is expected: the folder is judged once per process
  // and not once per lock.
  for (const char* file : {"/etc/x/hip.conf", "/etc/x/vantor.conf"}) {
    ScopedFileLock lock(file);
    EXPECT_TRUE(lock.is_valid());
    // Only the folder is compared, since the two lock names differ.
    EXPECT_EQ(lock.lockPath.substr(0, std::strlen(want)), want);
  }
  int warned = 0;
  for (const auto& l : capture.snapshot()) warned += l.content.rfind("Lock folder not trusted", 0) == 0;
  EXPECT_EQ(warned, 1);
}

// A folder that another user made first, or may write into, could hold
// every locked read and write of root up: root takes its locks elsewhere.
TEST(LockFolder, AnotherUsersFolderIsNotTrustedByRoot) {
  VELOMAR_REQUIRE_ROOT();
  char self[4096];
  // Finds the path of this test program so that it can be started again. readlink adds no closing
  // NUL, hence the byte kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  struct Case {
    const char* name;
    bool byNobody;  // else made by root with mode 0777
  };
  for (const Case c : {Case{"made by another user", true}, Case{"writable by others", false}}) {
    SCOPED_TRACE(c.name);
    velomar::test::runInPrivateMounts([&] {
      // The private "/tmp/lock" is a fresh tmpfs: the user may make folders in it.
      ASSERT_EQ(::chmod("/tmp/lock", 01777), 0);
      const std::string folder = "/tmp/lock/planted";
      // The first pipe tells the parent that the lock is held; the second keeps the holder waiting
      // until the parent has finished.
      int ready[2], release[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(release), 0);
      if (!c.byNobody) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        // The umask takes bits away from the mode given to mkdir, so the full 0777 has to be set
        // separately.
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      }
      // The user holds the lock of "hip.conf" in that folder until released.
      // Only async-signal-safe calls in the child: threads may run here.
      const pid_t holder = ::fork();
      if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The order matters: groups first, then the group id and the user id last, because a
        // process that has given up root can no longer change its groups.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(velomar::test::kNobody, velomar::test::kNobody, velomar::test::kNobody) != 0 ||
            ::setresuid(velomar::test::kNobody, velomar::test::kNobody, velomar::test::kNobody) != 0)
          _exit(1);
        // The result is not looked at, since a missing folder makes the open below fail, and the
        // child then exits with 2.
        if (c.byNobody) (void)::mkdir(folder.c_str(), 0777);
        const int fd = ::open((folder + "/hip.conf.lock").c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
        char one = 1;
        (void)::write(ready[1], &one, 1);
        (void)::read(release[0], &one, 1);
        _exit(0);
      }
      ::close(ready[1]);
      ::close(release[0]);
      char got = 0;
      // The parent has closed its own write end, so if the holder dies early this read returns 0
      // and the test fails instead of waiting forever.
      ASSERT_EQ(::read(ready[0], &got, 1), 1);

      // Only the child's own setting counts (this body runs in a child of its own).
      ::unsetenv("QVL_LOCK_DIR");
      velomar::test::RunOptions opts;
      opts.env = {"QVL_LOCK_DIR=" + folder, "VELOMAR_EXPECT_LOCK=/run/velomar-lock/"};
      // The started test also locks a hip.conf, so in the planted folder it would have to wait for
      // the holder. Its success shows that the lock was taken elsewhere.
      auto r = velomar::test::run({self, "--gtest_filter=LockFolderChild.Untrusted"}, opts);
      EXPECT_TRUE(r.ok()) << r.out << r.err;
      // A skipped test also exits with success, so a child that missed its variable has to be
      // ruled out by its output.
      EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos);
      struct stat st {};
      // lstat looks at the entry itself, so a link under that name would not pass with the owner
      // and mode of its target.
      ASSERT_EQ(::lstat("/run/velomar-lock", &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0700u);

      ::close(release[1]);
      // Closing the release pipe has ended the holder's blocking read, so it can be waited for.
      // Its exit code tells whether it ever held the lock.
      int status = 0;
      ::waitpid(holder, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
  }
}

TEST(LockFolder, ChosenOnceFromTheEnvironment) {
  TempDir tmp;
  struct Case {
    std::string env;
    std::string lock;
    bool privateMounts;
  };
  // The folder may be given with or without a closing slash, and the lock path has exactly one
  // either way. An empty setting selects the default folder.
  const Case cases[] = {
      {tmp.file("locks"), tmp.file("locks/hip.conf.lock"), false},
      {tmp.file("slash") + "/", tmp.file("slash/hip.conf.lock"), false},
      {"", "/tmp/lock/hip.conf.lock", true},
  };
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  lockFolder();  // this process's own choice is made already; the children make theirs
  // Saved because the setting is removed for the children and put back at the end. One that was
  // not set comes back empty, which the last case shows to mean the same.
  std::string mine = std::getenv("QVL_LOCK_DIR") ? std::getenv("QVL_LOCK_DIR") : "";
  ::unsetenv("QVL_LOCK_DIR");
  for (const auto& c : cases) {
    if (c.privateMounts && ::geteuid() != 0) continue;  // "/tmp/lock/" only inside private mounts
    // The checks on the path are made in the child, by LockFolderChild.Report; here only its exit
    // status and output are judged.
    auto runChild = [&] {
      velomar::test::RunOptions opts;
      opts.env = {"QVL_LOCK_DIR=" + c.env, "VELOMAR_EXPECT_LOCK=" + c.lock};
      auto r = velomar::test::run({self, "--gtest_filter=LockFolderChild.Report"}, opts);
      EXPECT_TRUE(r.ok()) << c.env << "\n" << r.out << r.err;
      EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << c.env;
    };
    if (c.privateMounts) {
      velomar::test::runInPrivateMounts(runChild);
      continue;
    }
    runChild();
    struct stat st {};
    // Nothing in this test creates the folder, so finding it here shows that the child made it
    // when it took its lock.
    ASSERT_EQ(::stat(c.env.c_str(), &st), 0) << c.env;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u) << c.env;  // made at first use, 0750 at most
  }
  ::setenv("QVL_LOCK_DIR", mine.c_str(), 1);
}

}  // namespace
