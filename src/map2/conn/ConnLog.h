// Log source of the manager-protocol helpers shared with the common library.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2conn_detail {
BasicLog::Source* logsrc();
}  // namespace m2conn_detail

