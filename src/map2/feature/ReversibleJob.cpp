#include "map2/feature/ReversibleJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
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

}  // namespace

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
    if (!FileUtils::writeFile(keptMarker(), "", false).is_success())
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
  absentFiles.clear();
  for (const std::string& file : configFiles) {
    if (!FileUtils::fileExists(file)) {
      absentFiles.push_back(file);
      continue;
    }
    const std::string dest = stashCopy(file);
    if (!FileUtils::copyFile(file, dest, true, 0644).is_success()) {
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
          .add("job", name)
          .add("file", file)
          .add("dest", dest);
      return false;
    }
  }
  std::vector<std::string> absent;
  for (const std::string& file : absentFiles) absent.push_back(jobBaseName(file));
  if (!FileUtils::writeFile(absentMarker(), absent).is_success()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_ERROR, "ReversibleJob error trying to stash file")
        .add("job", name)
        .add("dest", absentMarker());
    return false;
  }
  return true;
}

bool ReversibleJob::recoverInterrupted() {
  if (stashDir.empty() || debugSettingPresent() || !stashDirIsOurs()) return false;
  // Without its marker the stash was cut while it was taken, before
  // anything changed: its copies may be partial.
  std::vector<std::string> absent;
  const bool complete = FileUtils::readTextFile(absent, absentMarker()).is_success();
  const bool restore = complete && !FileUtils::fileExists(keptMarker());
  if (restore) {
    absentFiles.clear();
    for (const std::string& file : configFiles)
      if (std::find(absent.begin(), absent.end(), jobBaseName(file)) != absent.end())
        absentFiles.push_back(file);
    status = "rolled_back";
    restore_files();
  }
  cleanup();
  return restore;
}

void ReversibleJob::restore_files() {
  QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_TRACE, "ReversibleJob::restore_files").add("job", name);
  if (debugSettingPresent()) {
    QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_INFO,
            "ReversibleJob::restore_files() for job canceled by debug setting")
        .add("job", key)
        .add("setting", debugSettingPath());
    return;
  }
  if (!stashDirIsOurs()) return;
  for (const std::string& file : configFiles) {
    const std::string copy = stashCopy(file);
    if (!FileUtils::fileExists(copy)) continue;
    if (!FileUtils::copyFile(copy, file, true, 0644).is_success())
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error restoring stashed file")
          .add("job", name)
          .add("file", copy)
          .add("dir", file);
  }
  // What the change created did not belong to the old configuration.
  for (const std::string& file : absentFiles)
    if (!FileUtils::removeFile(file).is_success())
      QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN,
              "ReversibleJob: error removing a file the change created")
          .add("job", name)
          .add("file", file);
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
    for (const std::string& marker : {absentMarker(), keptMarker()})
      if (FileUtils::fileExists(marker)) (void)FileUtils::removeFile(marker);
    for (const std::string& file : configFiles) {
      const std::string copy = stashCopy(file);
      if (!FileUtils::removeFile(copy).is_success())
        QVL_LOG(reversibleJobLog(), QVL_LOGLEVEL_WARN, "ReversibleJob: error cleaning up stashed file")
            .add("job", name)
            .add("file", copy);
    }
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
