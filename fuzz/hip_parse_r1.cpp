// The R1 parse on a fixed association: byte 0 picks the association's
// state and whether the peer's key is known already; the rest are the
// parameters behind a header that passes. Nothing may read outside the
// packet, and what the parse keeps stays within its bounds.
#include <cstddef>
#include <cstdint>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  const int32_t states[] = {I1_SENT, I2_SENT, CLOSING, CLOSED};
  _hip_assoc* a = f.association(states[data[0] % 4], (data[0] & 4) != 0);
  a->peer_hi->r1_gen_count = data[0] >> 4;
  const FuzzHipPacket packet(data + 1, size - 1, HIP_R1, f.peer_hit, f.local->hit);
  const int rc = hip_parse_R1(f.pt(), packet.hdr(), a);
  fuzzRequire(rc == 0 || rc == -1 || rc == -2);
  if (a->echo) fuzzRequire(a->echo->length <= sizeof a->echo->data);
  // A group the exchange cannot use is never taken.
  if (a->dh) fuzzRequire(a->dh_group_id >= 3 && a->dh_group_id <= 6);
  free_hip_assoc(f.pt(), a);
  return 0;
}
