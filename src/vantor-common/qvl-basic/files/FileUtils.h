// The file-system toolbox: existence tests, whole-file reads and writes,
// unique files, folders and modes, listings, copying, moving and removing.
// Nothing here throws on a file-system failure; results are CommandResults
// with the base library's status codes, bools or plain values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/QVSTR.h"
#include "vantor-common/qvl-basic/core/StringVector.h"
#include "vantor-common/qvl-basic/status/CommandResult.h"

class FileUtils {
 public:
  using ACCESSMODE = mode_t;

  // Lines longer than this (line end not counted) make a text read fail.
  static constexpr size_t kMaxLineBytes = 10'000'000;

  class DirectoryContents {
   public:
    explicit DirectoryContents(const QVSTR& folder);
    bool is_success() const { return CommandResult(status).is_success(); }

    std::string path;
    int32_t status;
    StringVector dirs;
    StringVector files;
    StringVector dirLinks;
    StringVector fileLinks;
    StringVector others;  // dangling links, FIFOs, sockets, devices, unreported kinds
  };

  // Folders and path text.
  static std::string getBinariesDirectory();
  static CommandResult getBinariesDirectory(std::string& out);
  static CommandResult getBinariesDirectoryForDebugging(std::string& out);
  static CommandResult getWorkingDirectory(std::string& out);
  static void tempdir_path(std::string& out);
  static void makeTempFilename(std::string& out, const QVSTR& name);
  static void lockdir_path(std::string& out);
  static void makeLockFilename(std::string& out, const QVSTR& name);
  static std::string& trailing_dirsep(std::string& path);
  static void path_basename(const std::string& path, std::string& out);
  static void path_dirname(const std::string& path, std::string& out);
  static void join_filename(std::string& out, const QVSTR& p1, const QVSTR& p2 = QVSTR::empty(),
                            const QVSTR& p3 = QVSTR::empty(), const QVSTR& p4 = QVSTR::empty(),
                            const QVSTR& p5 = QVSTR::empty(), const QVSTR& p6 = QVSTR::empty(),
                            const QVSTR& p7 = QVSTR::empty(), const QVSTR& p8 = QVSTR::empty(),
                            const QVSTR& p9 = QVSTR::empty(), const QVSTR& p10 = QVSTR::empty());
  static std::string quoteFileName(const std::string& name);

  // Tests and facts; all follow symbolic links.
  static bool pathExists(const QVSTR& path);
  static bool fileExists(const QVSTR& path);
  static bool dirExists(const QVSTR& path);
  static bool fifoExists(const QVSTR& path);
  static bool sockExists(const QVSTR& path);
  static bool fifoHasReader(const QVSTR& path);
  static bool fileIsRecent(const QVSTR& path, long window);
  static int64_t getFileSize(const QVSTR& path);
  static int64_t getFileModifiedDate(const QVSTR& path);
  static std::string readLink(const std::string& path);
  static bool diffFile(const QVSTR& a, const QVSTR& b);

  // Reading. A line longer than kMaxLineBytes fails the read with
  // "stdlib error: file read".
  static CommandResult readOneLine(std::string& out, const QVSTR& path);
  static CommandResult readTextFile(std::vector<std::string>& lines, const QVSTR& path);
  static CommandResult readTextFile(StringVector& lines, const QVSTR& path);
  static CommandResult readBinaryFile(std::vector<char>& data, const QVSTR& path);

  // Writing: replaces the contents in place, mode 0640.
  static CommandResult writeFile(const QVSTR& path, const std::vector<std::string>& lines);
  static CommandResult writeFile(const QVSTR& path, const StringVector& lines);
  static CommandResult writeFile(const QVSTR& path, const QVSTR& text, bool newline);
  static CommandResult writeBinaryFile(const QVSTR& path, const char* data, unsigned size);
  // A new file named base + "." + six generated characters, with exactly
  // `mode`; the caller owns the stream.
  static FILE* makeUniqueFile(const QVSTR& base, std::string& path, ACCESSMODE mode);
  static std::string makeUniqueTempFile(const std::string& baseName, ACCESSMODE mode);

  // Folders and access.
  static CommandResult makeDir(const QVSTR& path, ACCESSMODE mode);
  static CommandResult setAccess(const QVSTR& path, ACCESSMODE mode);

  // Removing; a missing path counts as removed.
  static CommandResult removeFile(const QVSTR& path);
  static CommandResult removeDir(const QVSTR& path);
  static CommandResult removeFileOrDir(const QVSTR& path);
  static CommandResult removeRecursively(const QVSTR& path);
  static CommandResult removeLinkTarget(const std::string& link);
  static CommandResult removeLinkTargetRecursively(const std::string& link);

  // Copying and moving.
  static CommandResult moveFile(const QVSTR& from, const QVSTR& to, bool overwrite);
  static CommandResult copyFile(const QVSTR& from, const QVSTR& to, bool overwrite, ACCESSMODE mode);
  static CommandResult copySymlink(const QVSTR& from, const QVSTR& to, bool overwrite);
  static CommandResult copyDir(const std::string& from, const std::string& to, bool overwrite,
                               bool withLinks);
};

void safe_fclose(FILE* f);

extern "C" {
int fileutils_file_exists(const char* path);
int fileutils_remove_file(const char* path);
int fileutils_remove_dir(const char* path);
int fileutils_remove_fileordir(const char* path);
int fileutils_remove_recursively(const char* path);
// 0 on success, 1 on failure.
int fileutils_move_file(const char* from, const char* to, int overwrite);
// 1 on success, 0 on failure.
int fileutils_copy_file(const char* from, const char* to, int overwrite);
// *path receives a malloc'ed copy of the name, which the caller frees.
FILE* fileutils_mkunique(const char* base, char** path);
// 0 when the whole text fitted into buf, 1 when it was cut.
int fileutils_tempdir_path(char* buf, int size);
int fileutils_maketempfilename(char* buf, int size, const char* name);
}
