/*
 * Creates each log source on first use and holds it in a function-local static shared_ptr, so the
 * raw pointers returned stay valid.
 */
#include "map2/cache/CacheLog.h"

namespace m2cache_detail {
BasicLog::Source* storeLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

BasicLog::Source* trackerLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

BasicLog::Source* cacheLog() {
  return trackerLog();
}
}  // namespace m2cache_detail
