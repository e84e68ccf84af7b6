// Control messages of a datagram or error report as a UDP socket hands them
// over: packet-info, and the extended error with the offender that an ICMP
// error from anywhere on the path names. The first two bytes give the
// quoted datagram's length and the buffer's headroom, the rest is the
// control data. Nothing may be written past the buffer's data area.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "io/sockets-select/io_posix.h"
#include "pktbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pkt_buf* pkt = pkt_alloc();
  if (pkt == nullptr) return 0;
  pkt->offset = PKTBUF_DEFAULT_HEADROOM + data[1] % 8;
  // Lengths up to the whole data area, so the record's room runs out.
  pkt->len = data[0] * pkt_room(pkt) / 255;
  // Exactly the control bytes on the heap (aligned for cmsghdr), so a read
  // past them is caught.
  const std::unique_ptr<uint8_t[]> ctrl(new uint8_t[size - 2]);
  if (size > 2) std::memcpy(ctrl.get(), data + 2, size - 2);
  msghdr msg{};
  msg.msg_control = ctrl.get();
  msg.msg_controllen = size - 2;
  udp_apply_pktinfo(pkt, &msg);
  udp_error_info info;
  if (udp_error_record(pkt, &msg, &info) && info.offender.sin6_family != 0 &&
      info.offender.sin6_family != AF_INET && info.offender.sin6_family != AF_INET6)
    __builtin_trap();
  if (pkt->dst_addr.sin6_family != 0 && pkt->dst_addr.sin6_family != AF_INET &&
      pkt->dst_addr.sin6_family != AF_INET6)
    __builtin_trap();
  std::free(pkt);
  return 0;
}
