// Log lines of the flat daemon units: one source file name per unit.
#pragma once

#include "vantor-common/qvl-basic/log/BasicLog.h"

#define HIP_LOG(level, file, ...)                                    \
  do {                                                               \
    if (logger_wouldSend(QVL_LOGLEVEL_##level, file, __LINE__))      \
      logger_log(QVL_LOGLEVEL_##level, file, __func__, __VA_ARGS__); \
  } while (0)
