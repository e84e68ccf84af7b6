// The log source shared by the Linux networking units.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace linux_detail {
BasicLog::Source* logsrc();
}  // namespace linux_detail

#define LINUX_LOG(level, text)                                       \
  if (linux_detail::logsrc()->would_send(level, __FILE__, __LINE__)) \
  BasicLog::LogMessageBuilder(linux_detail::logsrc(), level, text, __FILE__, __func__)
