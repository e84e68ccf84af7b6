#include "vantor-common/conn/ConnLog.h"

#include <functional>
#include <mutex>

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

void logTrustFailure(const std::string& address, const std::string& reason) {
  constexpr long kPeriodMicros = 60'000'000;
  static std::mutex mutex;
  static ratelimit* limiter = nullptr;
  {
    std::lock_guard lock(mutex);
    // The limiter lets a bucket pass again once any time has gone by after
    // its burst; on a clock that moves a whole period at a time that is one
    // line per address and reason each period.
    const long now = get_monotonic_time() / kPeriodMicros * kPeriodMicros;
    if (limiter == nullptr) limiter = alloc_ratelimit(12, now, kPeriodMicros, 2, 2);
    if (limiter != nullptr &&
        !check_ratelimit(limiter, now, std::hash<std::string>()(address + ' ' + reason)))
      return;
  }
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "Manager not trusted").add("addr", address).add("reason", reason);
}
}  // namespace m2conn_detail
