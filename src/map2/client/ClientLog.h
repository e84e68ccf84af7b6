// Log source of the management client core ("map2").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2client_detail {
BasicLog::Source* logsrc();
}  // namespace m2client_detail
