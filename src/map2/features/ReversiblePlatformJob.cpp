/*
 * Runs a platform change as a job that can be undone. The constructor names the configuration
 * files to save and installs the callbacks that the base class calls at each stage. Success and
 * plain errors are sent to the manager through reportStatus, while a roll-back is written as a key
 * to a state file, because the process restarts after it. reportRollBack later reads that file,
 * removes it and publishes the keys. rollBackInterrupted feeds the same file from the stashes of
 * jobs whose process ended too early.
 */
#include "map2/features/ReversiblePlatformJob.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/service/HipService.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

// The static shared pointer is set up once and keeps the log source alive, so the raw pointer
// handed out stays valid between calls.
BasicLog::Source* reversiblePlatformJobLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Kept for the next session, one key a line, beside roll-backs that no
// session has heard of yet.
void keepRollBacks(const std::vector<std::string>& rolledBack) {
  const std::string path = ReversiblePlatformJob::pendingReportPath();
  std::vector<std::string> keys;
  // Earlier keys are read first and the new ones go behind them: with "a" in the file, a roll-back
  // of "b" writes "a" and "b". A failed read is ignored, so the new keys are still written.
  if (FileUtils::fileExists(path)) (void)FileUtils::readTextFile(keys, path);
  keys.insert(keys.end(), rolledBack.begin(), rolledBack.end());
  if (!FileUtils::writeFile(path, keys).is_success())
    QVL_LOG(reversiblePlatformJobLog(), QVL_LOGLEVEL_WARN, "ReversiblePlatformJob: cannot keep the roll-back")
        .add("file", path);
}

// The initializer is there for its side effect: it registers the recovery while static objects are
// being set up, without a call from elsewhere.
const bool recoversAtStart =
    ReversibleJob::registerStartRecovery(&ReversiblePlatformJob::rollBackInterrupted);

// The cast is unchecked. It holds because the callbacks using it are installed by this class's own
// constructor, on its own object.
ReversiblePlatformJob& self(AsyncJob* job) {
  return *static_cast<ReversiblePlatformJob*>(job);
}

// Serves both as the check of the change and as the check of the roll-back. Having no connection
// object counts as having no session.
bool haveSession(AsyncJob*) {
  M2Connection* conn = M2Client::currentConnection();
  return conn != nullptr && conn->isConnectedWithSession();
}

void reConnect(unsigned flags) {
  if (M2Connection* conn = M2Client::currentConnection()) conn->reConnect(flags);
}

void publishNetworkStatus() {
  PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
      &NetworkMonitorFeatureInterface::publishStatus)();
}

}  // namespace

ReversiblePlatformJob::ReversiblePlatformJob(const std::string& key, unsigned int timeoutSeconds)
    : ReversibleJob(key, timeoutSeconds, "platform_cfg.lock") {
  // Only files registered here are named for saving and restoring, so a configuration action that
  // writes another file must have it added to this list.
  for (const char* name : {"platform.json", "vantor.conf", "underlay", "hip.conf"})
    addConfigFile(DeviceUtils::getConfigPath(name));
  restartAfterRollback = true;

  // Without the reconnect flag the present session is left alone, and the verification then just
  // asks whether it is still there.
  setPostConfigAction([](AsyncJob* job) {
    if (self(job).reconnectNeeded) reConnect(0);
    return true;
  });
  setVerifyAction(haveSession);
  setRollbackAction([](AsyncJob* job) {
    // The restart that follows ends the process: the manager hears of the
    // roll-back with the next session, whichever process holds it.
    keepRollBacks({self(job).getKey()});
    reConnect(1);
    // The number is copied out because the lambda may run after the job is gone; it must not
    // capture the job itself.
    const int flags = self(job).changeFlags;
    M2MsgHandler::getInstance()->runAsync("ReversiblePlatformJob::rollbackAction", [flags](const JsonHash*) {
      // Without a HIP service this step is skipped, and the network status is still published.
      if (HipService* service = HipService::getInstance()) service->platformUpdated(flags);
      publishNetworkStatus();
    });
    return true;
  });
  setRollbackVerifyAction(haveSession);
  // The manager must have taken the request before anything changes.
  setPreConfigAction([](AsyncJob* job) {
    // The result is passed on as this step's own: a missing client or a status not taken gives
    // false here. The success and error actions ignore that result and return true.
    return self(job).reportStatus("started", QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING);
  });
  setSuccessAction([](AsyncJob* job) {
    ReversiblePlatformJob& me = self(job);
    me.reportStatus("done", QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
    // A reconnection publishes the configuration with the new session.
    if (!me.reconnectNeeded)
      PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::publishConfig)();
    M2MsgHandler::getInstance()->runAsync("ReversiblePlatformJob::successAction",
                                          [](const JsonHash*) { publishNetworkStatus(); });
    // The shared pointer keeps the configuration alive while it is turned into text for the event;
    // a null one is allowed for.
    const std::shared_ptr<const PlatformConfig> cfg = PluggableFeature<PlatformFeatureInterface>::getWrapper(
        &PlatformFeatureInterface::getPlatformConfig)();
    PBEventBuilder(VelomarEvent_Type_config, "ports", VelomarEvent_Severity_info,
                   static_cast<long>(qvl::currentClock().wallTicks()))
        .set(VLEvent::misc, "requested_from=dirigon")
        .set(VLEvent::json, cfg ? cfg->toString() : std::string());
    return true;
  });
  setErrorAction([](AsyncJob* job) {
    // A roll-back is reported with the next session (reportRollBack).
    if (self(job).getStatus() != "rolled_back")
      self(job).reportStatus("error", QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
    return true;
  });
}

// The writer (keepRollBacks) and the reader (reportRollBack) both take the path from here, so they
// cannot drift apart.
std::string ReversiblePlatformJob::pendingReportPath() {
  return DeviceUtils::getStatePath("platform_rollback");
}

void ReversiblePlatformJob::reportRollBack() {
  const std::string path = pendingReportPath();
  std::vector<std::string> keys;
  if (!FileUtils::fileExists(path) || !FileUtils::readTextFile(keys, path).is_success()) return;
  // Checked before the file is removed: without a client the keys stay on disk for a later call.
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return;
  // Removed before the keys are published, so that a later session does not report them again.
  // From here on they exist only in memory.
  FileUtils::removeFile(path);
  // One key a line: several changes may have been cut short. A line of
  // the file goes to the manager bounded as a logged value is.
  for (const std::string& line : keys) {
    if (line.empty()) continue;
    const std::string key = BasicLog::bounded_value(line, BasicLog::MessageContent::kMaxValueBytes);
    JsonHash options;
    options.add("status", "error");
    options.add("error", "rolled_back");
    client->publishRequestStatus("support", key, &options, QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
    QVL_LOG(reversiblePlatformJobLog(), QVL_LOGLEVEL_NOTICE, "Platform change rolled back, reported")
        .add("key", key);
  }
}

void ReversiblePlatformJob::rollBackInterrupted() {
  std::error_code ec;
  std::vector<std::string> rolledBack;
  // With the error code, a stash folder that is missing or cannot be opened gives an empty loop
  // instead of an exception. Each entry's file name is taken as a job's key.
  for (const auto& entry : std::filesystem::directory_iterator(stashRoot(), ec)) {
    const std::string key = entry.path().filename().string();
    // A name no job could have made is none of the jobs' stashes.
    if (!isSafeName(key)) continue;
    // This job is never queued. It is built with the interrupted job's key so that it has the same
    // file list, and recoverInterrupted is called on it directly; the time-out of 0 is just a
    // filler.
    ReversiblePlatformJob job(key, 0);
    if (!job.recoverInterrupted()) continue;
    QVL_LOG(reversiblePlatformJobLog(), QVL_LOGLEVEL_WARN,
            "Platform change cut short before it was confirmed - rolled back")
        .add("key", key);
    rolledBack.push_back(key);
  }
  // Written once, after the loop, with the keys of all recovered jobs. When nothing was rolled
  // back the file is not touched.
  if (!rolledBack.empty()) keepRollBacks(rolledBack);
}

ReversiblePlatformJob::~ReversiblePlatformJob() = default;

bool ReversiblePlatformJob::reportStatus(const std::string& status, int sendFlags) {
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return false;
  JsonHash options;
  options.add("status", status);
  // The job's own status serves as the reason, and only for "error": a job whose status is
  // "refused" would send "status" "error" with "error" "refused". An empty status adds no reason.
  if (status == "error" && !getStatus().empty()) options.add("error", getStatus());
  const bool sent = client->publishRequestStatus("support", getKey(), &options, sendFlags);
  if (!sent)
    QVL_LOG(reversiblePlatformJobLog(), QVL_LOGLEVEL_WARN,
            "ReversiblePlatformJob: status not taken by the manager")
        .add("job", name)
        .add("status", status);
  return sent;
}
