// The logging code itself: its macro and its calls are allowed.
#pragma once

bool hip_rx_log_would_send(int level, const char* file, const char* unit, int line);

#define HIP_RX_LOGF(level, file, ...)                           \
  do {                                                          \
    if (hip_rx_log_would_send(level, file, __FILE__, __LINE__)) \
      logger_log(level, file, __func__, __VA_ARGS__);           \
  } while (0)
