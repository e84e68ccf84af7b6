// The IP address of a socket address as text, copied out of logaddr's
// static buffer so that one log line can name several addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "util/hip_util_log.h"

// `buf` holds INET6_ADDRSTRLEN bytes.
inline const char* addr_text(const sockaddr* address, char* buf) {
  snprintf(buf, INET6_ADDRSTRLEN, "%s", logaddr(address));
  return buf;
}
