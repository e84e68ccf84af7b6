// Locates the parts of one packet held in a buffer of exactly its size, and
// touches the first byte of every part found, so any part outside the buffer
// shows up under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vantor-common/qvl-basic/net/NetworkUtils.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  std::vector<char> bytes(data, data + size);
  char* base = bytes.empty() ? nullptr : bytes.data();
  NetworkUtils::PacketParts parts(base, static_cast<int>(size));
  char* found[] = {parts.ipv4Header, parts.ipv4Payload, parts.ipv6Header, parts.icmpHeader, parts.icmpData,
                   parts.tcpHeader,  parts.tcpPayload,  parts.udpHeader,  parts.udpPayload, parts.rawPayload};
  volatile char sink = 0;
  for (char* p : found) {
    if (p == nullptr) continue;
    require(p >= base && p < base + size);
    sink = static_cast<char>(sink ^ *p);
  }
  require(parts.ipv4Header == nullptr || parts.ipv6Header == nullptr);
  return 0;
}
