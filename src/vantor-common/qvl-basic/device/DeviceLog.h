// The log source shared by the DeviceUtils units.
#pragma once

#include <atomic>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace deviceutils_detail {
BasicLog::Source* logsrc();
// Held while the cached device ID and UID are read, filled or cleared:
// whichever thread asks first fills them.
qvl::RecursiveMutex& identityMutex();
// Whether a missing device ID was already reported (start-up asks every
// second until provisioning writes it); cleared with the cached ID.
extern std::atomic<bool> missingIdSaid;
extern std::atomic<bool> missingIdFileSaid;
// The same for a missing firmware revision file or install record.
extern std::atomic<bool> revisionMissingSaid;
extern std::atomic<bool> installMissingSaid;
}  // namespace deviceutils_detail

namespace deviceutils_detail {
// A line break in a key=value file would end the line early and plant further keys.
inline bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}
}  // namespace deviceutils_detail
