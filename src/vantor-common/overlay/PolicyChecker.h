// Packet-policy questions asked of one overlay model: may traffic between two
// addresses pass (or is it blocked), which device and peer own an address,
// and to which links and peers a switched frame may go. A short-lived object
// built on the caller's stack; it caches and changes nothing, and the caller
// holds the model's lock while it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class M2Device;
class M2OverlayConfig;
class M2Peer;
class PlatformConfig;

class PolicyChecker {
 public:
  // Match result bits.
  static constexpr int kMatch = 0x01;
  static constexpr int kShortcut = 0x06;  // with kMatch: the HIT or LSI shortcut
  static constexpr int kFirstUserAuth = 0x10;
  static constexpr int kSecondUserAuth = 0x20;
  static constexpr int kLocalDevice = 0x40;
  static constexpr int kBypass = 0x80;

  // Flags.
  static constexpr unsigned short kLocalPeerDevices = 0x01;  // lookupDevice
  static constexpr unsigned short kOtherPeerDevices = 0x02;  // lookupDevice
  static constexpr unsigned short kBlockMode = 0x02;         // findPolicyMatch, matchLocalDevice
  static constexpr unsigned short kClassify = 0x04;          // matchLocalDevice
  static constexpr unsigned short kMarkSearch = 0x08;        // findPolicyMatch

  // Where a switched frame may go.
  struct Result {
    Result() = default;
    Result(Result&& other) noexcept = default;
    Result& operator=(Result&& other) noexcept = default;
    ~Result() = default;

    std::set<unsigned int> peers;  // encapsulation ids
    std::set<int> links;           // device link ids
  };

  PolicyChecker(const std::shared_ptr<PlatformConfig>& platform,
                const std::shared_ptr<M2OverlayConfig>& config, bool debug);

  // etherType is in network byte order; vlan is null for an untagged frame.
  int findPolicyMatch(const std::shared_ptr<M2Peer>& first, const std::shared_ptr<M2Peer>& second,
                      unsigned short etherType, const IPAddress& firstAddr, const IPAddress& secondAddr,
                      const unsigned short* vlan, unsigned short flags) const;
  int matchLocalDevice(const std::shared_ptr<M2Device>& device, const std::shared_ptr<M2Peer>& first,
                       const std::shared_ptr<M2Peer>& second, unsigned short etherType,
                       const IPAddress& firstAddr, const IPAddress& secondAddr, const unsigned short* vlan,
                       unsigned short flags) const;

  std::shared_ptr<M2Device> lookupDevice(const IPAddress& address, unsigned short flags) const;
  // On true, hit holds the active HIT of the peer owning the address's device.
  bool deviceToPeer(const IPAddress& address, IPAddress& hit, unsigned short flags) const;

  // A frame from the peer with encapsulation id srcPeer, bound for the links.
  Result checkSouthbound(unsigned int srcPeer, MACAddress ethSrc, MACAddress ethDst, IPAddress ipSrc,
                         IPAddress ipDst) const;
  // A frame that arrived on the device link srcLink.
  Result checkNorthbound(int srcLink, MACAddress ethSrc, MACAddress ethDst, IPAddress ipSrc,
                         IPAddress ipDst) const;

 private:
  // Ids of the enabled links facing local devices; none without a platform
  // configuration or its "links".
  std::set<int> deviceLinks() const;

  std::shared_ptr<PlatformConfig> platform_;
  std::shared_ptr<M2OverlayConfig> config_;
  bool debug_;
};
