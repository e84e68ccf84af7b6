// Files written so that a failure or a power cut leaves either what was
// there or all of the new text: a new file beside the target, written in
// full, synced, then renamed over it. Syncing the folder, which makes the
// rename last, is the caller's.
//
//   qvl_files::replaceFileContents(path, text, {.exactMode = 0600});
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace qvl_files {

// What a write has made durable, in order; `from` is a rename's temporary
// name.
enum class WriteStep { Written, Synced, Renamed };
using WriteObserver = std::function<void(WriteStep step, const std::string& path, const std::string& from)>;

struct WriteOptions {
  // The file's permission bits; -1: those of the file replaced, or of a
  // plain create (0666 less the umask) for a new one.
  int exactMode = -1;
  // The owner of this file, and its mode unless exactMode is given.
  const struct stat* like = nullptr;
  // A name in the target's folder to write through, replacing what is
  // there, instead of a new unique one beside the target.
  std::string temporary = {};
  // Told each step, for tests that end the process after any one of them.
  WriteObserver observer = {};
};

// Creates `path`, which must not exist, holding all of `text`, synced. On a
// failure nothing is left at `path` and errno says why.
bool writeNewFile(const std::string& path, std::string_view text, const WriteOptions& options = {});

// Replaces the file at `path` with `text` through a new file and a rename,
// so readers see the old or the new contents and a failure leaves the old
// file whole. An existing file keeps its owner, and its mode unless one is
// given; a symbolic link is
// followed, not replaced. STATUS_SUCCESS, or STATUS_ERR_OPEN, _WRITE or
// _RENAME with errno saying why.
int replaceFileContents(const std::string& path, std::string_view text, const WriteOptions& options = {});

}  // namespace qvl_files
