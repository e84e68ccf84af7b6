// The header check of a received HIP packet on any bytes and any source
// family: it never reads past what was received, never changes the packet,
// and a header it accepts declares no more than was received.
// Input: the source's family selector, then the HIP packet.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_funcs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 1) return 0;
  const sa_family_t families[] = {AF_INET, AF_INET6, AF_UNIX, AF_UNSPEC};
  sockaddr_storage src{};
  src.ss_family = families[data[0] % 4];
  // Exactly the received bytes on the heap (whose blocks are aligned as
  // packet buffers are), so a read past them is caught.
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1]);
  uint8_t* bytes = copy.get();
  if (size > 1) std::memcpy(bytes, data + 1, size - 1);
  const std::vector<uint8_t> before(bytes, bytes + size - 1);
  const hiphdr* hdr = nullptr;
  const int rc = hip_parse_hdr(bytes, static_cast<int>(size - 1), reinterpret_cast<sockaddr*>(&src),
                               reinterpret_cast<sockaddr*>(&src), &hdr);
  fuzzRequire(rc == 0 || rc == -1 || rc == -2 || rc == -4);
  fuzzRequire((rc == 0) == (hdr != nullptr));
  if (hdr) {
    fuzzRequire(reinterpret_cast<const uint8_t*>(hdr) == bytes);
    fuzzRequire(hip_packet_length(hdr) <= static_cast<int>(size - 1));
    fuzzRequire(hdr->packet_type >= 1 && hdr->packet_type <= 19 && hdr->ver_res >> 4 == 1 &&
                hdr->checksum == 0);
  }
  fuzzRequire(before.empty() || std::memcmp(before.data(), bytes, before.size()) == 0);
  return 0;
}
