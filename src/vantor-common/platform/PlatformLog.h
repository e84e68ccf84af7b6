// The log source of the platform units, "vncommon".
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace platform_detail {
BasicLog::Source* logsrc();
}  // namespace platform_detail
