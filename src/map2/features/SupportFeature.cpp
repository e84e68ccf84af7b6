/*
 * Runs pings as named background jobs and answers the support requests it does not carry out with
 * a refusal. A ping comes in from the shell through pingFromRpc or from the manager through
 * pingOverlay; both call startPing, which enters a job in the table, and the job's thread runs
 * runPing. Progress goes back through the Report callback, so runPing does not know who asked. The
 * jobs table is shared between threads and guarded by jobsMutex_. A timer clears out ended jobs,
 * and both destroy and the destructor stop those that are left, since jobs hold a pointer to the
 * feature.
 */
#include "map2/features/SupportFeature.h"

#include <sys/socket.h>

#include <random>
#include <set>

#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/SupportStatus.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/linux/PingLinux.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

using support_detail::queueSupportStatus;
using support_detail::refuseSupportRequest;

SupportFeaturePluggableImpl SupportFeaturePluggableImpl_ementation;

namespace {

// The JSON-RPC 2.0 code for invalid params.
constexpr int kSupportInvalidParams = -32602;
// Three echoes half a second apart; the shell waits 2 s for each report,
// and hears from the job after each echo.
constexpr unsigned kPingAttempts = 3;
constexpr double kPingAttemptSeconds = 0.5;
// A TTL of 1 means that no router forwards the echo, so only directly reachable addresses can
// answer.
constexpr unsigned kLsiTtl = 1;
constexpr unsigned kLsiDataBytes = 4;
const char kOverlayRole[] = "device";

// Takes the signature from the method pointer, so a call reads
// platform(&Interface::method)(arguments).
template <class R, class... Args>
auto platform(R (PlatformFeatureInterface::*method)(Args...)) {
  return PluggableFeature<PlatformFeatureInterface>::getWrapper(method);
}

std::shared_ptr<PortGroup> portGroup(int id) {
  std::shared_ptr<PortGroup> group;
  // An ID of 0 or less means "none" throughout this code and is turned away before the lookup.
  // Callers can therefore pass on the result of portGroupId or of an interface lookup unchecked.
  if (id <= 0 || !platform(&PlatformFeatureInterface::getPortGroup)(id, group)) return nullptr;
  return group;
}

// A decimal port group ID, 0 when it is none.
int portGroupId(const std::string& text) {
  // Nine digits at most keep std::stoi within an int: 999999999 is below 2147483647. "12" gives
  // 12, while "-5", "12a" and a ten-digit number give 0.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(text);
}

// Overlay is the default: any value other than exactly "underlay_network" counts as overlay.
bool isOverlay(const JsonHash& params) {
  return params.getStringValue("network") != "underlay_network";
}

// The port group an overlay ping runs in: the one asked for, the source
// interface's, the default overlay group, or the first overlay group.
std::shared_ptr<PortGroup> overlayGroupFor(const JsonHash& params) {
  // A usable ID is final: if "12" names no group, the result is null and not the default group.
  // Text that is no ID gives 0 and falls through to the next choice; for the shell's pings
  // checkPingParams has already refused it.
  if (const int id = portGroupId(params.getStringValue("port_group")); id > 0) return portGroup(id);
  if (const std::string& ifc = params.getStringValue("source_ifc"); !ifc.empty()) {
    std::string role;
    // This choice is final too. The role has to be passed to the lookup but is not looked at here.
    return portGroup(platform(&PlatformFeatureInterface::getPortGroupByInterface)(ifc, role));
  }
  if (auto group = portGroup(platform(&PlatformFeatureInterface::getDefaultOverlayPortGroup)())) return group;
  // IDs that no longer resolve to a group are passed over.
  for (int id : platform (&PlatformFeatureInterface::getAllOverlayPortGroups)(false))
    if (auto group = portGroup(id)) return group;
  return nullptr;
}

std::string newPingKey() {
  struct Keys {
    qvl::Mutex mutex;
    std::mt19937_64 generator GUARDED_BY(mutex){std::random_device{}()};
  };
  // One generator serves all calls: it is seeded once and then advanced under the lock, since
  // requests may come from several threads.
  static Keys keys;
  qvl::ScopedLock lock(keys.mutex);
  // The remainder keeps the number to twelve digits at most, without leading zeros, as in
  // "velsh-42". Should a key repeat while its job is in the table, addJob refuses the second ping.
  return "velsh-" + std::to_string(keys.generator() % 1000000000000ULL);
}

JsonHash status(const std::string& key, const char* state) {
  JsonHash params;
  params.add("key", key);
  params.add("status", state);
  return params;
}

}  // namespace

// The handler holds this object's address, so the object must stay in place for as long as the
// binding exists.
SupportFeaturePluggableImpl::SupportFeaturePluggableImpl()
    : pingBinding_("velsh_ping", [this](JsonRpcMessage* request) { pingFromRpc(request); }) {}

SupportFeaturePluggableImpl::~SupportFeaturePluggableImpl() {
  // The jobs call this object: none may outlive it.
  stopJobs();
}

void SupportFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig* platformConfig) {
  SupportFeaturePluggable::initialize(settings, platformConfig);
  PluggablePeriodical::add(this, kCleanupSeconds);
}

void SupportFeaturePluggableImpl::destroy() {
  // The jobs are joined before the base class is taken down, so none of them runs into a
  // half-destroyed feature. The destructor stops jobs again, which does nothing when the table is
  // empty.
  stopJobs();
  SupportFeaturePluggable::destroy();
}

void SupportFeaturePluggableImpl::doPeriodic(const std::string&) {
  cleanJobs();
}

bool SupportFeaturePluggableImpl::addJob(const std::string& name, std::unique_ptr<Runnable> job) {
  if (!job) return false;
  qvl::ScopedLock lock(jobsMutex_);
  // A job that has ended keeps its name until cleanJobs removes it, so the same name can be
  // refused for a while after the work is over.
  if (jobs_.count(name) != 0) return false;
  // Started under the lock: the clean-up never sees it before it runs.
  job->run();
  jobs_[name] = std::move(job);
  return true;
}

// True also for a job that has ended but is not yet cleaned up.
bool SupportFeaturePluggableImpl::hasJob(const std::string& name) const {
  qvl::ScopedLock lock(jobsMutex_);
  return jobs_.count(name) != 0;
}

void SupportFeaturePluggableImpl::cleanJobs() {
  // Declared outside the locked block, so the jobs are destroyed when the function returns, with
  // the lock already released. A slow join then does not hold up addJob or hasJob.
  std::vector<std::unique_ptr<Runnable>> ended;
  {
    qvl::ScopedLock lock(jobsMutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second->isRunning()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second));
      // erase returns the next entry, which keeps the loop valid; the erased slot holds only a
      // moved-from pointer.
      it = jobs_.erase(it);
    }
  }
  // Joined outside the lock.
}

void SupportFeaturePluggableImpl::stopJobs() {
  std::map<std::string, std::unique_ptr<Runnable>> all;
  {
    qvl::ScopedLock lock(jobsMutex_);
    // Emptying the table under the lock leaves this call as sole owner of the jobs, so the waiting
    // below needs no lock and cleanJobs cannot touch them.
    all.swap(jobs_);
  }
  // All jobs are told to stop before any is waited for, so the waits overlap: three jobs that each
  // need half a second take about half a second together, not one and a half.
  for (auto& [name, job] : all) job->stopNoWait();
  for (auto& [name, job] : all) job->stop();
}

std::string SupportFeaturePluggableImpl::checkPingParams(const JsonHash* params) {
  if (params == nullptr) return "missing params";
  const std::string& given = params->getStringValue("port_group");
  const int id = portGroupId(given);
  // Text that is no number gives ID 0, which has no group, so "abc" and an unknown ID end in the
  // same error. An absent port group is fine.
  if (!given.empty() && !portGroup(id)) return "invalid port group ID";
  const std::string& ifc = params->getStringValue("source_ifc");
  if (ifc.empty()) return {};
  std::string role;
  const int ifcGroup = platform(&PlatformFeatureInterface::getPortGroupByInterface)(ifc, role);
  if (ifcGroup <= 0) return "interface not a member of a port group";
  // Both may be given if they agree: port group "5" with an interface of group 7 is refused, and
  // the text names both numbers.
  if (!given.empty() && ifcGroup != id)
    return "specified port group (" + given + ") mismatch with interface port group (" +
           std::to_string(ifcGroup) + ")";
  // The role was filled in by the interface lookup above. An underlay ping may use an interface of
  // any role.
  if (isOverlay(*params) && role != kOverlayRole) return "interface not in an overlay port group";
  return {};
}

void SupportFeaturePluggableImpl::pingFromRpc(JsonRpcMessage* request) {
  const JsonNode* node = request->get("params");
  const JsonHash* params = node == nullptr ? nullptr : node->asObject();
  // A null params is refused here, which is what allows *params to be dereferenced further down.
  if (const std::string error = checkPingParams(params); !error.empty()) {
    request->replyError(kSupportInvalidParams, error);
    return;
  }
  const std::string key = newPingKey();
  JsonHash result;
  result.add("status", "scheduled");
  result.add("key", key);
  // The reply goes out before the job starts, so the requester knows the key before the first
  // notification carrying it. If the reply fails, no ping is started.
  if (!request->replyResult(result.toString())) return;
  // Copied out of the request, because the callback runs on the job's thread and may do so after
  // this handler has returned.
  JsonRpcServer* server = request->getServer();
  const int fd = request->getReturnFd();
  // Progress to the requesting connection only.
  startPing(
      key, *params,
      [server, fd](const JsonHash& update) {
        if (server != nullptr) server->sendNotification("ping_ovl", update.toString(), fd);
      },
      true);
}

void SupportFeaturePluggableImpl::pingOverlay(const std::string& key, const JsonHash* options) {
  if (options == nullptr) {
    refuseSupportRequest("ping_ovl", key);
    return;
  }
  // Captures the key by value for the same reason as in pingFromRpc. The key is taken out of the
  // update because queueSupportStatus puts it beside the options.
  startPing(key, *options, [key](const JsonHash& update) {
    JsonHash progress(update);
    progress.erase("key");
    queueSupportStatus(key, progress);
  });
}

bool SupportFeaturePluggableImpl::startPing(const std::string& key, const JsonHash& params, Report report,
                                            bool paced) {
  // The job holds its own copies; nothing of the request.
  auto copy = std::make_shared<JsonHash>(params);
  auto job = std::make_unique<Runnable>(
      "ping_ovl", [this, key, copy, report, paced](Runnable*, std::atomic<int>* stop, void*) {
        runPing(key, *copy, report, paced, stop);
      });
  // On refusal the job is already freed. The lambda captured its own copy of the callback, so the
  // one here can still report the error, on the caller's thread.
  if (!addJob(key, std::move(job))) {
    JsonHash error = status(key, "error");
    error.add("error", "ping already running");
    report(error);
    return false;
  }
  return true;
}

// Sends "started", then updates, then "done". A failure sends one "error" and nothing after it. A
// bad address fails before "started", a missing port group after it.
void SupportFeaturePluggableImpl::runPing(const std::string& key, const JsonHash& params,
                                          const Report& report, bool paced, const std::atomic<int>* stop) {
  const auto fail = [&](const std::string& why) {
    JsonHash error = status(key, "error");
    error.add("error", why);
    report(error);
  };
  const IPAddress target(params.getStringValue("ip_address"));
  if (!target.isValid()) return fail("invalid ip_address");
  report(status(key, "started"));

  Ping ping;
  // One time-out per echo: three entries of 0.5, so about 1.5 seconds when nothing answers.
  ping.setTimeout(std::vector<double>(kPingAttempts, kPingAttemptSeconds)).setDataDefault();
  ping.setIdleCallback([&](unsigned answered, unsigned) {
    // Gives false once something has answered or stopJobs has asked for a stop, before any further
    // update is sent.
    if (answered != 0 || stop->load() != 0) return false;
    if (paced) report(status(key, "update"));
    return true;
  });
  ping.addTarget(target);

  // Held by a unique pointer so that the early returns below free it; release() hands it over only
  // when the final update is built.
  auto info = std::make_unique<JsonHash>();
  if (isOverlay(params)) {
    const std::shared_ptr<PortGroup> group = overlayGroupFor(params);
    if (!group) return fail("no overlay port group");
    info->add("id", group->getPortGroupID());
    info->add("namespace", group->getNamespace());
    try {
      // The ping has to run inside the group's network namespace. An exception from entering it or
      // from the ping itself becomes an error status instead of leaving the job's thread.
      group->inNamespace([&] { ping.run(); });
    } catch (const std::exception& e) {
      return fail(std::string("port group not ready: ") + e.what());
    }
  } else {
    if (const std::string& ifc = params.getStringValue("source_ifc"); !ifc.empty()) ping.setInterface(ifc, 0);
    info->add("namespace", "default");
    ping.run();
  }

  JsonHash update = status(key, "update");
  auto* replies = new JsonArray;
  auto* latencies = new JsonArray;
  // Both arrays are filled in the same pass, so latency i belongs to reply i. The time is
  // multiplied by 1000: 0.0125 becomes 12.5. Without answers both arrays stay empty, and "done"
  // still follows.
  for (const auto& [address, answer] : ping.getSuccessful()) {
    replies->push_back(address.toString());
    latencies->push_back(new JsonNum(answer.second * 1000.0));
  }
  update.add("replies", replies);
  update.add("latencies", latencies);
  update.add("arps", new JsonArray);
  update.add("port_group_info", info.release());
  report(update);
  report(status(key, "done"));
}

// Runs on the caller's thread and not as a job, so the caller waits until the ping is over.
bool SupportFeaturePluggableImpl::pingLSI(std::vector<std::pair<IPAddress, bool>>& targets, unsigned short,
                                          unsigned int timeout) {
  std::shared_ptr<PortGroup> group;
  // The assignment inside the condition is meant: the loop ends with the first group found, or
  // with a null one when there is none.
  for (int id : platform (&PlatformFeatureInterface::getAllOverlayPortGroups)(false))
    if ((group = portGroup(id))) break;
  if (!group) return false;
  static const char kData[kLsiDataBytes] = {'v', 'l', 's', 'i'};
  Ping ping;
  ping.setTTL(kLsiTtl).setData(kData, kLsiDataBytes).setTimeout(static_cast<double>(timeout));
  for (const auto& [address, answered] : targets) ping.addTarget(address);
  try {
    group->inNamespace([&] { ping.run(); });
  } catch (const std::exception&) {
    return false;
  }
  const auto answered = ping.getSuccessful();
  // Every flag is written again, old values included: if A was true and only B answers, A becomes
  // false and B true.
  for (auto& [address, flag] : targets) flag = answered.count(address) != 0;
  return true;
}

void SupportFeaturePluggableImpl::ifdumpToFile(const JsonMessage* request) {
  // The name may belong to a job that has already ended. Cleaning and looking again tells that
  // case from a job still running, which is left alone and gets no second answer.
  if (hasJob("ifdump_file")) {
    cleanJobs();
    if (hasJob("ifdump_file")) {
      QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_TRACE, "ifdump_file job already running");
      return;
    }
  }
  refuseSupportRequest("ifdump", request == nullptr ? std::string() : request->getStringValue("key"));
}

void SupportFeaturePluggableImpl::handleDiagnosticInfoRequest(const std::string&, const std::string& key) {
  refuseSupportRequest("diag_info", key);
}

void SupportFeaturePluggableImpl::changeMasterInterface(const char*) {}

// The manager's other support requests: one error status each.
void SupportFeaturePluggableImpl::checkRelayProbes(const std::string& key, const JsonHash*) {
  refuseSupportRequest("check_relay_probes", key);
}
// The text passed on is the request's name as the answer carries it, not the method's: "ping_ul"
// here, "http_req" for diagCurl.
void SupportFeaturePluggableImpl::pingUnderlay(const std::string& key, const JsonHash*) {
  refuseSupportRequest("ping_ul", key);
}
void SupportFeaturePluggableImpl::checkSecurityAssociations(const std::string& key, const JsonHash*) {
  refuseSupportRequest("check_sas", key);
}
void SupportFeaturePluggableImpl::checkRelayConnections(const std::string& key, const JsonHash*) {
  refuseSupportRequest("check_relay_connections", key);
}
void SupportFeaturePluggableImpl::runIperfSrv(const std::string& key, const JsonHash*) {
  refuseSupportRequest("iperf_srv", key);
}
void SupportFeaturePluggableImpl::runIperfCli(const std::string& key, const JsonHash*) {
  refuseSupportRequest("iperf_cli", key);
}
void SupportFeaturePluggableImpl::runTraceRoute(const std::string& key, const JsonHash*) {
  refuseSupportRequest("trace_route", key);
}
void SupportFeaturePluggableImpl::getSignalStrength(const std::string& key, const JsonHash*) {
  refuseSupportRequest("sig_strength", key);
}
void SupportFeaturePluggableImpl::setUnderlayConfig(const std::string& key, const JsonHash*) {
  refuseSupportRequest("ifconfig_set", key);
}
void SupportFeaturePluggableImpl::tmstatQuery(const std::string& key, const JsonHash*) {
  refuseSupportRequest("tmstat_query", key);
}
void SupportFeaturePluggableImpl::diagCurl(const std::string& key, const JsonHash*) {
  refuseSupportRequest("http_req", key);
}
void SupportFeaturePluggableImpl::diagTCPConnect(const std::string& key, const JsonHash*) {
  refuseSupportRequest("tcp_open", key);
}
