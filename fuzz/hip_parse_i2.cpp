// The I2 parse towards the fixed local identity: byte 0 picks whether an
// association exists already and its state; the rest are the parameters
// behind a header that passes. A refused I2 leaves the table as it was.
#include <cstddef>
#include <cstdint>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  const int32_t states[] = {UNASSOCIATED, I1_SENT, I2_SENT, ESTABLISHED};
  _hip_assoc* existing = (data[0] & 4) ? f.association(states[data[0] % 4], true) : nullptr;
  const int32_t state_before = existing ? existing->state : -1;
  const FuzzHipPacket packet(data + 1, size - 1, HIP_I2, f.peer_hit, f.local->hit);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  src.sin_port = dst.sin_port = htons(10500);
  src.sin_addr.s_addr = htonl(0x0a010002);
  dst.sin_addr.s_addr = htonl(0x0a010001);
  _hip_assoc* place = existing;
  const int rc = hip_parse_I2(f.pt(), packet.hdr(), &place, f.local, reinterpret_cast<sockaddr*>(&src),
                              reinterpret_cast<sockaddr*>(&dst), 1);
  fuzzRequire(rc == 0 || rc == -1);
  _hip_assoc* now = find_hip_association_by_hit(f.pt(), &f.local->hit, &f.peer_hit);
  if (rc != 0) {
    fuzzRequire(now == existing);
    if (existing) fuzzRequire(existing->state == state_before);
  } else {
    fuzzRequire(now == place && place->peer_hi && place->peer_hi->key);
  }
  if (now) free_hip_assoc(f.pt(), now);
  return 0;
}
