// A layer-3 network as the data plane sees it through a TAP device: the MAC
// it answers with there, the local addresses with their prefix lengths, and
// routes through next hops on those networks. It answers the host's ARP
// requests and Neighbor Solicitations for its local addresses, and builds
// the requests the encryption side sends to learn a next hop's MAC.
//
// A domain is filled before its worker uses it and only read afterwards:
// it has no lock, and everything used per packet is const.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>

#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

struct pkt_buf;

struct l3_address_hash {
  size_t operator()(const IPAddress& a) const;
};

class l3_domain {
 public:
  explicit l3_domain(const MACAddress& mac) : mac_(mac) {}

  const MACAddress& mac() const { return mac_; }

  // False when the address is already there (its prefix length stays).
  bool add_local_ip(const IPCidr& cidr);
  // Only when present with exactly this prefix length.
  bool remove_local_ip(const IPCidr& cidr);
  // Only when a local network holds the next hop; false too when the prefix
  // is already routed (that route stays).
  bool add_route(const IPCidr& prefix, const IPAddress& next_hop);
  // The route with exactly this prefix and next hop.
  bool remove_route(const IPCidr& prefix, const IPAddress& next_hop);

  // The address to resolve on the link for a destination, if any.
  std::optional<IPAddress> next_hop_lookup(const IPAddress& address) const;
  // The local address whose network the destination, or the next hop that
  // leads to it, is on.
  const IPAddress* source_ip_lookup(const IPAddress& address) const;
  // Our MAC when `target` is a local address; the requester is not used.
  const MACAddress* neighbor_lookup(const IPAddress& requester, const IPAddress& target) const;

  std::string externalize() const;

  // Each answers in place: 1 when the buffer now holds the reply, 0 when it
  // was left as it was.
  int handle_neigh_request(pkt_buf* pkt) const;
  int handle_arp_request(pkt_buf* pkt) const;
  int handle_ndp_request(pkt_buf* pkt) const;

  // Requests for a next hop's MAC, written into the buffer: 1, or 0 for
  // invalid arguments (the buffer as it was).
  static int make_arp_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                              const IPAddress& src_ip);
  static int make_ndp_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                              const IPAddress& src_ip);
  static int make_neigh_request(pkt_buf* pkt, const IPAddress& target, const MACAddress& src_mac,
                                const IPAddress& src_ip);

 private:
  // Walks local networks and routes from `address` on; the local entry
  // whose network holds the address finally resolved, or null.
  const std::pair<const IPAddress, uint16_t>* resolve(const IPAddress& address, IPAddress* on_link) const;

  // First member: callers may take a pointer to the domain as one to its MAC.
  MACAddress mac_;
  std::unordered_map<IPAddress, uint16_t, l3_address_hash> local_;
  IPTrie<IPAddress> routes_;
};

// Flat interface for the packet path and the engines. Functions taking a
// domain do nothing and return 0 for a null one.
l3_domain* init_l3_domain(const char* mac_text);
void shutdown_l3_domain(l3_domain* domain);
// "address/length"; 1 when added.
int l3_domain_add_local_ip(l3_domain* domain, const char* cidr_text);
int l3_domain_add_route(l3_domain* domain, const char* prefix_text, const char* next_hop_text);
// Writes the text form; 1, or 0 when it could not be written.
int l3_domain_externalize(const l3_domain* domain, FILE* file);
int l3_domain_handle_arp_request(const l3_domain* domain, pkt_buf* pkt);
int l3_domain_handle_ndp_request(const l3_domain* domain, pkt_buf* pkt);
int l3_domain_handle_neigh_request(const l3_domain* domain, pkt_buf* pkt);
// IPv4 addresses in network byte order; `src_mac` points at 6 bytes.
int l3_domain_make_arp_request(pkt_buf* pkt, uint32_t target, const uint8_t* src_mac, uint32_t src_ip);
// Pointers to 16-byte IPv6 addresses.
int l3_domain_make_ndp_request(pkt_buf* pkt, const in6_addr* target, const uint8_t* src_mac,
                               const in6_addr* src_ip);
