#include "map2/monitor/MonitorLog.h"

namespace monitor_detail {
BasicLog::Source* logsrc() {
  // Never freed: the feature object may still log while static objects are
  // destroyed at exit.
  static const auto* src = new std::shared_ptr<BasicLog::Source>(BasicLog::make_logsource_instance("map2"));
  return src->get();
}
}  // namespace monitor_detail
