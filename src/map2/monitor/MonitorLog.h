// The log source of the monitor framework and the link monitors.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace monitor_detail {
BasicLog::Source* logsrc();
}  // namespace monitor_detail
