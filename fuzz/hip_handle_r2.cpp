// The R2 handler on a fixed association in I2_SENT with HIP keys drawn from
// a fixed KEYMAT: byte 0 picks the HIP transform; the rest are the
// parameters behind a header that passes. The association ends
// ESTABLISHED (0), stays in I2_SENT (-1: an R2 that failed its HMAC or
// signature is only dropped) or is FAILED (-1: an authentic R2 that names no
// SA).
#include <cstddef>
#include <cstdint>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_keymat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  _hip_assoc* a = f.association(I2_SENT, (data[0] & 8) != 0);
  const uint16_t suites[] = {1, 7, 9};
  a->hip_transform = suites[data[0] % 3];
  a->esp_transform = 7;
  for (int i = 0; i < HIP_KEYMAT_SIZE; ++i) a->keymat[i] = static_cast<uint8_t>(i * 7 + 3);
  fuzzRequire(draw_keys(a, true, 0) > 0);
  const FuzzHipPacket packet(data + 1, size - 1, HIP_R2, f.peer_hit, f.local->hit);
  const int rc = hip_handle_R2(f.pt(), packet.hdr(), a);
  fuzzRequire((rc == 0 && a->state == ESTABLISHED) ||
              (rc == -1 && (a->state == FAILED || a->state == I2_SENT)));
  free_hip_assoc(f.pt(), a);
  return 0;
}
