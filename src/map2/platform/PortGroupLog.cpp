/*
 * Creates the shared log source on first call, then returns that pointer.
 */
#include "map2/platform/PortGroupLog.h"

namespace portgroup_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace portgroup_detail
