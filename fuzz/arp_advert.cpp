// Feeds outside bytes to the ARP and neighbour advertisement handling: the
// first byte picks which, the rest is the packet. The frame's source is the
// packet's own sender MAC, so replies get past the consistency check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantor-common/qvl-basic/linux/ARPing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> pkt(data + 1, data + size);
  MACAddress mac;
  if (data[0] & 1) {
    arping_detail::parseAdvert(pkt.data(), pkt.size(), mac);
  } else {
    const MACAddress frame = pkt.size() >= 14 ? MACAddress(pkt.data() + 8) : MACAddress();
    IPAddress sender;
    if (arping_detail::parseArp(pkt.data(), pkt.size(), frame, sender, mac) ==
            arping_detail::ArpKind::Reply &&
        sender.addressFamily() != AF_INET)
      __builtin_trap();
  }
  return 0;
}
