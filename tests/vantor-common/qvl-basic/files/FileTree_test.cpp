/*
 * Exercises listing, deleting, copying and moving against real files, folders, links and fifos
 * built in a fresh TempDir for each test. The library calls return a result whose status is 1 on
 * success and a specific error code otherwise; the tests pin those exact codes and then look at
 * the disk to see what changed. Steps inside a test build on what earlier steps left behind, so
 * their order matters. The last test covers the flat C-style functions, which return plain
 * integers instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

using files_test::modeOf;
using velomar::test::readFile;
using velomar::test::TempDir;

namespace {

// Iterating a StringVector yields pointers, so the strings are copied out before sorting. Sorting
// makes the comparisons independent of the order in which the system lists a folder.
std::vector<std::string> sorted(const StringVector& list) {
  std::vector<std::string> out;
  for (const std::string* s : list) out.push_back(*s);
  std::sort(out.begin(), out.end());
  return out;
}

using Names = std::vector<std::string>;

// Links are sorted by what they lead to: a link to a file, a link to a folder, or, when the target
// cannot be found, an entry among the others.
TEST(DirectoryContents, SortsEntriesByKind) {
  TempDir tmp;
  std::string d = tmp.file("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  tmp.write("d/file1", "");
  tmp.write("d/file2", "");
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((d + "/file1").c_str(), (d + "/tofile").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/sub").c_str(), (d + "/todir").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/dangling").c_str()), 0);
  // Relative targets are looked up from the working folder, where this one is missing.
  ASSERT_EQ(::symlink("file1-velomar-absent", (d + "/relative").c_str()), 0);

  FileUtils::DirectoryContents c(d);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(c.is_success());
  EXPECT_EQ(c.path, d);
  EXPECT_EQ(sorted(c.files), (Names{"file1", "file2"}));
  EXPECT_EQ(sorted(c.dirs), (Names{"sub"}));
  EXPECT_EQ(sorted(c.fileLinks), (Names{"tofile"}));
  EXPECT_EQ(sorted(c.dirLinks), (Names{"todir"}));
  // The fifo is neither file nor folder, and the two unresolved links join it here instead of
  // appearing in fileLinks or dirLinks.
  EXPECT_EQ(sorted(c.others), (Names{"dangling", "fifo", "relative"}));

  // A folder that cannot be listed gives an error status and an empty files list, while an empty
  // path is rejected with a different code.
  FileUtils::DirectoryContents missing(tmp.file("missing"));
  EXPECT_EQ(missing.status, 0x14000002);
  EXPECT_FALSE(missing.is_success());
  EXPECT_EQ(missing.files.size(), 0);
  EXPECT_EQ(FileUtils::DirectoryContents("").status, 0x10000003);
}

// Deleting something that is already absent counts as success, so callers need not check for
// existence first. Only the empty path is an error.
TEST(Remove, FilesAndFolders) {
  TempDir tmp;
  EXPECT_EQ(FileUtils::removeFile(tmp.file("missing")).status, 1);
  EXPECT_EQ(FileUtils::removeDir(tmp.file("missing")).status, 1);
  std::string f = tmp.write("f", "x");
  EXPECT_EQ(FileUtils::removeFile(f).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(f));
  ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0755), 0);
  tmp.write("d/x", "");
  // The folder still holds x, so it must survive all three calls. removeFileOrDir reports the same
  // code as removeDir, while removeFile has its own code for being given a folder.
  EXPECT_EQ(FileUtils::removeDir(tmp.file("d")).status, 0x1400000e);
  EXPECT_EQ(FileUtils::removeFile(tmp.file("d")).status, 0x1400000c);
  EXPECT_EQ(FileUtils::removeFileOrDir(tmp.file("d")).status, 0x1400000e);
  // Emptying the folder by hand is what lets the same removeFileOrDir call succeed now.
  ASSERT_EQ(::unlink(tmp.file("d/x").c_str()), 0);
  EXPECT_EQ(FileUtils::removeFileOrDir(tmp.file("d")).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(tmp.file("d")));
  EXPECT_EQ(FileUtils::removeFile("").status, 0x10000003);
}

TEST(Remove, RecursivelyRemovesTreesButNotThroughLinks) {
  TempDir tmp;
  // This folder lies outside the tree and is reachable from it only through links, so losing
  // precious would mean the removal had followed one.
  std::string keep = tmp.file("keep");
  ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
  tmp.write("keep/precious", "data");

  std::string tree = tmp.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/a/b").c_str(), 0755), 0);
  tmp.write("tree/a/b/deep", "x");
  tmp.write("tree/top", "x");
  ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(keep.c_str(), (tree + "/a/todir").c_str()), 0);
  ASSERT_EQ(::symlink((keep + "/precious").c_str(), (tree + "/tofile").c_str()), 0);
  EXPECT_EQ(FileUtils::removeRecursively(tree).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(tree));
  EXPECT_EQ(readFile(keep + "/precious"), "data");

  // When the starting path is itself a link to a folder, only the link goes; the folder behind it
  // is left whole.
  std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(keep.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileUtils::removeRecursively(link).status, 1);
  EXPECT_EQ(::access(link.c_str(), F_OK), -1);  // the link is gone
  // access follows links, so its -1 above proves that the link is gone only because the target is
  // shown here to be still present.
  EXPECT_EQ(readFile(keep + "/precious"), "data");

  EXPECT_EQ(FileUtils::removeRecursively(tmp.file("missing")).status, 1);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // From this working folder "keep" names a real folder, so the refusal is due to the path being
  // relative, not to a missing target. The result is stored and checked only after the old working
  // folder is restored, since that setting is shared by the whole process.
  CommandResult relative = FileUtils::removeRecursively("keep");
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(relative.status, 0x10000003);
  EXPECT_TRUE(FileUtils::fileExists(keep + "/precious"));
}

// These functions act on what a link points to and leave the link itself in place, the reverse of
// removeRecursively on a link.
TEST(Remove, LinkTargets) {
  TempDir tmp;
  std::string target = tmp.write("target", "x");
  std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileUtils::removeLinkTarget(link).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(target));
  EXPECT_EQ(::access(link.c_str(), F_OK), -1);  // dangling now, but still there:
  EXPECT_EQ(FileUtils::readLink(link), target);

  std::string dir = tmp.file("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  tmp.write("dir/x", "");
  std::string dirLink = tmp.file("dirlink");
  ASSERT_EQ(::symlink(dir.c_str(), dirLink.c_str()), 0);
  // The target folder contains x, so a plain folder removal would be refused; the recursive
  // variant has to empty it first.
  EXPECT_EQ(FileUtils::removeLinkTargetRecursively(dirLink).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(dir));
  std::string plain = tmp.write("plain", "");
  EXPECT_EQ(FileUtils::removeLinkTarget(plain).status, 1);  // no link: the path itself
  EXPECT_FALSE(FileUtils::pathExists(plain));
}

TEST(CopyMove, MoveRespectsOverwrite) {
  TempDir tmp;
  std::string a = tmp.write("a", "A");
  std::string b = tmp.write("b", "B");
  // A refused move must leave both files exactly as they were, so the contents of each are read
  // back.
  EXPECT_EQ(FileUtils::moveFile(a, b, false).status, 0x14000010);
  EXPECT_EQ(readFile(a), "A");
  EXPECT_EQ(readFile(b), "B");
  EXPECT_EQ(FileUtils::moveFile(a, b, true).status, 1);
  EXPECT_FALSE(FileUtils::pathExists(a));
  EXPECT_EQ(readFile(b), "A");
  // A missing source gives the same code as a refused overwrite, so the status alone does not tell
  // the two apart.
  EXPECT_EQ(FileUtils::moveFile(tmp.file("missing"), b, true).status, 0x14000010);
  EXPECT_EQ(FileUtils::moveFile("", b, true).status, 0x10000003);
}

TEST(CopyMove, CopyRespectsOverwrite) {
  TempDir tmp;
  std::string big(10000, 'q');
  std::string a = tmp.write("a", big);
  std::string b = tmp.write("b", "B");
  ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
  // The result carries more than a code: message holds the path that caused the failure and
  // context the name of the function. For an existing target without overwrite, that path is the
  // target.
  CommandResult refused = FileUtils::copyFile(a, b, false, 0644);
  EXPECT_EQ(refused.status, 0x14000005);
  EXPECT_EQ(refused.message, b);
  EXPECT_EQ(refused.context, "copyFile");
  EXPECT_EQ(readFile(b), "B");

  EXPECT_EQ(FileUtils::copyFile(a, b, true, 0644).status, 1);
  EXPECT_EQ(readFile(b), big);
  EXPECT_EQ(modeOf(b), 0600u);  // an existing target keeps its mode
  EXPECT_EQ(FileUtils::copyFile(a, tmp.file("new"), false, 0640).status, 1);
  EXPECT_EQ(readFile(tmp.file("new")), big);
  EXPECT_EQ(FileUtils::copyFile(tmp.write("empty", ""), tmp.file("new2"), false, 0640).status, 1);
  EXPECT_TRUE(FileUtils::fileExists(tmp.file("new2")));

  // A missing source is reported with the code used elsewhere for an empty path, whereas a folder
  // as the source gets a separate code and is named in the message.
  EXPECT_EQ(FileUtils::copyFile(tmp.file("missing"), b, true, 0644).status, 0x10000003);
  CommandResult unreadable = FileUtils::copyFile(tmp.path(), tmp.file("fromdir"), true, 0644);
  EXPECT_EQ(unreadable.status, 0x14000006);
  EXPECT_EQ(unreadable.message, tmp.path());
  // The source has 10000 bytes, far over the 64 allowed, so writing the copy has to fail part way.
  // The callback reduces its checks to 0 for the expected result and 1 for anything else, and the
  // outer check compares that number.
  int code = files_test::withFileSizeLimit(64, [&] {
    CommandResult r = FileUtils::copyFile(a, tmp.file("limited"), true, 0644);
    return r.status == 0x14000007 && r.message == tmp.file("limited") ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // The parent folder is not created on demand; the failure has the same code and message form as
  // a refused overwrite.
  CommandResult noFolder = FileUtils::copyFile(a, tmp.file("no/such"), true, 0644);
  EXPECT_EQ(noFolder.status, 0x14000005);
  EXPECT_EQ(noFolder.message, tmp.file("no/such"));
}

TEST(CopyMove, Symlinks) {
  TempDir tmp;
  // The link text is 301 characters long and its target need not exist: the copy must reproduce
  // the text in full without resolving it.
  std::string longTarget = "/" + std::string(300, 't');
  ASSERT_EQ(::symlink(longTarget.c_str(), tmp.file("long").c_str()), 0);
  EXPECT_EQ(FileUtils::copySymlink(tmp.file("long"), tmp.file("copy"), false).status, 1);
  EXPECT_EQ(FileUtils::readLink(tmp.file("copy")), longTarget);

  std::string target = tmp.write("target", "x");
  ASSERT_EQ(::symlink(target.c_str(), tmp.file("link").c_str()), 0);
  std::string regular = tmp.write("regular", "r");
  // With overwrite set, a regular file in the way is replaced by the link, not written through.
  EXPECT_EQ(FileUtils::copySymlink(tmp.file("link"), regular, true).status, 1);
  EXPECT_EQ(FileUtils::readLink(regular), target);

  ASSERT_EQ(::symlink("/nowhere", tmp.file("dangling").c_str()), 0);
  // A dangling link at the destination is not replaced even with overwrite set, and the message
  // names the destination.
  CommandResult r = FileUtils::copySymlink(tmp.file("link"), tmp.file("dangling"), true);
  EXPECT_EQ(r.status, 0x14000007);
  EXPECT_EQ(r.message, tmp.file("dangling"));
  EXPECT_EQ(r.context, "copySymlink");
  // If the source is not a link, the message names the source instead, so the path in it shows
  // which side failed.
  CommandResult notLink = FileUtils::copySymlink(target, tmp.file("other"), false);
  EXPECT_EQ(notLink.status, 0x14000006);
  EXPECT_EQ(notLink.message, target);
}

// The third argument allows overwriting and the fourth asks for links to be copied as well.
// Subfolders are not descended into or created.
TEST(CopyMove, CopyDirIsFlat) {
  TempDir tmp;
  std::string from = tmp.file("from");
  std::string to = tmp.file("to");
  ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  EXPECT_EQ(FileUtils::copyDir(from, to, false, true).status, 1);  // empty source

  tmp.write("from/f", "F");
  ASSERT_EQ(::mkdir((from + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((from + "/f").c_str(), (from + "/flink").c_str()), 0);
  ASSERT_EQ(::symlink((from + "/sub").c_str(), (from + "/dlink").c_str()), 0);
  EXPECT_EQ(FileUtils::copyDir(from, to, false, false).status, 1);
  EXPECT_EQ(readFile(to + "/f"), "F");
  EXPECT_FALSE(FileUtils::pathExists(to + "/sub"));
  EXPECT_FALSE(FileUtils::pathExists(to + "/flink"));

  // One entry failing does not stop the rest: f is refused because it exists, yet both links are
  // still copied. They keep their original text and so point back into the source folder.
  EXPECT_EQ(FileUtils::copyDir(from, to, false, true).status, 0x14000011);  // f exists now
  EXPECT_EQ(FileUtils::readLink(to + "/flink"), from + "/f");
  EXPECT_EQ(FileUtils::readLink(to + "/dlink"), from + "/sub");
  EXPECT_EQ(FileUtils::copyDir(from, to, true, false).status, 1);

  // The destination folder must already exist. Its absence shows up as the same overall code as a
  // single entry that could not be copied.
  EXPECT_EQ(FileUtils::copyDir(from, tmp.file("missing"), true, false).status, 0x14000011);
  // When the source cannot be listed, the status is the one DirectoryContents gives for a missing
  // folder, with that folder as the message.
  CommandResult unlisted = FileUtils::copyDir(tmp.file("missing"), to, true, true);
  EXPECT_FALSE(unlisted.is_success());
  EXPECT_EQ(unlisted.status, 0x14000002);
  EXPECT_EQ(unlisted.message, tmp.file("missing"));
}

// A rename cannot cross file systems, so the data has to be copied and the source deleted.
// Mounting over other creates that boundary, which is why the test needs root.
TEST(CopyMove, MoveAcrossFileSystemsKeepsTheMode) {
  VELOMAR_REQUIRE_ROOT();
  TempDir tmp;
  std::string other = tmp.file("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  velomar::test::runInPrivateMounts(
      [&] {
        std::string key = tmp.write("key", "secret");
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
        std::string moved = other + "/key";
        std::string existing = other + "/existing";
        // Both this file and its mode are set up inside the callback, because a mount hides
        // whatever its folder held before.
        ASSERT_EQ(FileUtils::writeFile(existing, "old", false).status, 1);
        ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);

        EXPECT_EQ(FileUtils::moveFile(key, moved, false).status, 1);
        EXPECT_FALSE(FileUtils::pathExists(key));
        EXPECT_EQ(readFile(moved), "secret");
        EXPECT_EQ(modeOf(moved), 0600u);

        // The source has mode 0600 and the target 0644. After the move the target must be 0600, so
        // a private file does not become readable by others; copyFile, by contrast, keeps the mode
        // of an existing target.
        std::string key2 = tmp.write("key2", "second");
        ASSERT_EQ(::chmod(key2.c_str(), 0600), 0);
        EXPECT_EQ(FileUtils::moveFile(key2, existing, true).status, 1);
        EXPECT_EQ(readFile(existing), "second");
        EXPECT_EQ(modeOf(existing), 0600u);
      },
      {{other}});
}

// The conventions differ: the copy function returns 1 for success and 0 for failure, while the
// move and remove functions return 0 for success and 1 for failure.
TEST(FlatFileFunctions, ReturnConventions) {
  TempDir tmp;
  std::string a = tmp.write("a", "A");
  std::string dir = tmp.file("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  tmp.write("dir/x", "");
  // The calls run while the array is being built, and a braced list is evaluated from top to
  // bottom, so the rows are steps of one sequence. The first creates b, the third is refused
  // because b exists, and the fourth moves b to m. Reordering rows changes their results.
  const struct {
    const char* name;
    int got;
    int want;
  } cases[] = {
      {"copy succeeds", fileutils_copy_file(a.c_str(), tmp.file("b").c_str(), 0), 1},
      {"copy fails", fileutils_copy_file(tmp.file("missing").c_str(), tmp.file("c").c_str(), 1), 0},
      {"copy refuses", fileutils_copy_file(a.c_str(), tmp.file("b").c_str(), 0), 0},
      {"move succeeds", fileutils_move_file(tmp.file("b").c_str(), tmp.file("m").c_str(), 0), 0},
      {"move refuses", fileutils_move_file(a.c_str(), tmp.file("m").c_str(), 0), 1},
      {"remove file", fileutils_remove_file(tmp.file("m").c_str()), 0},
      {"remove file of a folder", fileutils_remove_file(dir.c_str()), 1},
      {"remove full folder", fileutils_remove_dir(dir.c_str()), 1},
      {"remove either, full folder", fileutils_remove_fileordir(dir.c_str()), 1},
      {"remove relative tree", fileutils_remove_recursively("dir"), 1},
      {"remove tree", fileutils_remove_recursively(dir.c_str()), 0},
      {"remove missing folder", fileutils_remove_dir(dir.c_str()), 0},
      {"remove either, file", fileutils_remove_fileordir(a.c_str()), 0},
  };
  // By now every call has been made; the loop only compares the stored results, so a mismatch in
  // one row does not prevent the others from being reported.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_FALSE(FileUtils::pathExists(a));
}

}  // namespace
