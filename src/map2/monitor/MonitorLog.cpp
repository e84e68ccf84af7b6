#include "map2/monitor/MonitorLog.h"

namespace monitor_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace monitor_detail
