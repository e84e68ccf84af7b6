// libwebsockets' log level bits to the system's levels, for the library's
// log callbacks: its errors and warnings are a step milder here.
#pragma once

#include <libwebsockets.h>

#include "vantor-common/qvl-basic/log/LogLevel.h"

inline qvl_loglevel map_lws_loglevel(int level) {
  if (level & LLL_ERR) return QVL_LOGLEVEL_WARN;
  if (level & LLL_WARN) return QVL_LOGLEVEL_NOTICE;
  if (level & LLL_NOTICE) return QVL_LOGLEVEL_INFO;
  if (level & LLL_INFO) return QVL_LOGLEVEL_DEBUG;
  return QVL_LOGLEVEL_TRACE;
}
