// The IP address of a socket address as text, copied out of logaddr's
// static buffer so that one log line can name several addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

inline const sockaddr* sa(const sockaddr_in6& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

// Copies an address of any family into `to`, zeroed first; nothing for null.
inline void copy_sockaddr(sockaddr_in6& to, const sockaddr* from) {
  memset(&to, 0, sizeof(to));
  if (!from) return;
  int len = sockaddr_len(from);
  if (len > 0 && len <= static_cast<int>(sizeof(to))) memcpy(&to, from, len);
}

// `buf` holds INET6_ADDRSTRLEN bytes.
inline const char* addr_text(const sockaddr* address, char* buf) {
  snprintf(buf, INET6_ADDRSTRLEN, "%s", logaddr(address));
  return buf;
}

// The address with its port ("a.b.c.d:p" or "[v6]:p"), for lines where the
// port tells paths apart.
constexpr size_t ADDR_PORT_TEXT_LEN = 54;
// `buf` holds ADDR_PORT_TEXT_LEN bytes.
inline const char* addr_port_text(const sockaddr* address, char* buf) {
  return sockaddr_to_str(address, buf, ADDR_PORT_TEXT_LEN);
}
