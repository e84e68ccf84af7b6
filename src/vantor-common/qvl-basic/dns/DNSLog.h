// The log source shared by the DNS units.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace dns_detail {
BasicLog::Source* logsrc();
}  // namespace dns_detail
