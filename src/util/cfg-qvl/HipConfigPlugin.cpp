#include "util/cfg-qvl/HipConfigPlugin.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

hip_conf* hipCfg::_hcfg = nullptr;
void* HipConfigPlugin::hipd_callbacks = nullptr;

namespace {

using plugin_detail::logsrc;

// The kept client of the agent's socket and the mutex that makes one
// notification's connect, send and reconnect exclusive.
struct Notifications {
  qvl::Mutex mutex;
  std::unique_ptr<JsonRpcClient> client GUARDED_BY(mutex);
};
Notifications& notifications() {
  static Notifications kept;
  return kept;
}

}  // namespace

HipConfigPlugin* HipConfigPlugin::getInstance() {
  // Never destroyed: daemon threads may still ask while the process ends.
  static HipConfigPlugin* const instance = new HipConfigPlugin();
  return instance;
}

HipConfigPlugin::HipConfigPlugin() : policy_cache(policyFlowListeners()) {
  try {
    public_segment.emplace(tmstat::Singleton::getSubscriptionSegment("public"));
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "cannot subscribe to the public statistics").add("error", e.what());
  }
  logger_initialize("hipd");
  // Writes to a closed socket or FIFO must fail, not end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  sigaction(SIGPIPE, &ignore, nullptr);
  my_uid = DeviceUtils::getQTF_UID();
  ha_active = false;
  last_underlay_request = 0;
  config_changed = false;
  last_save_check = get_monotonic_time();
}

FlowExporter* HipConfigPlugin::makeFlowExporter() {
  return FlowExporter::make();
}

// Only plug-ins made by tests end: the process's one lives on.
HipConfigPlugin::~HipConfigPlugin() {
  delete flow_exporter;
}

HipConfigPlugin::LockIf::LockIf(Lock& mutex, bool lock) : mutex_(mutex), taken_(lock) {
  if (lock) {
    mutex_.lock();
    return;
  }
  if (!mutex_.isLockedByThisThread())
    invokeAssertFailure(__FILE__, __LINE__, "hipcfgmap_rwlock.isLockedByThisThread()");
}

HipConfigPlugin::LockIf::~LockIf() {
  if (taken_) mutex_.unlock();
}

int HipConfigPlugin::closeCfg() {
  ConfigMsgHandler::getInstance()->stop();
  if (JsonRpcServer* server = JsonRpcServer::get_instance()) server->shutdown();
  return 0;
}

std::unique_ptr<JsonRpcClient> HipConfigPlugin::connectToAgent() {
  std::string path;
  ProfileUtils::file_in_current(path, "velomar.sock");
  // A socket is no regular file: only its existence counts.
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Can't connect to vnm2 JSON RPC socket (path does not exist)")
        .add("endpoint", path)
        .addErrno();
    return nullptr;
  }
  auto client = std::make_unique<JsonRpcClient>(path);
  if (!client->connect()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to connect to vnm2 rpc");
    return nullptr;
  }
  return client;
}

bool HipConfigPlugin::sendVnm2Notification(const std::string& method, const std::string& params) {
  Notifications& kept = notifications();
  qvl::ScopedLock guard(kept.mutex);
  std::unique_ptr<JsonRpcClient>& client = kept.client;
  if (!client) {
    client.reset(JsonRpcClient::getConnectedVnm2Instance(0));
    if (!client) return false;
  }
  if (!client->isConnected() && !client->connect()) return false;
  if (client->sendNotification(method, params)) return true;
  // The agent's server may have restarted: one new connection, one resend.
  client->disconnect();
  if (!client->connect()) return false;
  return client->sendNotification(method, params);
}
