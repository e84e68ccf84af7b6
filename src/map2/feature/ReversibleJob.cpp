#include "map2/feature/ReversibleJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/SyncedFiles.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/status/errorutils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

BasicLog::Source* reversibleJobLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

const char* const kDebugSetting = "config_restore_debug";

std::string debugSettingPath() {
  return DeviceUtils::getStatePath(kDebugSetting);
}

bool debugSettingPresent() {
  return FileUtils::fileExists(debugSettingPath());
}

std::string jobBaseName(const std::string& path) {
  std::string out;
  FileUtils::path_basename(path, out);
  return out;
}

// Filled by static initialisers only, before any thread runs.
std::vector<ReversibleJob::StartRecovery>& startRecoveries() {
  static std::vector<ReversibleJob::StartRecovery> recoveries;
  return recoveries;
}

// Set by tests before any job runs.
ReversibleJob::DiskStepHook& diskStepHook() {
  static ReversibleJob::DiskStepHook hook;
  return hook;
}

void noteStep(ReversibleJob::DiskStep step, const std::string& path, const std::string& from = {}) {
  if (diskStepHook()) diskStepHook()(step, path, from);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder's entries (the renames and removals in it) last.
// False with errno saying why.
bool syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (ok) noteStep(ReversibleJob::DiskStep::FolderSynced, dir);
  return ok;
}

bool sameOwnerAndMode(const struct stat& a, const struct stat& b) {
  return (a.st_mode & 07777) == (b.st_mode & 07777) && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// Gives the stash copy `like`'s owner and mode, for good, before it is
// linked in place; false with errno saying why.
bool takeOwnerAndMode(const std::string& copy, const struct stat& like) {
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The owner first: a change of owner clears the set-id bits.
  const bool ok = ::fchown(fd, like.st_uid, like.st_gid) == 0 && ::fchmod(fd, like.st_mode & 07777) == 0 &&
                  ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (ok) noteStep(ReversibleJob::DiskStep::Synced, copy);
  return ok;
}

// A link the file system cannot make, where a copy can still be written.
bool linkUnsupported(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP;
}

// The disk steps of the base library's writer, as the hook sees them.
qvl_files::WriteObserver writeObserver() {
  if (!diskStepHook()) return {};
  return [](qvl_files::WriteStep step, const std::string& path, const std::string& from) {
    switch (step) {
      case qvl_files::WriteStep::Written:
        noteStep(ReversibleJob::DiskStep::Written, path);
        break;
      case qvl_files::WriteStep::Synced:
        noteStep(ReversibleJob::DiskStep::Synced, path);
        break;
      case qvl_files::WriteStep::Renamed:
        noteStep(ReversibleJob::DiskStep::Renamed, path, from);
        break;
    }
  };
}

// `text` into `path` through `temporary` in the same folder: written, synced,
// then renamed, so that `path` holds either what it held or all of `text`
// whenever the power goes. Syncing the folder, which makes the rename last,
// is the caller's.
bool writeThrough(const std::string& temporary, const std::string& path, std::string_view text,
                  qvl_files::WriteOptions options) {
  options.temporary = temporary;
  options.observer = writeObserver();
  return qvl_files::replaceFileContents(path, text, options) == STATUS_SUCCESS;
}

enum class StashEntry { Missing, Read, Unusable };

// A stash entry only as the plain file it must be: a link is not followed
// (nor is a FIFO waited on).
StashEntry readStashEntry(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StashEntry::Missing : StashEntry::Unusable;
  struct stat st;
  StashEntry result = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? StashEntry::Read : StashEntry::Unusable;
  char buf[4096];
  while (result == StashEntry::Read) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = StashEntry::Unusable;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

bool isJsonFile(const std::string& name) {
  const std::string_view ending = ".json";
  return name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

bool parsesAsJson(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text)) != nullptr;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The marker's line of a file that was empty when it was stashed.
const std::string kEmptyLine = "empty ";

}  // namespace

void ReversibleJob::setDiskStepHook(DiskStepHook hook) {
  diskStepHook() = std::move(hook);
}

bool ReversibleJob::registerStartRecovery(StartRecovery recovery) {
  startRecoveries().push_back(recovery);
  return true;
}

void ReversibleJob::runStartRecoveries() {
  for (StartRecovery recovery : startRecoveries()) recovery();
}

ReversibleJob::ReversibleJob(const std::string& jobKey, unsigned int timeoutSeconds,
                             const std::string& lockName)
    : AsyncJob([this](AsyncJob* job) { configure(job); }, "reversible-" + jobKey, nullptr),
      noOpAction([](AsyncJob*) { return true; }),
      preConfigAction(noOpAction),
      configAction([](AsyncJob*) { return false; }),
      postConfigAction(noOpAction),
      verifyAction([](AsyncJob*) { return true; }),
      rollbackAction(noOpAction),
      rollbackVerifyAction([](AsyncJob*) { return true; }),
      successAction(noOpAction),
      errorAction(noOpAction),
      restartProcess([](const std::string& reason) { OSUtils::reboot(reason); }),
      timeout(timeoutSeconds),
      key(jobKey) {
  if (!lockName.empty()) FileUtils::makeLockFilename(lockFile, lockName);
  // The key comes from the manager, and the stash folder is deleted after
  // the job: only a plain name may place it, in the device's own state
  // folder (the copies hold its configuration, which the shared temporary
  // folder would show to anyone).
  if (isSafeName(key)) stashDir = stashRoot() + "/" + key;
}

std::string ReversibleJob::stashRoot() {
  return DeviceUtils::getStatePath("config_stash");
}

bool ReversibleJob::isSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// A lock kept by "config_restore_debug" stays taken for the process's life,
// so later jobs of the same lock name fail while the failure is inspected.
ReversibleJob::~ReversibleJob() = default;

void ReversibleJob::addConfigFile(const std::string& path) {
  configFiles.push_back(path);
}

std::string ReversibleJob::stashCopy(const std::string& file) const {
  return stashDir + "/" + jobBaseName(file);
}

bool ReversibleJob::runAction(const char* which, const Action& action, AsyncJob* job) {
  if (!action) return false;
  try {
    return action(job);
  } catch (const std::exception& e) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: action failed")
        .add("job", name)
        .add("action", which)
        .add("error", e.what());
  } catch (...) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: action failed")
        .add("job", name)
        .add("action", which)
        .add("error", "unknown exception");
  }
  return false;
}

bool ReversibleJob::poll(const char* which, const Action& check, AsyncJob* job) {
  // Elapsed time on the monotonic clock: a stepped wall clock must neither
  // cut verification short nor stretch it.
  const int64_t start = qvl::currentClock().monotonicTicks();
  for (;;) {
    qvl::currentClock().sleepMicros(1'000'000);
    if (runAction(which, check, job)) return true;
    const int64_t elapsedSeconds = (qvl::currentClock().monotonicTicks() - start) / 1'000'000;
    if (elapsedSeconds > int64_t{timeout}) return false;
  }
}

void ReversibleJob::configure(AsyncJob* job) {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::configure").add("job", name);

  if (stashDir.empty()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: the key is no plain file name")
        .add("job", name);
    runAction("error", errorAction, job);
    return;
  }

  if (!lockFile.empty()) {
    lockFd = fileutils_acquirelock(lockFile.c_str(), 0);
    if (lockFd < 0) {
      status = "locking_error";
      runAction("error", errorAction, job);
      return;
    }
  }

  const bool stashed = stash_files();
  const bool applied = stashed && runAction("pre-configuration", preConfigAction, job) &&
                       runAction("configuration", configAction, job) &&
                       runAction("post-configuration", postConfigAction, job);
  if (!applied) {
    // A change that failed half-way is undone from the stash before the
    // stash goes. One that cannot be undone keeps its stash and the lock:
    // the next start tries again, and no later change is stacked on it in
    // the meantime.
    if (stashed && restore_files() == Restore::Failed) {
      runAction("error", errorAction, job);
      return;
    }
    runAction("error", errorAction, job);
    cleanup();
    return;
  }

  if (poll("verify", verifyAction, job)) {
    // From here a process that ends before the clean-up keeps the change.
    if (!writeThrough(stashTemporary(".kept"), keptMarker(), "", {.exactMode = 0640}) ||
        !syncFolder(stashDir))
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: cannot mark the change kept")
          .add("job", name)
          .add("file", keptMarker());
    runAction("success", successAction, job);
    cleanup();
    return;
  }

  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_DEBUG, "timeout, rolling back config").add("name", name);
  // Without the old files back there is no roll-back to report or to
  // restart on: as for a failed apply step, the stash and the lock stay for
  // the next start.
  if (restore_files() == Restore::Failed) {
    runAction("error", errorAction, job);
    return;
  }
  status = "rolled_back";
  runAction("rollback", rollbackAction, job);
  if (restartAfterRollback) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_NOTICE, "Rebooting Velomar because configuration job failed")
        .add("name", name);
    // The restart ends the process here: nothing after it runs.
    cleanup();
    restartProcess("platform_rollback");
  }
  if (!poll("rollback verify", rollbackVerifyAction, job))
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_DEBUG, "rollback timed out").add("name", name);
  runAction("error", errorAction, job);
  cleanup();
}

bool ReversibleJob::stashDirIsOurs() const {
  struct stat st;
  if (::lstat(stashDir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool ReversibleJob::stash_files() {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::stash files")
      .add("job", name)
      .add("dir", stashDir);
  // `file` empty for a step of the folders and the marker.
  const auto failed = [this](const std::string& file, const std::string& dest) {
    const std::string error = std::strerror(errno);
    if (file.empty())
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
          .add("job", name)
          .add("dest", dest)
          .add("error", error);
    else
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
          .add("job", name)
          .add("file", file)
          .add("dest", dest)
          .add("error", error);
    return false;
  };
  // The folders last before anything is put in them: a stash whose folder
  // a power cut takes is one no start can restore from.
  const std::string root = stashRoot();
  std::error_code ec;
  if (std::filesystem::create_directories(root, ec)) {
    noteStep(DiskStep::Made, root);
    if (!syncFolder(folderOf(root))) return failed("", root);
  }
  if (::mkdir(stashDir.c_str(), 0700) == 0) noteStep(DiskStep::Made, stashDir);
  // A link or someone else's folder in place of the stash would send the
  // copies, and the clean-up's deletions, elsewhere.
  if (!stashDirIsOurs()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: stash folder is not a folder of ours")
        .add("job", name)
        .add("dir", stashDir);
    return false;
  }
  if (!syncFolder(root)) return failed("", stashDir);
  // What an earlier job of this key left must not complete this stash.
  if (!removeEntries()) return failed("", stashDir);
  std::string marker;
  for (const std::string& file : configFiles) {
    const std::string base = jobBaseName(file);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      marker += base + "\n";
      continue;
    }
    const std::string dest = stashCopy(file);
    std::vector<char> data;
    // The copy has the file's mode and owner, which a restore that links
    // it in place gives the file back.
    if (!FileUtils::readBinaryFile(data, file).is_success() ||
        !writeThrough(stashTemporary(base), dest, std::string_view(data.data(), data.size()), {.like = &st}))
      return failed(file, dest);
    // A restore takes an empty copy for a cut one unless it was empty.
    if (data.empty()) marker += kEmptyLine + base + "\n";
  }
  // The copies last before the marker says they are there.
  if (!syncFolder(stashDir) ||
      !writeThrough(stashTemporary(".absent"), absentMarker(), marker, {.exactMode = 0640}) ||
      !syncFolder(stashDir))
    return failed("", absentMarker());
  return true;
}

bool ReversibleJob::readStash(Stash& stash, std::string& fault, std::string& faultFile) const {
  fault.clear();
  faultFile = absentMarker();
  std::string marker;
  switch (readStashEntry(absentMarker(), marker)) {
    case StashEntry::Missing:
      return false;
    case StashEntry::Unusable:
      fault = "the marker is a link or no plain file";
      return false;
    case StashEntry::Read:
      break;
  }
  std::vector<std::string> absent;
  std::vector<std::string> empty;
  for (size_t at = 0; at < marker.size();) {
    size_t end = marker.find('\n', at);
    if (end == std::string::npos) end = marker.size();
    const std::string line = marker.substr(at, end - at);
    at = end + 1;
    const bool wasEmpty = line.rfind(kEmptyLine, 0) == 0;
    const std::string base = wasEmpty ? line.substr(kEmptyLine.size()) : line;
    if (std::none_of(configFiles.begin(), configFiles.end(),
                     [&](const std::string& file) { return jobBaseName(file) == base; })) {
      fault = "the marker names a file the job does not stash";
      return false;
    }
    (wasEmpty ? empty : absent).push_back(base);
  }
  for (const std::string& file : configFiles) {
    const std::string base = jobBaseName(file);
    faultFile = stashCopy(file);
    std::string text;
    switch (readStashEntry(faultFile, text)) {
      case StashEntry::Missing:
        if (!contains(absent, base)) {
          fault = "no copy, and the marker does not name it absent";
          return false;
        }
        stash.absent.push_back(file);
        continue;
      case StashEntry::Unusable:
        fault = "a link or no plain file";
        return false;
      case StashEntry::Read:
        break;
    }
    if (contains(absent, base))
      fault = "the marker names it absent, but the stash holds it";
    else if (text.empty() != contains(empty, base))
      fault = text.empty() ? "empty" : "the marker names it empty, but it is not";
    else if (!text.empty() && isJsonFile(base) && !parsesAsJson(text))
      fault = "not valid JSON";
    if (!fault.empty()) return false;
    stash.copies.emplace_back(file, std::move(text));
  }
  return true;
}

bool ReversibleJob::recoverInterrupted() {
  if (stashDir.empty() || debugSettingPresent() || !stashDirIsOurs()) return false;
  // A confirmed change stays. A stash without its marker was cut while it
  // was taken, before anything changed: restore_files puts nothing back.
  struct stat st;
  const Restore restored = ::lstat(keptMarker().c_str(), &st) == 0 ? Restore::Nothing : restore_files();
  // Files that could not all be put back keep their stash for the next
  // start, and nothing is claimed.
  if (restored == Restore::Failed) return false;
  if (restored == Restore::Done) status = "rolled_back";
  cleanup();
  return restored == Restore::Done;
}

ReversibleJob::Restore ReversibleJob::restore_files() {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::restore_files").add("job", name);
  if (debugSettingPresent()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_INFO,
            "ReversibleJob::restore_files() for job canceled by debug setting")
        .add("job", key)
        .add("setting", debugSettingPath());
    return Restore::Nothing;
  }
  if (!stashDirIsOurs()) return Restore::Nothing;
  Stash stash;
  std::string fault;
  std::string faultFile;
  if (!readStash(stash, fault, faultFile)) {
    // Better the configuration the change left, which the device runs on,
    // than one put together from a damaged stash.
    if (!fault.empty())
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN,
              "ReversibleJob: stash damaged - not restored, the files stay as they are")
          .add("job", name)
          .add("file", faultFile)
          .add("fault", fault);
    return Restore::Nothing;
  }

  // A file to put back: a copy of the stash under a temporary name beside
  // the file it replaces (a link in place of the file is followed, as a
  // write over it would be).
  struct PutBack {
    std::string file;
    std::string target;
    std::string temporary;
  };
  std::vector<PutBack> ready;
  std::vector<std::string> folders;
  const auto giveUp = [&] {
    for (const PutBack& p : ready) ::unlink(p.temporary.c_str());
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR,
            "ReversibleJob: roll-back not done - the stash is kept for the next start")
        .add("job", name)
        .add("dir", stashDir);
    return Restore::Failed;
  };
  const auto cannotRestore = [&](const std::string& file, int error) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: error restoring stashed file")
        .add("job", name)
        .add("file", stashCopy(file))
        .add("dir", file)
        .add("error", std::strerror(error));
    return giveUp();
  };

  // Every copy in place beside its file before any file changes: a step
  // that fails here leaves the files as the change left them.
  for (const auto& [file, text] : stash.copies) {
    std::string target = file;
    struct stat live;
    if (::lstat(file.c_str(), &live) == 0 && S_ISLNK(live.st_mode)) {
      if (char* real = ::realpath(file.c_str(), nullptr)) {
        target = real;
        std::free(real);
      }
    }
    const bool existed = ::stat(target.c_str(), &live) == 0;
    const std::string copy = stashCopy(file);
    struct stat own;
    if (::lstat(copy.c_str(), &own) != 0) return cannotRestore(file, errno);
    folders.push_back(folderOf(target));
    // Put back already, by a restore that ended before the stash went.
    if (existed && live.st_dev == own.st_dev && live.st_ino == own.st_ino) continue;
    // The file keeps the mode and owner it has, as a write over it would.
    if (existed && !sameOwnerAndMode(own, live) && !takeOwnerAndMode(copy, live))
      return cannotRestore(file, errno);
    const std::string temporary = folderOf(target) + "/." + jobBaseName(target) + ".restore";
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return cannotRestore(file, errno);
    // The copy itself goes in place, which takes no new data blocks: a full
    // file system does not stop the roll-back. A file on another file
    // system than the stash gets a synced copy written beside it instead.
    if (::link(copy.c_str(), temporary.c_str()) == 0) {
      noteStep(DiskStep::Linked, temporary, copy);
    } else if (!linkUnsupported(errno) ||
               !qvl_files::writeNewFile(temporary, text,
                                        {.like = existed ? &live : &own, .observer = writeObserver()})) {
      return cannotRestore(file, errno);
    }
    ready.push_back({file, target, temporary});
  }
  for (const PutBack& p : ready) {
    if (::rename(p.temporary.c_str(), p.target.c_str()) != 0) return cannotRestore(p.file, errno);
    noteStep(DiskStep::Renamed, p.target, p.temporary);
  }
  // What the change created did not belong to the old configuration.
  for (const std::string& file : stash.absent) {
    if (::unlink(file.c_str()) == 0) {
      noteStep(DiskStep::Removed, file);
      folders.push_back(folderOf(file));
    } else if (errno != ENOENT) {
      const std::string error = std::strerror(errno);
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR,
              "ReversibleJob: error removing a file the change created")
          .add("job", name)
          .add("file", file)
          .add("error", error);
      return giveUp();
    }
  }
  // The files back for good before the clean-up removes the stash.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    if (syncFolder(folder)) continue;
    const std::string error = std::strerror(errno);
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: error syncing restored files")
        .add("job", name)
        .add("dir", folder)
        .add("error", error);
    return giveUp();
  }
  return Restore::Done;
}

bool ReversibleJob::removeEntries() {
  const auto remove = [](const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
      noteStep(DiskStep::Removed, path);
      return true;
    }
    return errno == ENOENT;
  };
  // The marker first, for good: a stash that loses its copies is no longer
  // complete, whenever the power goes.
  bool ok = true;
  if (::unlink(absentMarker().c_str()) == 0) {
    noteStep(DiskStep::Removed, absentMarker());
    ok = syncFolder(stashDir);
  } else if (errno != ENOENT) {
    ok = false;
  }
  for (const std::string& entry : {keptMarker(), stashTemporary(".absent"), stashTemporary(".kept")})
    ok = remove(entry) && ok;
  for (const std::string& file : configFiles) {
    const std::string copy = stashCopy(file);
    if (!remove(copy)) {
      ok = false;
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error cleaning up stashed file")
          .add("job", name)
          .add("file", copy);
    }
    ok = remove(stashTemporary(jobBaseName(file))) && ok;
  }
  return ok;
}

void ReversibleJob::cleanup() {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::cleanup").add("job", name);
  if (debugSettingPresent()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_INFO,
            "ReversibleJob::cleanup() for job canceled by debug setting")
        .add("job", key)
        .add("setting", debugSettingPath());
    return;
  }
  if (stashDirIsOurs()) {
    (void)removeEntries();
    if (!FileUtils::removeDir(stashDir).is_success())
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error cleaning up stash directory")
          .add("job", name)
          .add("dir", stashDir);
  }
  if (lockFd >= 0) {
    fileutils_releaselock(lockFd, lockFile.c_str());
    lockFd = -1;
  }
}
