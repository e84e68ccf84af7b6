#include "map2/feature/ReversibleJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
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
bool syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) noteStep(ReversibleJob::DiskStep::FolderSynced, dir);
  return ok;
}

bool writeAllBytes(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `text` into `path` through `temporary` in the same folder: written, synced,
// then renamed, so that `path` holds either what it held or all of `text`
// whenever the power goes. Syncing the folder, which makes the rename last,
// is the caller's. `owner` is the file being replaced, when there is one.
bool writeThrough(const std::string& temporary, const std::string& path, std::string_view text, mode_t mode,
                  const struct stat* owner) {
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (fd < 0) return false;
  if (owner != nullptr) (void)::fchown(fd, owner->st_uid, owner->st_gid);
  bool ok = ::fchmod(fd, mode) == 0 && writeAllBytes(fd, text);
  if (ok) noteStep(ReversibleJob::DiskStep::Written, temporary);
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) noteStep(ReversibleJob::DiskStep::Synced, temporary);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  noteStep(ReversibleJob::DiskStep::Renamed, path, temporary);
  return true;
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
    // stash goes.
    if (stashed) restore_files();
    runAction("error", errorAction, job);
    cleanup();
    return;
  }

  if (poll("verify", verifyAction, job)) {
    // From here a process that ends before the clean-up keeps the change.
    if (!writeThrough(stashTemporary(".kept"), keptMarker(), "", 0640, nullptr) || !syncFolder(stashDir))
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: cannot mark the change kept")
          .add("job", name)
          .add("file", keptMarker());
    runAction("success", successAction, job);
    cleanup();
    return;
  }

  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_DEBUG, "timeout, rolling back config").add("name", name);
  status = "rolled_back";
  restore_files();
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
  std::error_code ec;
  std::filesystem::create_directories(stashRoot(), ec);
  (void)FileUtils::makeDir(stashDir, 0700);
  // A link or someone else's folder in place of the stash would send the
  // copies, and the clean-up's deletions, elsewhere.
  if (!stashDirIsOurs()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob: stash folder is not a folder of ours")
        .add("job", name)
        .add("dir", stashDir);
    return false;
  }
  // What an earlier job of this key left must not complete this stash.
  removeEntries();
  std::string marker;
  for (const std::string& file : configFiles) {
    const std::string base = jobBaseName(file);
    if (!FileUtils::fileExists(file)) {
      marker += base + "\n";
      continue;
    }
    const std::string dest = stashCopy(file);
    std::vector<char> data;
    if (!FileUtils::readBinaryFile(data, file).is_success() ||
        !writeThrough(stashTemporary(base), dest, std::string_view(data.data(), data.size()), 0644,
                      nullptr)) {
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
          .add("job", name)
          .add("file", file)
          .add("dest", dest);
      return false;
    }
    // A restore takes an empty copy for a cut one unless it was empty.
    if (data.empty()) marker += kEmptyLine + base + "\n";
  }
  // The copies last before the marker says they are there.
  if (!syncFolder(stashDir) ||
      !writeThrough(stashTemporary(".absent"), absentMarker(), marker, 0640, nullptr) ||
      !syncFolder(stashDir)) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
        .add("job", name)
        .add("dest", absentMarker());
    return false;
  }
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
  const bool kept = ::lstat(keptMarker().c_str(), &st) == 0;
  const bool restored = !kept && restore_files();
  if (restored) status = "rolled_back";
  cleanup();
  return restored;
}

bool ReversibleJob::restore_files() {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::restore_files").add("job", name);
  if (debugSettingPresent()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_INFO,
            "ReversibleJob::restore_files() for job canceled by debug setting")
        .add("job", key)
        .add("setting", debugSettingPath());
    return false;
  }
  if (!stashDirIsOurs()) return false;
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
    return false;
  }
  std::vector<std::string> folders;
  for (const auto& [file, text] : stash.copies) {
    // A link in place of the file is written through, as a copy over it is.
    std::string target = file;
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* real = ::realpath(file.c_str(), nullptr)) {
        target = real;
        std::free(real);
      }
    }
    const bool existed = ::stat(target.c_str(), &st) == 0;
    const std::string temporary = folderOf(target) + "/." + jobBaseName(target) + ".restore";
    if (writeThrough(temporary, target, text, existed ? st.st_mode & 07777 : 0644, existed ? &st : nullptr))
      folders.push_back(folderOf(target));
    else
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error restoring stashed file")
          .add("job", name)
          .add("file", stashCopy(file))
          .add("dir", file);
  }
  // What the change created did not belong to the old configuration.
  for (const std::string& file : stash.absent) {
    if (::unlink(file.c_str()) == 0) {
      noteStep(DiskStep::Removed, file);
      folders.push_back(folderOf(file));
    } else if (errno != ENOENT) {
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN,
              "ReversibleJob: error removing a file the change created")
          .add("job", name)
          .add("file", file);
    }
  }
  // The files back for good before the clean-up removes the stash.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) (void)syncFolder(folder);
  return true;
}

void ReversibleJob::removeEntries() {
  const auto remove = [](const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
      noteStep(DiskStep::Removed, path);
      return true;
    }
    return errno == ENOENT;
  };
  // The marker first, for good: a stash that loses its copies is no longer
  // complete, whenever the power goes.
  if (::unlink(absentMarker().c_str()) == 0) {
    noteStep(DiskStep::Removed, absentMarker());
    (void)syncFolder(stashDir);
  }
  for (const std::string& entry : {keptMarker(), stashTemporary(".absent"), stashTemporary(".kept")})
    (void)remove(entry);
  for (const std::string& file : configFiles) {
    const std::string copy = stashCopy(file);
    if (!remove(copy))
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error cleaning up stashed file")
          .add("job", name)
          .add("file", copy);
    (void)remove(stashTemporary(jobBaseName(file)));
  }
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
    removeEntries();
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
