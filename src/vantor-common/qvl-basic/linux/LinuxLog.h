// The log source shared by the Linux networking units.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace linux_detail {
BasicLog::Source* logsrc();
}  // namespace linux_detail
