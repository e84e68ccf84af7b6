// The log source of the platform units, "vncommon".
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace platform_detail {
BasicLog::Source* logsrc();
}  // namespace platform_detail

#define PLATFORM_UTILS_LOG(level, text) QVL_LOG(platform_detail::logsrc(), level, text)
