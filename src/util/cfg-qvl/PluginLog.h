// Log source of the configuration plug-in's units ("plugin").
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace plugin_detail {
BasicLog::Source* logsrc();
}  // namespace plugin_detail
