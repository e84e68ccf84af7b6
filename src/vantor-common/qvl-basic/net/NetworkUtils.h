// Calls into the system resolver (numeric text to socket addresses and back,
// name lookup, DNS resolution), each with a flat twin, and a view that
// locates the headers inside a raw IP packet. Nothing here caches or throws.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/QVSTR.h"

namespace NetworkUtils {

// Numeric text only, no lookup. 0 on success or for an empty text (then
// `out` is untouched), otherwise the resolver's error code. `out` needs room
// for a sockaddr_in6.
int StrToAddr(const std::string& text, sockaddr* out);
// The numeric host text, or "" when it cannot be converted.
std::string AddrToStr(sockaddr* sa);
// `cb` sees every result in the resolver's order, duplicates included.
int LookupName(const std::string& name, std::function<void(const sockaddr*)> cb);
// Appends one heap storage per IPv4 or IPv6 result; the caller frees them
// (clear_vector). `out` is emptied first without freeing what it held.
bool dns_resolve(std::vector<sockaddr_storage*>& out, const QVSTR& name);

// Where the headers of one packet start; a non-owning view. Every pointer is
// null or lies inside the buffer, but a header need not fit whole: callers
// check lengths before reading. An IPv4 header whose length field is below
// 20 bytes is refused: no part is located at all.
class PacketParts {
 public:
  PacketParts(char* packet, int len);

  char* packet = nullptr;
  int32_t length = 0;
  char* ipv4Header = nullptr;
  char* ipv4Payload = nullptr;
  char* ipv6Header = nullptr;
  char* icmpHeader = nullptr;
  char* icmpData = nullptr;
  char* tcpHeader = nullptr;
  char* tcpPayload = nullptr;
  char* udpHeader = nullptr;
  char* udpPayload = nullptr;
  char* rawPayload = nullptr;

 private:
  // The byte at `offset`, or null when the buffer ends before it.
  char* at(size_t offset) const;
};

}  // namespace NetworkUtils

extern "C" {
int network_utils_str_to_addr(const char* text, sockaddr* out);
// getnameinfo with NI_NUMERICHOST; its result, 0 on success.
int network_utils_addr_to_str(const sockaddr* sa, char* buf, int size);
int network_utils_lookup(const char* name, void (*cb)(const sockaddr*, void*), void* user);
// 1 with the first address in `*out`; 0 with `*out` all zero.
int network_utils_dns_resolve(sockaddr_storage* out, const char* name);
}
