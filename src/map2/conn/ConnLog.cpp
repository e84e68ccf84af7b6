/*
 * Each log source is made on its first use and kept by a static, so callers may hold the pointer.
 */
#include "map2/conn/ConnLog.h"

namespace m2conn_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}
BasicLog::Source* agentLogsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace m2conn_detail
