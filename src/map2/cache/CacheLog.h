// Log sources of the configuration cache: the channel store logs as part of
// the common library ("vncommon"), the cache and the subscription tracker as
// the agent ("map2").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2cache_detail {
BasicLog::Source* storeLog();
BasicLog::Source* trackerLog();
BasicLog::Source* cacheLog();
}  // namespace m2cache_detail
