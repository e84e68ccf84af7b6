// The agent's "Support" feature: the shell's ping ("velsh_ping", served as
// soon as the local socket runs, whatever the edition), the manager's
// overlay ping, the ping of LSIs for the other features, and the table of
// named background jobs. Wake-on-LAN and device discovery are taken and
// left alone, with no answer. The other diagnostics the manager may ask for
// (diagnostic information and its scripts, capture to file included) are not
// part of this build: each such request is answered with one error status
// for its key.
//
// A background job is owned by the jobs table and nothing else: it points
// at the feature, so the feature stops and joins every job before it goes,
// and the timer deletes only jobs whose thread has ended.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "map2/feature/TimedFeatureInterface.h"
#include "map2/feature/interfaces/SupportFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/threads/Runnable.h"

class JsonRpcMessage;
class PortGroup;

class SupportFeaturePluggableImpl : public SupportFeaturePluggable, public TimedFeatureInterface {
 public:
  static constexpr unsigned kCleanupSeconds = 10;
  // One progress message of a ping: the params of a "ping_ovl" notification.
  using Report = std::function<void(const JsonHash& params)>;

  SupportFeaturePluggableImpl();
  ~SupportFeaturePluggableImpl();
  SupportFeaturePluggableImpl(const SupportFeaturePluggableImpl&) = delete;
  SupportFeaturePluggableImpl& operator=(const SupportFeaturePluggableImpl&) = delete;

  // SupportFeatureInterface
  void handleDiagnosticInfoRequest(const std::string& type, const std::string& key) override;
  void checkRelayProbes(const std::string& key, const JsonHash* options) override;
  void pingOverlay(const std::string& key, const JsonHash* options) override;
  void pingUnderlay(const std::string& key, const JsonHash* options) override;
  void ifdumpToFile(const JsonMessage* request) override;
  void checkSecurityAssociations(const std::string& key, const JsonHash* options) override;
  void checkRelayConnections(const std::string& key, const JsonHash* options) override;
  void runIperfSrv(const std::string& key, const JsonHash* options) override;
  void runIperfCli(const std::string& key, const JsonHash* options) override;
  void runTraceRoute(const std::string& key, const JsonHash* options) override;
  void getSignalStrength(const std::string& key, const JsonHash* options) override;
  void setUnderlayConfig(const std::string& key, const JsonHash* options) override;
  void changeMasterInterface(const char* interfaceName) override;
  void tmstatQuery(const std::string& key, const JsonHash* options) override;
  void diagCurl(const std::string& key, const JsonHash* options) override;
  void diagTCPConnect(const std::string& key, const JsonHash* options) override;
  // ICMP echo with TTL 1 and 4 bytes of data from the first overlay port
  // group's namespace; false, flags untouched, without one.
  bool pingLSI(std::vector<std::pair<IPAddress, bool>>& targets, unsigned short count,
               unsigned int timeout) override;

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void destroy() override;
  // TimedFeatureInterface: the jobs' clean-up.
  void doPeriodic(const std::string& name) override;

  // The handler of "velsh_ping": checks the params, answers with the job's
  // key and starts the ping, whose notifications go to the requester only.
  void pingFromRpc(JsonRpcMessage* request);
  // The first error of a ping request's params, empty when it may run.
  static std::string checkPingParams(const JsonHash* params);
  // Starts the ping as job `key`, reporting through `report`. With `paced`
  // an "update" without replies follows each echo that found no answer, so
  // a requester that waits a bounded time for each report hears from the
  // job while it runs.
  bool startPing(const std::string& key, const JsonHash& params, Report report, bool paced = false);

  // The jobs table: the job is entered and started. A name already taken
  // refuses the job (which is freed, never started).
  bool addJob(const std::string& name, std::unique_ptr<Runnable> job);
  bool hasJob(const std::string& name) const;
  // Deletes the jobs whose thread has ended.
  void cleanJobs();
  // Stops and joins every job.
  void stopJobs();

 private:
  void runPing(const std::string& key, const JsonHash& params, const Report& report, bool paced,
               const std::atomic<int>* stop);

  mutable qvl::Mutex jobsMutex_;
  std::map<std::string, std::unique_ptr<Runnable>> jobs_ GUARDED_BY(jobsMutex_);
  JsonRpcDispatcher::Binding pingBinding_;
};

// The feature object, registered under "Support" before main.
extern SupportFeaturePluggableImpl SupportFeaturePluggableImpl_ementation;
