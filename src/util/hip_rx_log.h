// Log lines about packets refused on their way in. A flood of bad packets
// must not cost a log line each: every statement gets a few lines per
// sender and then one every 10 s, and a thread gets at most 20 such lines
// a second in all (bursts of 100). Lines held back are counted and noted
// once in a while. Off until the daemon turns it on at start-up, so tools
// and tests that call the handlers directly see every line; turning it on
// turns on the R1 limiter too (util/hip_r1_limit.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "vantor-common/qvl-basic/log/BasicLog.h"

void hip_rx_log_limit_enable(bool on);

// The sender that the lines of the packet being handled on this thread are
// charged to (0: none known); `hip_rx_log_sender_of` makes it from an
// address.
void hip_rx_log_sender(uint64_t sender);
uint64_t hip_rx_log_sender_of(const sockaddr* address);

// logger_wouldSend, and then the limits above for the statement `unit:line`
// and this thread's sender.
bool hip_rx_log_would_send(qvl_loglevel level, const char* file, const char* unit, int line);

// Lines held back so far, all threads together.
uint64_t hip_rx_log_suppressed();

// The receive-path forms of QVL_LOGF, QVL_LOGF_AS, QVL_LOGF_ON and
// QVL_LOGF_SCOPE(_AS) (BasicLog.h), under the limits above.
#define HIP_RX_LOGF(level, file, ...) HIP_RX_LOGF_AS(level, file, __func__, __VA_ARGS__)
#define HIP_RX_LOGF_AS(level, file, name, ...)                                   \
  do {                                                                           \
    if (HIP_RX_LOGF_ON(level, file)) logger_log(level, file, name, __VA_ARGS__); \
  } while (0)
#define HIP_RX_LOGF_ON(level, file) hip_rx_log_would_send(level, file, __FILE__, __LINE__)
#define HIP_RX_LOGF_SCOPE_AS(lines, level, file, name)                                    \
  if (const BasicLog::LogfLines lines{level, file, name}; !HIP_RX_LOGF_ON(level, file)) { \
  } else
#define HIP_RX_LOGF_SCOPE(lines, level, file) HIP_RX_LOGF_SCOPE_AS(lines, level, file, __func__)
