// Both ends of the data plane's DNS snooping socket for tests: a loopback
// listener standing for the agent's snooper, which the data plane's socket
// is connected to, and the datagrams the data plane sends it, built by hand
// for the agent's side.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velomar::test {

// A UDP socket bound to a free port of 127.0.0.1; closed with the object.
class SnoopListener {
 public:
  SnoopListener();
  ~SnoopListener();
  SnoopListener(const SnoopListener&) = delete;
  SnoopListener& operator=(const SnoopListener&) = delete;

  // Where it listens; the test fails when the socket could not be made.
  const sockaddr_in& address() const { return address_; }
  // The datagrams waiting, without blocking: whatever was sent before.
  std::vector<std::vector<uint8_t>> received() const;

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// A snooping datagram: the header for a DNS message seen going from
// `source` to `destination` (addresses of one family), the device's UDP
// port and the port group, then the message.
std::vector<uint8_t> snoopDatagram(const std::string& source, const std::string& destination,
                                   const std::vector<uint8_t>& message, uint16_t devicePort,
                                   int32_t portGroup);

}  // namespace velomar::test
