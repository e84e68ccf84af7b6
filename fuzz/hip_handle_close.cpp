// The CLOSE and CLOSE_ACK handler on a fixed association with HIP keys from
// a fixed KEYMAT. Byte 0 picks the packet type, the association's state,
// the HIP transform, whether the peer's key is known and whether a nonce of
// our own CLOSE waits; the rest are the parameters behind a header that
// passes. A dropped packet leaves the state and the waiting nonce alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_keymat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  const int32_t states[] = {ESTABLISHED, R2_SENT, CLOSING, CLOSED, I2_SENT, FAILED};
  const int32_t state = states[(data[0] & 7) % 6];
  _hip_assoc* a = f.association(state, (data[0] & 8) != 0);
  a->hip_transform = (data[0] & 16) ? 9 : 7;
  a->esp_transform = 7;
  for (int i = 0; i < HIP_KEYMAT_SIZE; ++i) a->keymat[i] = static_cast<uint8_t>(i * 5 + 1);
  fuzzRequire(draw_keys(a, true, 0) > 0);
  if (data[0] & 32) {
    a->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
    fuzzRequire(a->echo != nullptr);
    a->echo->length = 4;
    const uint8_t nonce[4] = {1, 2, 3, 4};
    memcpy(a->echo->data, nonce, sizeof nonce);
  }
  const hip_echo before = a->echo ? *a->echo : hip_echo{};
  const bool had_echo = a->echo != nullptr;
  const uint8_t type = (data[0] & 64) ? HIP_CLOSE_ACK : HIP_CLOSE;
  const FuzzHipPacket packet(data + 1, size - 1, type, f.peer_hit, f.local->hit);
  const int rc = hip_handle_close(f.pt(), packet.hdr(), a);
  fuzzRequire(rc == 0 || rc == -1);
  // A completed CLOSE_ACK has freed the association.
  _hip_assoc* left = find_hip_association_by_hit(f.pt(), &f.local->hit, &f.peer_hit);
  if (left) {
    if (left->echo) fuzzRequire(left->echo->length <= sizeof left->echo->data);
    const bool answered = type == HIP_CLOSE && left->state == CLOSED;
    if (left->state == state && !answered) {
      fuzzRequire((left->echo != nullptr) == had_echo);
      if (had_echo) fuzzRequire(memcmp(left->echo, &before, sizeof before) == 0);
    }
    free_hip_assoc(f.pt(), left);
  } else {
    fuzzRequire(rc == 0 && type == HIP_CLOSE_ACK);
  }
  return 0;
}
