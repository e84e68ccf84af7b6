/*
 * Creates the shared log source on first use and keeps it.
 */
#include "map2/client/ClientLog.h"

namespace m2client_detail {
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}
}  // namespace m2client_detail
