#include "vantor-common/conn/ConnLog.h"

#include <functional>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace m2conn_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}
BasicLog::Source* agentLogsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

bool oncePerMinute(const std::string& key) {
  constexpr long kPeriodMicros = 60'000'000;
  static qvl::Mutex mutex;
  static ratelimit* limiter = nullptr;
  qvl::ScopedLock lock(mutex);
  // The limiter lets a bucket pass again once any time has gone by after
  // its burst; on a clock that moves a whole period at a time that is one
  // line per key each period.
  const long now = get_monotonic_time() / kPeriodMicros * kPeriodMicros;
  if (limiter == nullptr) limiter = alloc_ratelimit(12, now, kPeriodMicros, 2, 2);
  return limiter == nullptr || check_ratelimit(limiter, now, std::hash<std::string>()(key));
}

void logTrustFailure(const std::string& address, const std::string& reason) {
  if (!oncePerMinute("trust " + address + ' ' + reason)) return;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "Manager not trusted").add("addr", address).add("reason", reason);
}

namespace {
std::string serverList(const std::vector<IPAddress>& servers, bool noResolvConf) {
  std::string text;
  for (const IPAddress& server : servers) {
    if (!text.empty()) text += ',';
    text += server.toString();
  }
  // The library's fallback server is nobody's configuration: what to mend
  // is the missing file.
  if (noResolvConf)
    return text.empty() ? "none, /etc/resolv.conf is missing" : text + " (/etc/resolv.conf is missing)";
  return text.empty() ? "/etc/resolv.conf" : text;
}
}  // namespace

void logLookupFailure(const char* what, const std::string& name, const std::vector<IPAddress>& servers,
                      bool noResolvConf, const std::string& outcome) {
  if (!oncePerMinute(std::string(what) + ' ' + name + ' ' + outcome)) return;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, what)
      .add("host", name)
      .add("servers", serverList(servers, noResolvConf))
      .add("outcome", outcome);
}
}  // namespace m2conn_detail
