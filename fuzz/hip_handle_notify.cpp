// The NOTIFY handler on a fixed ESTABLISHED association (or none): byte 0
// picks whether there is one, whether the peer's key is known and the HIP
// transform; the rest are the parameters behind a header that passes. A
// NOTIFY changes no state.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  _hip_assoc* a = nullptr;
  if (data[0] & 1) {
    a = f.association(ESTABLISHED, (data[0] & 2) != 0);
    a->hip_transform = (data[0] & 4) ? 9 : 7;
  }
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  const FuzzHipPacket packet(data + 1, size - 1, HIP_NOTIFY, f.peer_hit, f.local->hit);
  const int rc = hip_handle_notify(f.pt(), packet.hdr(), a, reinterpret_cast<const sockaddr*>(&source));
  fuzzRequire(rc == 0 || rc == -1);
  if (a) {
    fuzzRequire(a->state == ESTABLISHED);
    free_hip_assoc(f.pt(), a);
  } else {
    fuzzRequire(rc == -1);
  }
  return 0;
}
