// Flow keys of any frame: no read outside the frame (every byte around it is
// poisoned), and a key whose addresses fit what the frame could hold.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "PktFuzzSupport.h"
#include "util/cfg-qvl/PolicyKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzPkt pkt(data, size);
  // The offset byte's top bit also picks where the frame came from.
  pkt.get()->in.port_group_id = size && (data[0] & 0x80) ? 2 : -1;
  const PolicyKey key = PolicyKey::build_policy_key(pkt.get());
  fuzzRequire(key.pg_id == pkt.get()->in.port_group_id);
  fuzzRequire(key.vlan_id <= 0x0fff);
  fuzzRequire(key.addr_resolution <= 1);
  if (pkt.get()->len < 34) fuzzRequire(!key.ip_src.isValid() && !key.ip_dst.isValid());
  const uint16_t et = ntohs(key.ethertype);
  if (key.ip_src.isValid()) fuzzRequire(et == 0x0800 || et == 0x0806 || et == 0x86dd);
  std::ostringstream out;
  out << key;
  key.invert(7).log(out, true);
  (void)key.isUnicast();
  (void)key.hash();
  return 0;
}
