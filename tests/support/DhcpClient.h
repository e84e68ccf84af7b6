// udhcpc inside a network namespace, for tests of a DHCP server: one
// attempt of a few seconds, and what the server offered.
//
//   velomar::test::DhcpClient client(hostNs);
//   const std::string lease = client.lease("eth0");  // "ip=10.9.0.100 subnet=... lease=3600"
#pragma once

#include <string>

#include "Netns.h"
#include "TempDir.h"

namespace velomar::test {

class DhcpClient {
 public:
  explicit DhcpClient(const TestNetns& ns);

  // "ip=... subnet=... router=... dns=... domain=... serverid=... lease=..."
  // of the lease bound on `ifname`, or empty when none came. The address is
  // not set on the interface.
  std::string lease(const std::string& ifname) const;

 private:
  const TestNetns& ns_;
  TempDir dir_{"dhcpclient"};
  std::string script_;
};

}  // namespace velomar::test
