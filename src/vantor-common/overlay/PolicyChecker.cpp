/*
 * Decides whether packets may pass by walking the overlay model from a local device to its groups,
 * their policies, each policy's remote group and the devices in it. findPolicyMatch tries the HIT
 * and LSI shortcuts, then hands candidate devices to matchLocalDevice and merges the returned
 * bits. checkSouthbound and checkNorthbound do their own walk and return link and peer sets; empty
 * sets mean the frame goes nowhere. A null config_ leads to zero, null, false or an empty Result.
 */
#include "vantor-common/overlay/PolicyChecker.h"

#include <arpa/inet.h>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* policyCheckerLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}

// etherType arrives in network byte order, so the constant is swapped rather than the argument: on
// a little-endian host 0x0806 becomes 0x0608.
bool isArp(unsigned short etherType) {
  return etherType == htons(0x0806);
}

bool userAuth(const std::shared_ptr<M2Peer>& peer) {
  return peer != nullptr && peer->isUAuthEnabled();
}

int userAuthBits(const std::shared_ptr<M2Peer>& first, const std::shared_ptr<M2Peer>& second) {
  return (userAuth(first) ? PolicyChecker::kFirstUserAuth : 0) |
         (userAuth(second) ? PolicyChecker::kSecondUserAuth : 0);
}

}  // namespace

PolicyChecker::PolicyChecker(const std::shared_ptr<PlatformConfig>& platform,
                             const std::shared_ptr<M2OverlayConfig>& config, bool debug)
    : platform_(platform), config_(config), debug_(debug) {}

// Returns the OR of match bits, 0 for no match. With kBlockMode only blocking policies count and
// the shortcuts are skipped, without it only allowing ones, so a caller that wants both answers
// has to ask twice. Only a shortcut ends the search early; bypass and local device results are
// merged.
int PolicyChecker::findPolicyMatch(const std::shared_ptr<M2Peer>& first,
                                   const std::shared_ptr<M2Peer>& second, unsigned short etherType,
                                   const IPAddress& firstAddr, const IPAddress& secondAddr,
                                   const unsigned short* vlan, unsigned short flags) const {
  if (config_ == nullptr) return 0;
  const bool block = (flags & kBlockMode) != 0;
  const bool mark = (flags & kMarkSearch) != 0;
  int result = 0;

  if (!block && first != nullptr) {
    // Traffic from first's own HIT or LSI is decided here without walking the policies or VLAN
    // rules. The value is 0x01 | 0x06 = 0x07, and 0x37 when both peers have user authentication;
    // ARP stays at 0x07.
    const int shortcut = kMatch | kShortcut | (isArp(etherType) ? 0 : userAuthBits(first, second));
    if (firstAddr == first->getActiveHit() && secondAddr.isHIT() && config_->hitAllowed(secondAddr)) {
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch returning (HIT-HIT)")
            .addHex("result", shortcut);
      return shortcut;
    }
    if (firstAddr == first->getActiveLsi() && config_->hitAllowed(secondAddr)) {
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch returning (LSI-LSI)")
            .addHex("result", shortcut);
      return shortcut;
    }
  }

  // The null test on first matters: without it a null lookupBypassPeer() would equal a null first,
  // and the bypass tables would be searched for a packet with no known peer.
  if (first != nullptr && config_->lookupBypassPeer() == first) {
    for (const auto& [name, host] : config_->bypassHosts) {
      const int r = matchLocalDevice(host, first, second, etherType, firstAddr, secondAddr, vlan, flags);
      if (r == 0) continue;
      // kMarkSearch records which first-side table matched. A plain match becomes 0x01 | 0x80 =
      // 0x81, and because break leaves only this loop, a later local device match can raise it to
      // 0xC1.
      result |= r | (mark ? kBypass : 0);
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch found match for bypass host")
            .add("host", host->hostname)
            .addHex("match_result", result);
      break;
    }
    for (auto it = config_->bypassIPs.find(firstAddr); it != config_->bypassIPs.end(); --it) {
      const int r =
          matchLocalDevice(it->second, first, second, etherType, firstAddr, secondAddr, vlan, flags);
      if (r == 0) continue;
      result |= r | (mark ? kBypass : 0);
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch found match for bypass IP")
            .add("host", it->second->ip)
            .addHex("match_result", result);
      break;
    }
  }

  // This walk runs even after a bypass match. The first device that yields any bit ends it; a
  // device whose policies do not match lets it go on.
  for (auto it = config_->localDeviceTrie.find(firstAddr); it != config_->localDeviceTrie.end(); --it) {
    const std::shared_ptr<M2LocalDevice>& device = it->second;
    const int r = matchLocalDevice(device, first, second, etherType, firstAddr, secondAddr, vlan, flags);
    if (r == 0) continue;
    result |= r | (mark ? kLocalDevice : 0);
    if (debug_)
      QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch found match for local device")
          .add("device", device->toString())
          .add("type", device->getType() == M2LocalDevice::kType ? "local" : "bypass")
          .addHex("match_result", result);
    break;
  }

  if (debug_)
    QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "findPolicyMatch returning").addHex("result", result);
  return result;
}

// The device must own firstAddr through one of its prefixes, and a policy of its groups must name
// a remote device that belongs to second and matches secondAddr. A null second therefore matches
// nothing. Policies are tried in group order.
int PolicyChecker::matchLocalDevice(const std::shared_ptr<M2Device>& device,
                                    const std::shared_ptr<M2Peer>& first,
                                    const std::shared_ptr<M2Peer>& second, unsigned short etherType,
                                    const IPAddress& firstAddr, const IPAddress& secondAddr,
                                    const unsigned short* vlan, unsigned short flags) const {
  if (config_ == nullptr || device == nullptr) return 0;
  const bool block = (flags & kBlockMode) != 0;

  std::set<IPCidr> prefixes;
  device->collectIPs(prefixes);
  const IPCidr* src = nullptr;
  for (const IPCidr& p : prefixes) {
    if (p.includes(firstAddr)) {
      src = &p;
      break;
    }
  }
  if (src == nullptr) {
    if (debug_)
      QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - no src match found")
          .add("local_device", device->toString());
    return 0;
  }
  if (debug_)
    QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - src match found")
        .add("local_device", *src);

  int result = 0;
  for (const M2DeviceGroup* group : device->groups) {
    if (debug_)
      QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Check src DG")
          .addInt("dg_local", group->id)
          .addInt("#policies", group->policies.size());
    for (const M2Policy* policy : group->policies) {
      const M2Overlay& overlay = *policy->overlay;
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Checking policy")
            .add("id", policy->name)
            .addInt("overlay", overlay.id);
      if (!overlay.enabled) {
        if (debug_)
          QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Overlay network is disabled")
              .add("overlay", overlay.name)
              .addInt("id", overlay.id);
        continue;
      }
      if (policy->block != block) {
        if (debug_)
          QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG,
                  "matchLocalDevice - Policy skipped (block mismatch)")
              .addBool("block", block);
        continue;
      }
      // The VLAN rule restricts only allowing policies; a blocking policy applies whatever tag the
      // frame carries.
      if (!block && !overlay.vlanPolicy.isVlanIdAllowed(vlan)) {
        if (debug_)
          QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG,
                  "matchLocalDevice - Policy disallowed by network VLAN policy")
              .add("overlay", overlay.name);
        continue;
      }
      const M2DeviceGroup& remote = *policy->remoteGroup;
      if (debug_)
        QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Checking remote DG")
            .addInt("dg_remote", remote.id)
            .addInt("#device", remote.devices.size());
      for (const M2Device* d : remote.devices) {
        if (debug_)
          QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Checking remote device")
              .add("d", d->toString());
        if (second == nullptr || d->peerId() != second->id) {
          if (debug_)
            QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - Peer IDs don't match")
                .addInt("want", second == nullptr ? 0 : second->id)
                .addInt("have", d->peerId());
          continue;
        }
        if (!d->matchAddr(secondAddr)) {
          if (debug_)
            QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - address match negative")
                .add("dstAddr", secondAddr)
                .add("d", d->toString());
          continue;
        }
        if (debug_) QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice - address match OK");
        result |= kMatch;
        // Block mode and ARP need no more than the fact of a match, so they return 0x01 without
        // authentication or type bits.
        bool last = block || isArp(etherType);
        if (!last) {
          result |= userAuthBits(first, second);
          // Without kClassify the first hit is enough. With it the loops go on and bits add up
          // over the matching remote devices: a local one and a bypass one give 0x01 | 0x40 | 0x80
          // = 0xC1. The type is that of the remote device d, unlike the marks set in
          // findPolicyMatch.
          if ((flags & kClassify) == 0) {
            last = true;
          } else {
            const int type = d->getType();
            if (type == M2LocalDevice::kType) result |= kLocalDevice;
            if (type == M2BypassIP::kType || type == M2BypassHost::kType) result |= kBypass;
          }
        }
        if (last) {
          if (debug_)
            QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "matchLocalDevice returning")
                .addHex("result", result);
          return result;
        }
      }
    }
  }
  return result;
}

// kOtherPeerDevices has the same value as kBlockMode, 0x02, so flags meant for findPolicyMatch
// must not be passed here. With neither device flag set the result is null; with both, the first
// device met is returned.
std::shared_ptr<M2Device> PolicyChecker::lookupDevice(const IPAddress& address, unsigned short flags) const {
  if (config_ == nullptr) return nullptr;
  const int64_t localId = config_->getPeerID();
  for (auto it = config_->deviceMap.find(address); it != config_->deviceMap.end(); --it) {
    for (const std::shared_ptr<M2Device>& device : it->second) {
      const bool local = device->peerId() == localId;
      if ((local && (flags & kLocalPeerDevices) != 0) || (!local && (flags & kOtherPeerDevices) != 0))
        return device;
    }
  }
  return nullptr;
}

// hit is written only on success; on false it keeps the caller's value, which covers an unknown
// address and a device without a peer.
bool PolicyChecker::deviceToPeer(const IPAddress& address, IPAddress& hit, unsigned short flags) const {
  std::shared_ptr<M2Device> device = lookupDevice(address, flags);
  if (device == nullptr || device->peer == nullptr) return false;
  hit = device->peer->getActiveHit();
  return true;
}

std::set<int> PolicyChecker::deviceLinks() const {
  std::set<int> out;
  const JsonArray* links = platform_ == nullptr ? nullptr : platform_->getLinks();
  if (links == nullptr) return out;
  for (const JsonNode* node : *links) {
    const JsonHash* link = node->asObject();
    if (link == nullptr || link->getStringValue("role") != "device" || link->getBoolValue("disabled"))
      continue;
    out.insert(link->getIntValue("id"));
  }
  return out;
}

// Gives either all enabled device links or none. The source address has to belong to a peer or
// remote device whose encapId is srcPeer, so a frame cannot pass under another peer's address. The
// Ethernet addresses are only logged.
PolicyChecker::Result PolicyChecker::checkSouthbound(unsigned int srcPeer, MACAddress ethSrc,
                                                     MACAddress ethDst, IPAddress ipSrc,
                                                     IPAddress ipDst) const {
  if (debug_)
    QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "PolicyChecker::checkSouthbound")
        .addInt("src_peer", srcPeer)
        .add("eth_src", ethSrc)
        .add("eth_dst", ethDst)
        .add("ip_src", ipSrc)
        .add("ip_dst", ipDst);
  Result result;
  if (config_ == nullptr || config_->localPeer == nullptr) return result;
  const M2Peer& local = *config_->localPeer;

  // Traffic to this host's own HIT or LSI is settled here and never reaches the policies. The
  // source must be the peer's address of the same kind, so a peer's LSI sent to the local HIT
  // gives an empty result.
  if (ipDst == local.getActiveHit() || ipDst == local.getActiveLsi()) {
    const bool byHit = ipDst == local.getActiveHit();
    std::shared_ptr<M2Peer> peer = config_->lookupPeer(ipSrc);
    if (peer != nullptr && peer->encapId == srcPeer &&
        ipSrc == (byHit ? peer->getActiveHit() : peer->getActiveLsi()))
      result.links = deviceLinks();
    return result;
  }

  bool matched = false;
  for (const auto& [prefix, device] : config_->localDeviceTrie) {
    // A destination that is not unicast skips the prefix test, so the policies of every local
    // device are looked at.
    if (ipDst.isUnicast() && !prefix.includes(ipDst)) continue;
    for (const M2DeviceGroup* group : device->groups) {
      for (const M2Policy* policy : group->policies) {
        if (!policy->overlay->enabled) continue;
        for (const M2Device* d : policy->remoteGroup->devices) {
          if (d->peer == nullptr || d->peer->encapId != srcPeer || !d->matchAddr(ipSrc)) continue;
          // One blocking policy outweighs every allowing one.
          if (policy->block) return Result();
          matched = true;
        }
      }
    }
  }
  // Links are filled in only after the whole walk, because a blocking policy found late must still
  // win over an allowing one found early.
  if (matched) result.links = deviceLinks();
  return result;
}

// Collects targets as it walks: peers by encapId for remote devices, links for devices of this
// host. A blocking match returns a fresh Result, which drops everything gathered so far.
PolicyChecker::Result PolicyChecker::checkNorthbound(int srcLink, MACAddress ethSrc, MACAddress ethDst,
                                                     IPAddress ipSrc, IPAddress ipDst) const {
  if (debug_)
    QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "PolicyChecker::checkNorthbound")
        .addInt("src_link", srcLink)
        .add("eth_src", ethSrc)
        .add("eth_dst", ethDst)
        .add("ip_src", ipSrc)
        .add("ip_dst", ipDst);
  Result result;
  if (config_ == nullptr || config_->localPeer == nullptr) return result;
  const M2Peer& local = *config_->localPeer;

  // A frame from the local HIT to an address that is no HIT is left to the policies unless the LSI
  // test applies. As in checkSouthbound, both ends must use the same kind of address.
  const bool fromHit = ipSrc == local.getActiveHit() && ipDst.isHIT();
  if (fromHit || ipSrc == local.getActiveLsi()) {
    std::shared_ptr<M2Peer> peer = config_->lookupPeer(ipDst);
    if (peer != nullptr && ipDst == (fromHit ? peer->getActiveHit() : peer->getActiveLsi()))
      result.peers.insert(peer->encapId);
    return result;
  }

  const bool unicast = ipSrc.isUnicast();
  const int64_t localId = config_->getPeerID();
  std::set<int> links;
  // linksRead is separate from links because an empty set is also a valid reading; the flag limits
  // deviceLinks() to one call per frame.
  bool linksRead = false;
  for (const auto& [prefix, device] : config_->localDeviceTrie) {
    if (!prefix.includes(ipSrc)) continue;
    if (debug_)
      QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "PolicyChecker::checkNorthbound matched device")
          .add("cidr", prefix);
    for (const M2DeviceGroup* group : device->groups) {
      for (const M2Policy* policy : group->policies) {
        if (!policy->overlay->enabled) continue;
        if (debug_)
          QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG, "PolicyChecker::checkNorthbound matched policy")
              .add("policy_id", policy->name);
        for (const M2Device* d : policy->remoteGroup->devices) {
          if (unicast && !d->matchAddr(ipDst)) continue;
          if (debug_)
            QVL_LOG(policyCheckerLog(), QVL_LOGLEVEL_DEBUG,
                    "PolicyChecker::checkNorthbound matched remote_device");
          if (policy->block) return Result();
          if (d->peerId() == localId) {
            if (!linksRead) {
              links = deviceLinks();
              linksRead = true;
            }
            for (int link : links) {
              // The arrival link is left out so the frame is not sent back where it came from:
              // links 1, 2 and 3 with srcLink 2 give 1 and 3.
              if (link != srcLink) result.links.insert(link);
            }
          } else if (d->peer != nullptr) {
            result.peers.insert(d->peer->encapId);
          }
        }
      }
    }
  }
  return result;
}
