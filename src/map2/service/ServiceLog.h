// Log source of the agent service and its editions ("map2").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2service_detail {
BasicLog::Source* serviceLog();
}  // namespace m2service_detail
