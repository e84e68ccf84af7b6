// Gratuitous ARP, and ARP requests and IPv6 neighbour solicitations to a set
// of neighbours on one interface, with the MAC and round-trip time of each
// answer. Sockets work in the namespace the constructing thread was in.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace arping_detail {

enum class ArpKind { Malformed, Ignored, Reply };

// An ARP packet as a SOCK_DGRAM packet socket delivers it; frameSrc is the
// link-layer source of the frame. A reply gives its sender IPv4 and MAC.
ArpKind parseArp(const uint8_t* pkt, size_t len, const MACAddress& frameSrc, IPAddress& sender,
                 MACAddress& mac);

// A neighbour advertisement (ICMPv6 header first): true with the MAC of its
// target link-layer address option.
bool parseAdvert(const uint8_t* pkt, size_t len, MACAddress& mac);

}  // namespace arping_detail

class ARPing {
 public:
  struct Target {
    int64_t sent = 0;
    int64_t replied = 0;
    MACAddress mac;
  };

  ARPing(const std::string& ifname, bool ipv6);
  ~ARPing();
  ARPing(const ARPing&) = delete;
  ARPing& operator=(const ARPing&) = delete;

  void garp(const IPAddress& address, bool reply);
  ARPing& setSource(const IPAddress& source);
  bool addTarget(const IPAddress& address, const MACAddress& expected);
  size_t numTargets() const { return targets.size(); }
  void run();

  std::map<IPAddress, std::pair<MACAddress, double>> getSuccessful() const;
  void getSuccessful(std::map<IPAddress, std::pair<MACAddress, double>>& out) const;
  std::set<IPAddress> getFailed() const;

 private:
  void sendArp(uint16_t op, const in_addr& senderIp, const MACAddress& targetMac, const in_addr& targetIp,
               const MACAddress& dest);
  void sendSolicit(const IPAddress& target);
  void accept(const IPAddress& from, const MACAddress& mac);
  void receiveArp();
  void receiveIcmp6();
  bool allAnswered() const;

  int arp_fd = -1;
  int icmp6_fd = -1;
  int ifindex = -1;
  in_addr source{};
  in6_addr ll_source{};
  MACAddress own_mac;
  std::map<IPAddress, Target> targets;
};
