// Log sources of this folder: "vncommon" for the manager-protocol helpers
// shared with the common library, "map2" for the agent's manager socket and
// its send buffers.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace m2conn_detail {
BasicLog::Source* logsrc();
BasicLog::Source* agentLogsrc();

// A manager the agent refused to trust (its certificate or its identity):
// one warning per address and reason a minute, so a device that stays
// unmanaged says why without flooding the log at every retry.
void logTrustFailure(const std::string& address, const std::string& reason);

// False when a line under this key was already let through within the
// last minute: a condition met at every connect round is logged once a
// minute.
bool oncePerMinute(const std::string& key);

// A manager name that no name server resolved: `what` is the line, the
// name, the servers asked (none: those of /etc/resolv.conf; with
// `noResolvConf` the library's fallback, the file being missing, which the
// line says) and how the look-up ended, once a minute per name and outcome.
void logLookupFailure(const char* what, const std::string& name, const std::vector<IPAddress>& servers,
                      bool noResolvConf, const std::string& outcome);
}  // namespace m2conn_detail
