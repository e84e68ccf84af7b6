// The IP address of a socket address as text, into the caller's buffer of
// INET6_ADDRSTRLEN bytes (no port).
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>

inline const char* addr_text(const sockaddr* address, char* buf) {
  if (!address) return "(null)";
  if (address->sa_family == AF_INET)
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf,
                     INET6_ADDRSTRLEN);
  if (address->sa_family == AF_INET6)
    return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buf,
                     INET6_ADDRSTRLEN);
  snprintf(buf, INET6_ADDRSTRLEN, "(unknown AF=%u)", address->sa_family);
  return buf;
}
