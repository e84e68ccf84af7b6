// The parameter walk on any parameters behind an accepted header: every
// parameter it hands out lies whole (head and padded size) inside the
// packet, one after the other, and the walk always ends.
// Input: the parameter bytes; the header in front of them is made to pass.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "PktFuzzSupport.h"
#include "hip/hip_funcs.h"
#include "util/hip_util_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  // Whole 8-byte units only, as a header length can state them; the first
  // byte picks the packet type for the log texts.
  if (size < 1) return 0;
  const uint8_t type = static_cast<uint8_t>(1 + data[0] % 19);
  const FuzzHipPacket packet(data + 1, size - 1, type, in6_addr{}, in6_addr{});
  const hiphdr* hdr = packet.hdr();
  const size_t params = packet.params();
  const uint8_t* bytes = packet.bytes();
  const uint8_t* end = bytes + hip_packet_length(hdr);
  const uint8_t* last_end = bytes + HIP_HDR_SIZE;
  const tlv_head* tlv = nullptr;
  size_t steps = 0;
  while (hip_next_tlv(hdr, &tlv, "fuzz")) {
    const auto* at = reinterpret_cast<const uint8_t*>(tlv);
    fuzzRequire(at == last_end);
    fuzzRequire(tlv_len(tlv) != 0);
    last_end = at + tlv_length_to_parameter_length(tlv_len(tlv));
    fuzzRequire(last_end <= end);
    fuzzRequire(++steps <= params / 8);
    // What a handler does with an unknown parameter must not read either.
    check_tlv_unknown_critical(tlv_type(tlv), tlv_len(tlv));
  }
  return 0;
}
