// The log source shared by the DeviceUtils units.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace deviceutils_detail {
BasicLog::Source* logsrc();
}  // namespace deviceutils_detail

#define DEVICE_LOG(level, text)                                            \
  if (deviceutils_detail::logsrc()->would_send(level, __FILE__, __LINE__)) \
  BasicLog::LogMessageBuilder(deviceutils_detail::logsrc(), level, text, __FILE__, __func__)
