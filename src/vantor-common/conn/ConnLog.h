// Log sources of this folder: "vncommon" for the manager-protocol helpers
// shared with the common library, "map2" for the agent's manager socket and
// its send buffers.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2conn_detail {
BasicLog::Source* logsrc();
BasicLog::Source* agentLogsrc();

// A manager the agent refused to trust (its certificate or its identity):
// one warning per address and reason a minute, so a device that stays
// unmanaged says why without flooding the log at every retry.
void logTrustFailure(const std::string& address, const std::string& reason);
}  // namespace m2conn_detail
