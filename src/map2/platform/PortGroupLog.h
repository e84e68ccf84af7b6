// Log source of the port groups ("map2").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace portgroup_detail {
BasicLog::Source* logsrc();
}  // namespace portgroup_detail
