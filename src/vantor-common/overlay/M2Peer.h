// One overlay peer as the manager configures it, with its HA partner,
// user-authentication settings and underlay addresses.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/SharedText.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;
class M1OverlayPolicy;

struct M2PeerHA {
  std::string pubkey;
  IPAddress hit;
  IPAddress lsi;
};

struct M2UserAuth {
  std::vector<std::string> providers;
  bool storage = false;
};

class M2UnderlayIP {
 public:
  explicit M2UnderlayIP(const std::string& text, uint32_t priority = 0,
                        const std::string& role = "underlay_ip");

  // The address's text, or the host name when the text was no address.
  std::string toString() const { return address.isValid() ? address.toString() : host; }

  IPAddress address;
  std::string host;
  uint32_t priority = 0;
  std::string role;
};

class M2Peer {
 public:
  // flags bits.
  static constexpr uint8_t kOverlayPolicy = 0x01;
  static constexpr uint8_t kBlockingPolicy = 0x02;
  static constexpr uint8_t kRelay = 0x04;
  static constexpr uint8_t kRelayClient = 0x08;
  static constexpr uint8_t kBypassGateway = 0x10;
  static constexpr uint8_t kDirigon = 0x20;

  // From a peer channel; a channel without "enabled" is a disabled peer.
  M2Peer(int64_t id, const JsonNode* json);
  M2Peer(const std::string& uid, const std::string& hit, const std::string& lsi);
  M2Peer(const M2Peer&) = delete;
  M2Peer& operator=(const M2Peer&) = delete;
  virtual ~M2Peer() = default;

  // Takes away what the manager set: name, HA partner, user authentication,
  // allowed relays; the identity, flags and addresses stay.
  void reset();

  const IPAddress& getHAHit() const { return ha ? ha->hit : IPAddress::INVALID_ADDRESS; }
  const IPAddress& getHALsi() const { return ha ? ha->lsi : IPAddress::INVALID_ADDRESS; }
  // An HA partner's identity stands in for the peer's own.
  const IPAddress& getActiveHit() const { return ha && ha->hit.isValid() ? ha->hit : hit; }
  const IPAddress& getActiveLsi() const { return ha && ha->lsi.isValid() ? ha->lsi : lsi; }

  bool hasOverlayPolicy() const { return (flags & kOverlayPolicy) != 0; }
  bool hasOverlayOrRelayPolicy() const { return (flags & (kOverlayPolicy | kRelay)) != 0; }
  bool hasOnlyBlockingPolicy() const { return flags == kBlockingPolicy; }
  bool isDirigon() const { return (flags & kDirigon) != 0; }
  bool isUAuthEnabled() const { return userAuth != nullptr; }

  std::string underlayIPStr() const;

  // Replaces the underlay addresses by the texts of the range, in its order.
  template <class It>
  void setUnderlayIPs(It first, It last) {
    underlayIPs.clear();
    for (; first != last; ++first) underlayIPs.emplace_back(*first);
  }

  // The peer's one-line summary object with its overlay policies.
  std::ostream& basicToJson(std::ostream& out, const std::set<M1OverlayPolicy>& policies) const;

  // Shared with the tree it came from: a long name is held once.
  qvl::SharedText name;
  int64_t id = 0;
  std::string uid;
  bool enabled = true;
  uint8_t flags = 0;
  uint32_t encapId = 0;
  std::string certDigest;
  std::unique_ptr<M2PeerHA> ha;
  std::unique_ptr<M2UserAuth> userAuth;
  std::vector<M2UnderlayIP> underlayIPs;
  std::string relayWss;
  std::set<int64_t> allowedRelayIds;
  IPAddress hit;
  IPAddress lsi;
};
