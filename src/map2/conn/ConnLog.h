// Log sources of this folder: "vncommon" for the manager-protocol helpers
// shared with the common library, "map2" for the agent's manager socket and
// its send buffers.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2conn_detail {
BasicLog::Source* logsrc();
BasicLog::Source* agentLogsrc();
}  // namespace m2conn_detail

