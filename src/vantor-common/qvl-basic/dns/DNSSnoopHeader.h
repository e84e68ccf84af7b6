// The datagram the data plane sends the agent's DNS cache for every DNS
// query or answer it forwards: this header, saying where the message was
// seen, and then the DNS message. The daemon writes it
// (usermode/hip_dns.cpp) and the agent reads it
// (map2/features/DNSCache.cpp); both take the layout from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DNSSnoop {

// The agent listens on 127.0.0.1 at this port.
inline constexpr uint16_t kPort = 53532;

// Every field is bytes in network order, so the header has no padding and
// is read and written with memcpy wherever it lies.
struct Header {
  uint8_t family[2];        // AF_INET or AF_INET6
  uint8_t devicePort[2];    // the device's UDP port: a query's source, an answer's destination
  uint8_t source[16];       // the packet's source address, IPv4 in the first 4 bytes
  uint8_t destination[16];  // its destination address, likewise
  uint8_t portGroup[4];     // the port group the frame came from, -1 from a tunnel
};

static_assert(offsetof(Header, devicePort) == 2 && offsetof(Header, source) == 4 &&
                  offsetof(Header, destination) == 20 && offsetof(Header, portGroup) == 36,
              "the snooping header's layout is fixed: both ends of the socket read it");

inline constexpr size_t kHeaderLength = sizeof(Header);
static_assert(kHeaderLength == 40);

}  // namespace DNSSnoop
