/*
 * Checks path string handling, reading and writing of files, queries about files, creation of
 * unique files, and folder and mode changes. The usual pattern is to prepare a file in a TempDir,
 * call the function, compare its status with 1 or an exact error code, and then read back the
 * contents or mode. Output arguments often start with junk, so that a function which fails to set
 * them is noticed. Tests that alter process-wide state, such as the working folder or the clock,
 * restore it, use a scoped object or run in a child; the log emitter stays installed.
 */
#include "vantor-common/qvl-basic/files/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

using files_test::modeOf;
using velomar::test::readFile;
using velomar::test::TempDir;

namespace {

// The split is made at the last slash, which is itself dropped: "a/b/" gives an empty name and
// "a/b", and "/x" gives an empty folder, not "/". Without a slash both functions return the whole
// input.
TEST(FilePaths, NamesAndFolders) {
  const struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"a/b/c", "c", "a/b"}, {"name", "name", "name"}, {"a/b/", "", "a/b"}, {"/x", "x", ""}, {"", "", ""},
  };
  for (const auto& c : cases) {
    // Starting from junk shows that the outputs are overwritten even when the right answer is an
    // empty string.
    std::string base = "junk";
    std::string dir = "junk";
    FileUtils::path_basename(c.path, base);
    FileUtils::path_dirname(c.path, dir);
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(dir, c.dir) << c.path;
  }
  const struct {
    const char* in;
    const char* out;
  } seps[] = {{"", ""}, {"a/", "a/"}, {"a", "a/"}, {"/", "/"}};
  // An empty path stays empty; adding a slash would turn it into the root folder.
  for (const auto& c : seps) {
    std::string s = c.in;
    EXPECT_EQ(FileUtils::trailing_dirsep(s), c.out);
  }
}

// A slash is inserted only where the text so far does not already end in one, and an empty piece
// adds neither text nor slash. A leading slash on a later piece is kept, so "a" and "/b" give
// "a//b". The previous value of out is discarded.
TEST(FilePaths, JoinSkipsEmptyPieces) {
  std::string out = "old";
  FileUtils::join_filename(out, "a", "b", "c");
  EXPECT_EQ(out, "a/b/c");
  FileUtils::join_filename(out, "/", "etc");
  EXPECT_EQ(out, "/etc");
  FileUtils::join_filename(out, "a/", "b");
  EXPECT_EQ(out, "a/b");
  FileUtils::join_filename(out, "a", "", "b");
  EXPECT_EQ(out, "a/b");
  FileUtils::join_filename(out, "", "x");
  EXPECT_EQ(out, "x");
  FileUtils::join_filename(out, "a", "/b");
  EXPECT_EQ(out, "a//b");
  FileUtils::join_filename(out, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10");
  EXPECT_EQ(out, "1/2/3/4/5/6/7/8/9/10");
}

TEST(FilePaths, FixedFoldersAndTheirFlatCopies) {
  std::string out;
  EXPECT_EQ(FileUtils::getBinariesDirectory(), "/opt/qvl/");
  EXPECT_EQ(FileUtils::getBinariesDirectoryForDebugging(out).status, 1);
  EXPECT_EQ(out, "/opt/qvl/");
  FileUtils::makeTempFilename(out, "x.txt");
  EXPECT_EQ(out, "/tmp/x.txt");
  EXPECT_EQ(FileUtils::quoteFileName("a b"), "a b");

  // Sixteen bytes are the exact fit for the longest name below: 5 for "/tmp/", 10 digits and the
  // closing NUL. One more character needs 17, so that call returns 1 and leaves the earlier text
  // in the buffer.
  char buf[16];
  EXPECT_EQ(fileutils_tempdir_path(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/tmp/");
  EXPECT_EQ(fileutils_maketempfilename(buf, sizeof(buf), "0123456789"), 0);
  EXPECT_STREQ(buf, "/tmp/0123456789");
  EXPECT_EQ(fileutils_maketempfilename(buf, sizeof(buf), "0123456789a"), 1);
  EXPECT_STREQ(buf, "/tmp/0123456789");

  TempDir tmp;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The result is kept and checked only after the working folder is restored, so a failed check
  // cannot leave later tests running inside the temporary folder.
  CommandResult r = FileUtils::getWorkingDirectory(out);
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(r.status, 1);
  // getcwd reports a path with links resolved, so the expected value has to be resolved as well in
  // case the temporary folder is reached through a link.
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(out, real);

  std::string gone = tmp.file("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  // The callback deletes its own working folder and never leaves it, so it must not run in the
  // test process itself. It returns 10 if the setup fails, 1 for a wrong result and 0 when the
  // error is reported and the output has been cleared.
  int code = files_test::inChild([&] {
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return 10;
    std::string dir = "junk";
    return FileUtils::getWorkingDirectory(dir).status == 0x14000012 && dir.empty() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

struct LinesCase {
  const char* name;
  // A std::string rather than a C string, because some cases contain NUL bytes and give their
  // length explicitly.
  std::string content;
  std::vector<std::string> lines;
};

// Both overloads are run on every case and must agree. A line loses its newline and all carriage
// returns just before it, and a NUL hides the rest of its line only: "a\0b\nc\n" gives "a" and
// "c". A newline at the very end does not start another, empty line.
TEST(FileRead, LinesWithoutTheirEnds) {
  // With 498 characters in front, the carriage return is at offset 498 and the newline at 499, so
  // the pair is tested far from the start of the file.
  const std::string x498(498, 'x');
  const LinesCase cases[] = {
      {"crlf", "one\r\ntwo", {"one", "two"}},
      {"blank last line", "x\n\n", {"x", ""}},
      {"empty", "", {}},
      {"final line end adds nothing", "a\nb\n", {"a", "b"}},
      {"inner CR stays", "a\rb\n", {"a\rb"}},
      {"every trailing CR goes", "a\r\r\n", {"a"}},
      {"text ends at NUL", std::string("a\0b\nc\n", 6), {"a", "c"}},
      {"NUL at a line's start ends nothing", std::string("\0x\ny\n", 5), {"", "y"}},
      {"CRLF at any offset", x498 + "\r\n" + "y\n", {x498, "y"}},
      {"long line", std::string(70000, 'q') + "\nz", {std::string(70000, 'q'), "z"}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string path = tmp.write("f", c.content);
    // The stale entry must disappear: reading replaces the list and does not append to it.
    std::vector<std::string> lines{"stale"};
    EXPECT_EQ(FileUtils::readTextFile(lines, path).status, 1) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    StringVector list;
    list.append("stale");
    EXPECT_EQ(FileUtils::readTextFile(list, path).status, 1) << c.name;
    // This has to be an ASSERT, since the loop below indexes the expected lines by the size of the
    // list.
    ASSERT_EQ(list.size(), static_cast<int>(c.lines.size())) << c.name;
    for (int i = 0; i < list.size(); ++i) EXPECT_EQ(list.fetch(i), c.lines[i]) << c.name;
  }
}

// A missing file and a folder share one code here; the empty path has its own.
TEST(FileRead, RefusesWhatIsNoReadableFile) {
  TempDir tmp;
  std::vector<std::string> lines;
  EXPECT_EQ(FileUtils::readTextFile(lines, tmp.file("missing")).status, 0x14000005);
  EXPECT_EQ(FileUtils::readTextFile(lines, tmp.path()).status, 0x14000005);
  EXPECT_EQ(FileUtils::readTextFile(lines, "").status, 0x10000003);
}

TEST(FileRead, LineOverTheLimitFailsTheRead) {
  TempDir tmp;
  std::vector<std::string> lines;
  // The limit counts the characters of a line without its newline, and a line of exactly that
  // length is still accepted.
  std::string atLimit = "first\n" + std::string(FileUtils::kMaxLineBytes, 'x') + "\nlast\n";
  EXPECT_EQ(FileUtils::readTextFile(lines, tmp.write("ok", atLimit)).status, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), FileUtils::kMaxLineBytes);

  // A single character over the limit fails the whole read, even though the lines around it are
  // short.
  std::string over = "first\n" + std::string(FileUtils::kMaxLineBytes + 1, 'x') + "\nlast\n";
  std::string path = tmp.write("over", over);
  EXPECT_EQ(FileUtils::readTextFile(lines, path).status, 0x14000006);
  std::string line = "junk";
  EXPECT_EQ(FileUtils::readOneLine(line, path).status, 1);  // stops at the first line
  EXPECT_EQ(line, "first");
  // The overlong line consists of blanks and would be skipped if it were shorter. The length is
  // checked first, so the read fails before reaching "value", and the output is cleared of the
  // earlier "first".
  path = tmp.write("over-first", std::string(FileUtils::kMaxLineBytes + 1, ' ') + "\nvalue\n");
  EXPECT_EQ(FileUtils::readOneLine(line, path).status, 0x14000006);
  EXPECT_EQ(line, "");
}

// Lines holding only whitespace are skipped and the first other line is trimmed at both ends,
// while inner spaces stay: " x y " gives "x y".
TEST(FileRead, OneLineIsTheFirstNonBlankTrimmed) {
  const struct {
    const char* content;
    const char* line;
  } cases[] = {
      {"\n\n  value  \n", "value"}, {"", ""}, {" \t\n\r\n", ""}, {"\t\n x y \nz", "x y"}, {"only", "only"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(FileUtils::readOneLine(out, tmp.write("f", c.content)).status, 1) << c.content;
    EXPECT_EQ(out, c.line) << c.content;
  }
  std::string out = "junk";
  // Unlike readTextFile, a missing file or a folder is a success with an empty result, so callers
  // cannot tell it from a blank file by the status.
  EXPECT_EQ(FileUtils::readOneLine(out, tmp.file("missing")).status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(FileUtils::readOneLine(out, tmp.path()).status, 1);
  EXPECT_EQ(FileUtils::readOneLine(out, "").status, 0x10000003);
}

TEST(FileRead, BinaryWholeFile) {
  TempDir tmp;
  std::vector<char> data{'z'};
  EXPECT_EQ(FileUtils::readBinaryFile(data, tmp.write("empty", "")).status, 1);
  EXPECT_TRUE(data.empty());
  // The explicit length of 6 keeps the bytes after the NUL. Nothing is translated in a binary
  // read, so the NUL, the CRLF and the 0xff byte all come back.
  std::string bytes("a\0b\r\n\xff", 6);
  EXPECT_EQ(FileUtils::readBinaryFile(data, tmp.write("bin", bytes)).status, 1);
  EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
  EXPECT_EQ(FileUtils::readBinaryFile(data, tmp.file("missing")).status, 0x14000004);
  EXPECT_EQ(FileUtils::readBinaryFile(data, "").status, 0x10000003);
}

TEST(FileWrite, ReplacesContentsWithMode0640) {
  TempDir tmp;
  std::string path = tmp.write("f", "old contents that are longer\n");
  // Setting another mode first shows that writing resets an existing file to 0640, unlike
  // copyFile, which leaves the mode of its target alone.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Each entry is cut at its first NUL and followed by a newline, so "a", "b\0c" and "" become
  // "a\nb\n\n". The old text was longer, so a missing truncation would show.
  EXPECT_EQ(FileUtils::writeFile(path, std::vector<std::string>{"a", std::string("b\0c", 3), ""}).status, 1);
  EXPECT_EQ(readFile(path), "a\nb\n\n");
  EXPECT_EQ(modeOf(path), 0640u);

  StringVector lines;
  lines.append("x");
  lines.append("y");
  EXPECT_EQ(FileUtils::writeFile(path, lines).status, 1);
  EXPECT_EQ(readFile(path), "x\ny\n");
  // The last argument decides whether a newline is added after the text.
  EXPECT_EQ(FileUtils::writeFile(path, "text", true).status, 1);
  EXPECT_EQ(readFile(path), "text\n");
  EXPECT_EQ(FileUtils::writeFile(path, "text", false).status, 1);
  EXPECT_EQ(readFile(path), "text");
  EXPECT_EQ(FileUtils::writeBinaryFile(path, "\0\1", 2).status, 1);
  EXPECT_EQ(readFile(path), std::string("\0\1", 2));
  // A null pointer is accepted together with a size of 0 and leaves an empty file.
  EXPECT_EQ(FileUtils::writeBinaryFile(path, nullptr, 0).status, 1);
  EXPECT_EQ(readFile(path), "");

  EXPECT_EQ(FileUtils::writeFile("", "x", true).status, 0x10000003);
  EXPECT_EQ(FileUtils::writeFile(tmp.file("no/such/folder"), "x", true).status, 0x14000005);
}

TEST(FileWrite, FailedWriteIsReported) {
  TempDir tmp;
  std::string path = tmp.file("big");
  // Both writes try to put 100000 bytes where 64 are allowed. The codes 11 and 12 tell which of
  // the two functions failed to report the error.
  int code = files_test::withFileSizeLimit(64, [&] {
    if (FileUtils::writeFile(path, std::string(100000, 'x'), true).status != 0x14000007) return 11;
    if (FileUtils::writeBinaryFile(path, std::string(100000, 'y').data(), 100000).status != 0x14000007)
      return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// All kind checks look through links, so a link to a file counts as a file and a dangling link
// counts as absent.
TEST(FileFacts, KindsFollowLinks) {
  TempDir tmp;
  std::string file = tmp.write("file", "12345");
  ASSERT_EQ(::mkdir(tmp.file("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
  const struct {
    const char* name;
    bool exists, file, dir, fifo;
  } cases[] = {
      {"file", true, true, false, false},       {"dir", true, false, true, false},
      {"fifo", true, false, false, true},       {"link", true, true, false, false},
      {"dangling", false, false, false, false}, {"missing", false, false, false, false},
  };
  for (const auto& c : cases) {
    std::string p = tmp.file(c.name);
    EXPECT_EQ(FileUtils::pathExists(p), c.exists) << c.name;
    EXPECT_EQ(FileUtils::fileExists(p), c.file) << c.name;
    EXPECT_EQ(FileUtils::dirExists(p), c.dir) << c.name;
    EXPECT_EQ(FileUtils::fifoExists(p), c.fifo) << c.name;
    EXPECT_FALSE(FileUtils::sockExists(p)) << c.name;
    EXPECT_EQ(fileutils_file_exists(p.c_str()), c.file ? 1 : 0) << c.name;
  }
  EXPECT_FALSE(FileUtils::pathExists(""));
  // The size is that of the linked file, 5 bytes for "12345", not the length of the link text.
  // Failure is -1, which keeps it distinct from an empty file.
  EXPECT_EQ(FileUtils::getFileSize(tmp.file("link")), 5);
  EXPECT_EQ(FileUtils::getFileSize(tmp.file("missing")), -1);
  EXPECT_EQ(FileUtils::getFileSize(""), -1);
  EXPECT_EQ(FileUtils::readLink(tmp.file("link")), file);
  EXPECT_EQ(FileUtils::readLink(file), "");

  EXPECT_FALSE(FileUtils::fifoHasReader(tmp.file("fifo")));
  // Opening without blocking is essential: a plain open for reading would wait until a writer
  // appeared, and there is none.
  int reader = ::open(tmp.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(FileUtils::fifoHasReader(tmp.file("fifo")));
  ::close(reader);
}

TEST(FileFacts, ModificationTimeAndRecency) {
  TempDir tmp;
  std::string path = tmp.write("f", "x");
  // The second entry is the modification time, set 0.9 s past the whole second. The result is in
  // microseconds but has only whole-second precision.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 900'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(FileUtils::getFileModifiedDate(path), 1'700'000'000'000'000);  // fraction dropped
  EXPECT_EQ(FileUtils::getFileModifiedDate(tmp.file("missing")), 0);

  // The clock stands 10 s after the file's whole-second time, an age of 10,000,000 microseconds.
  // The age must be strictly below the limit, so 10,000,001 passes and 10,000,000 does not.
  velomar::test::ManualClock clock(1, 1'700'000'010'000'000);
  velomar::test::ScopedClock installed(clock);
  EXPECT_TRUE(FileUtils::fileIsRecent(path, 10'000'001));
  EXPECT_FALSE(FileUtils::fileIsRecent(path, 10'000'000));
  EXPECT_FALSE(FileUtils::fileIsRecent(tmp.path(), 100'000'000));  // no regular file
}

// The result is true when the files differ. Equal sizes are not enough: the last case changes only
// the byte at offset 1500 of 2500, so the comparison must go well beyond the start.
TEST(FileFacts, DiffFile) {
  TempDir tmp;
  std::string big(2500, 'a');
  std::string bigOther = big;
  bigOther[1500] = 'b';
  const struct {
    const char* name;
    std::string a, b;
    bool differ;
  } cases[] = {
      {"same", "abc", "abc", false}, {"same size", "abc", "abd", true}, {"sizes", "abc", "abcd", true},
      {"empty", "", "", false},      {"blocks", big, big, false},       {"second block", big, bigOther, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileUtils::diffFile(tmp.write("a", c.a), tmp.write("b", c.b)), c.differ) << c.name;
  // A file that cannot be read counts as different, even when both are missing, so false means
  // that two readable files really matched.
  EXPECT_TRUE(FileUtils::diffFile(tmp.file("a"), tmp.file("missing")));
  EXPECT_TRUE(FileUtils::diffFile(tmp.file("missing"), tmp.file("missing2")));
}

// A unique name is the base, a dot and six more characters, which explains the 7 added below. The
// mode must be exactly the one asked for, so it cannot be left to file creation alone, where the
// umask would remove bits.
TEST(UniqueFiles, FreshNamesWithExactMode) {
  TempDir tmp;
  std::string base = tmp.file("x");
  std::string first;
  std::string second;
  FILE* a = FileUtils::makeUniqueFile(base, first, 0666);
  FILE* b = FileUtils::makeUniqueFile(base, second, 0666);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(first, second);
  for (const auto& p : {first, second}) {
    EXPECT_EQ(p.size(), base.size() + 7) << p;
    EXPECT_EQ(p.compare(0, base.size() + 1, base + "."), 0) << p;
    EXPECT_EQ(modeOf(p), 0666u) << p;  // not reduced by the umask
  }
  EXPECT_EQ(std::fputs("hello", a), 1);
  // Closing flushes the buffered text; before that, reading the file by name might not show
  // "hello".
  safe_fclose(a);
  safe_fclose(b);
  safe_fclose(nullptr);
  EXPECT_EQ(readFile(first), "hello");

  char* name = nullptr;
  // The flat variant hands over two things the caller must release: the open stream and the name,
  // which is freed with free.
  FILE* c = fileutils_mkunique(base.c_str(), &name);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(modeOf(name), 0644u);
  std::fclose(c);
  std::free(name);
}

TEST(UniqueFiles, TempFilesAndFailuresAreLogged) {
  // The emitter keeps using this list and is not uninstalled at the end, so the list is static to
  // outlive the test body.
  static std::vector<CapturedLine> lines;
  BasicLog::set_emitter(new CaptureEmitter(lines));
  lines.clear();

  std::string baseName = "velomar-unique-" + std::to_string(::getpid());
  std::string p1 = FileUtils::makeUniqueTempFile(baseName, 0600);
  std::string p2 = FileUtils::makeUniqueTempFile(baseName, 0600);
  ASSERT_FALSE(p1.empty());
  ASSERT_FALSE(p2.empty());
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1.rfind("/tmp/" + baseName + ".", 0), 0u);
  // Five characters for "/tmp/", then the base name, then the dot and six further characters.
  EXPECT_EQ(p1.size(), 5 + baseName.size() + 7);
  EXPECT_TRUE(FileUtils::fileExists(p1));
  EXPECT_EQ(modeOf(p2), 0600u);
  ::unlink(p1.c_str());
  ::unlink(p2.c_str());
  EXPECT_TRUE(lines.empty());

  std::string path = "unchanged";
  // On failure the output path is left untouched, so the null result is the only sign the caller
  // gets besides the log.
  EXPECT_EQ(FileUtils::makeUniqueFile("/nonexistent-velomar/x", path, 0600), nullptr);
  EXPECT_EQ(path, "unchanged");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0].content, "failed to open file: error=No such file or directory");
  EXPECT_EQ(lines[0].source, "basiclib");
  EXPECT_EQ(lines[0].level, QVL_LOGLEVEL_ERROR);

  lines.clear();
  EXPECT_EQ(FileUtils::makeUniqueTempFile("no-such-folder/x", 0600), "");
  // The 11 lines logged by the failed makeUniqueFile are followed by one from makeUniqueTempFile
  // itself, so the last is at index 11.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[11].content, "makeUniqueTempFile failed: baseName=no-such-folder/x");
  // With the 7 added characters the name reaches 4096, which leaves no room for the closing NUL
  // within the Linux path limit.
  EXPECT_EQ(FileUtils::makeUniqueFile(std::string(4089, 'a'), path, 0600), nullptr);  // name too long
}

TEST(Folders, MakeDirAndSetAccess) {
  TempDir tmp;
  EXPECT_EQ(FileUtils::makeDir(tmp.file("d"), 0700).status, 1);
  EXPECT_TRUE(FileUtils::dirExists(tmp.file("d")));
  // Repeating the call is harmless: an existing entry counts as success. The next check shows that
  // this holds even for a regular file, so success does not prove that a folder is there.
  EXPECT_EQ(FileUtils::makeDir(tmp.file("d"), 0700).status, 1);
  EXPECT_EQ(FileUtils::makeDir(tmp.write("f", ""), 0700).status, 1);  // something of that name exists
  // Only the last folder of a path is created; a missing parent is an error.
  EXPECT_EQ(FileUtils::makeDir(tmp.file("no/parent"), 0700).status, 0x1400000f);
  EXPECT_EQ(FileUtils::makeDir("", 0700).status, 0x10000003);

  EXPECT_EQ(FileUtils::setAccess(tmp.file("f"), 0604).status, 1);
  EXPECT_EQ(modeOf(tmp.file("f")), 0604u);
  EXPECT_EQ(FileUtils::setAccess(tmp.file("missing"), 0604).status, 0x14000008);
  // procfs refuses every mode change: asking for the mode it has is still a success.
  std::string proc = "/proc/" + std::to_string(::getpid()) + "/status";
  EXPECT_EQ(FileUtils::setAccess(proc, modeOf(proc)).status, 1);
  // 0400 differs from the current mode, so a real change is needed and the refusal by procfs is
  // reported.
  EXPECT_EQ(FileUtils::setAccess(proc, 0400).status, 0x14000008);
  EXPECT_EQ(FileUtils::setAccess("", 0604).status, 0x10000003);
}

}  // namespace
