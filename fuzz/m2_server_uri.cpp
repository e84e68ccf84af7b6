// Parses outside text as a manager server URI and turns it into its HIP form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/conn/MapServerInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  MapServerInfo info;
  info.setUri(std::string(reinterpret_cast<const char*>(data), size));
  // An empty URI stays unknown.
  if (size == 0) return info.getProto() == M2PROTO_UNKNOWN ? 0 : (std::abort(), 0);
  (void)info.getName();
  const int port = info.getPort();
  const M2Proto proto = info.getProto();
  if (proto < M2PROTO_TLS || proto > M2PROTO_WSS) std::abort();
  if (proto == M2PROTO_UNIX && port != 0) std::abort();
  static const IPAddress hit(std::string("2001:10::1"));
  const MapServerInfo hip = info.convertToHIP(hit);
  if (proto == M2PROTO_TLS && (hip.getProto() != M2PROTO_HIP || hip.getPort() != 8097)) std::abort();
  return 0;
}
