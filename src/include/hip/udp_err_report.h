// The error record a UDP error report carries behind the quoted datagram:
// the extended error at the first multiple of 8 after the datagram's end,
// then the offender's address (family 0 when there is none or it does not
// fit). The socket reader writes it and the protocol thread reads it with
// the same bounds: buffers are reused, so bytes the writer did not store
// must never be taken for a record.
#pragma once

#include <time.h>
// After <time.h>: the header uses struct timespec.
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstring>

#include "pktbuf.h"

// The name of an extended error's origin, for log lines.
inline const char* sock_ee_origin_name(uint8_t origin) {
  switch (origin) {
    case SO_EE_ORIGIN_NONE:
      return "SO_EE_ORIGIN_NONE";
    case SO_EE_ORIGIN_LOCAL:
      return "SO_EE_ORIGIN_LOCAL";
    case SO_EE_ORIGIN_ICMP:
      return "IPv4 ICMP";
    case SO_EE_ORIGIN_ICMP6:
      return "IPv6 ICMP";
    default:
      return "unknown";
  }
}

// Where the record starts in the data area; -1 when it does not fit.
inline int udp_err_record_at(const pkt_buf* pkt) {
  const long end = static_cast<long>(pkt->offset) + pkt->len;
  if (pkt->offset < 0 || pkt->len < 0 ||
      end + 7 + static_cast<long>(sizeof(sock_extended_err)) > PKTBUF_DATA_SIZE)
    return -1;
  return static_cast<int>((end + 7) & ~7L);
}

// The size of an offender address of the family; 0 for any other family.
inline int udp_err_offender_size(sa_family_t family) {
  return family == AF_INET    ? static_cast<int>(sizeof(sockaddr_in))
         : family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                              : 0;
}

// Stores the record behind the datagram (`len` unchanged). False, nothing
// stored, when the record does not fit.
inline bool udp_err_record_write(pkt_buf* pkt, const sock_extended_err& ee, const sockaddr_in6& offender) {
  const int at = udp_err_record_at(pkt);
  if (at < 0) return false;
  std::memcpy(pkt->data + at, &ee, sizeof ee);
  const int offender_at = at + static_cast<int>(sizeof ee);
  const int size = udp_err_offender_size(offender.sin6_family);
  if (size > 0 && offender_at + size <= PKTBUF_DATA_SIZE) {
    std::memcpy(pkt->data + offender_at, &offender, static_cast<size_t>(size));
  } else if (offender_at + static_cast<int>(sizeof(sa_family_t)) <= PKTBUF_DATA_SIZE) {
    // Whatever an earlier packet left here is not this report's offender.
    const sa_family_t none = 0;
    std::memcpy(pkt->data + offender_at, &none, sizeof none);
  }
  return true;
}

// Reads the record behind the datagram: false when the buffer cannot hold
// it. `offender` is zeroed unless a whole address of a known family is there.
inline bool udp_err_record_read(const pkt_buf* pkt, sock_extended_err* ee, sockaddr_in6* offender) {
  std::memset(offender, 0, sizeof *offender);
  const int at = udp_err_record_at(pkt);
  if (at < 0) return false;
  std::memcpy(ee, pkt->data + at, sizeof *ee);
  const int offender_at = at + static_cast<int>(sizeof *ee);
  sa_family_t family = 0;
  if (offender_at + static_cast<int>(sizeof family) <= PKTBUF_DATA_SIZE)
    std::memcpy(&family, pkt->data + offender_at, sizeof family);
  const int size = udp_err_offender_size(family);
  if (size > 0 && offender_at + size <= PKTBUF_DATA_SIZE)
    std::memcpy(offender, pkt->data + offender_at, static_cast<size_t>(size));
  return true;
}
