/*
 * Hands out one shared log source, created on the first call.
 */
#include "map2/service/ServiceLog.h"

namespace m2service_detail {
BasicLog::Source* serviceLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace m2service_detail
