// The overlay policy check of a unicast frame between two known devices:
// both peers enabled, no blocking policy, an allowing one, user
// authentication where the peers require it; then where the frame goes, and
// the cache entries of the reply direction so replies need no check.
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/overlay/PolicyChecker.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

using plugin_detail::logsrc;

// findPolicyMatch options and answer bits as used here.
constexpr unsigned short kBlockOnly = 0x02;
// These bits must stay in step with what PolicyChecker::findPolicyMatch reads and returns; the
// option bits and the answer bits are separate sets that overlap in value, so 0x08 is kFromPeer
// going in and kAuthMissing coming out.
constexpr unsigned short kSelf = 0x04;
constexpr unsigned short kFromPeer = 0x08;
constexpr int kMatched = 0x01;
constexpr int kHitToHit = 0x02;
constexpr int kAuthMissing = 0x08;
constexpr int kLocalNeedsAuth = 0x10;
constexpr int kRemoteNeedsAuth = 0x20;

in6_addr in6Of(const IPAddress& address) {
  in6_addr out{};
  address.copyTo(out);
  return out;
}

}  // namespace

// Leaves the verdict in result. False comes with DROP, or with result untouched when there is no
// valid model. True does not by itself mean forwarding, since the action may be
// DROP_AUTH_REQUIRED_HIT. The plug-in lock is held from the model lookup to the end, because the
// port groups and the device map are read on the way.
bool HipConfigPlugin::checkPolicy(const PolicyKey& key, bool fromPeer, const IPAddress& srcHit,
                                  int64_t srcDevice, const IPAddress& dstHit, int64_t dstDevice, int64_t now,
                                  uint32_t length, policy_check_result& result) {
  // Local and remote name the side of this device, not the direction of travel: for a frame from a
  // peer, key.ip_dst is the local address. srcDevice and dstDevice are not swapped and keep the
  // order of the frame.
  const IPAddress& localAddr = fromPeer ? key.ip_dst : key.ip_src;
  const IPAddress& remoteAddr = fromPeer ? key.ip_src : key.ip_dst;
  const IPAddress& localHit = fromPeer ? dstHit : srcHit;
  const IPAddress& remoteHit = fromPeer ? srcHit : dstHit;
  const unsigned short direction = fromPeer ? kFromPeer : 0;
  const unsigned short vlanId = key.vlan_id;
  // Id 0 means no VLAN and reaches the checker as a null pointer. A real id is passed by address,
  // so vlanId has to outlive both findPolicyMatch calls.
  const unsigned short* vlan = vlanId == 0 ? nullptr : &vlanId;

  if (policy_debug) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "verify policy")
        .add("src", localAddr)
        .add("dest", remoteAddr)
        .addInt("src_device_id", srcDevice)
        .addInt("dst_device_id", dstDevice)
        .add("srcHIT", localHit)
        .add("dstHIT", remoteHit);
  }

  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const std::shared_ptr<M2OverlayConfig> model = overlay_config;
  // Nothing is cached on this path, so the lack of a model does not linger as a stored refusal
  // once a valid one is in place.
  if (!model || !model->isValid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "invalid M2 policy configuration!");
    return false;
  }

  // Reads result when it is called, not when it is defined, so action, pg_id and hit must be final
  // before the call. The cache lock is taken inside the plug-in lock; code that needs both must
  // keep that order or risk a deadlock.
  auto store = [&] {
    const PolicyEntry entry = PolicyEntry::decided(result, true, srcDevice, dstDevice, now, length);
    qvl::ScopedLock cacheGuard(policy_cache.lock);
    policy_cache._add(key, entry);
  };
  auto vlanText = [&] { return vlanId == 0 ? std::string("none") : std::to_string(vlanId); };
  auto drop = [&](bool blocked) {
    result.action = DROP;
    store();
    if (blocked) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "policy blocked")
          .add("src_ip", localAddr)
          .add("dest_ip", remoteAddr);
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "no end-to-end policy found")
          .add("src_ip", localAddr)
          .add("dest_ip", remoteAddr)
          .add("VLAN", vlanText());
    }
    return false;
  };

  const PolicyChecker checker(nullptr, model, policy_debug);
  const std::shared_ptr<M2Peer> local = model->localPeer;
  const std::shared_ptr<M2Peer> remote = model->lookupPeer(IPCidr(remoteHit));

  // The local end has to carry this device's active HIT; otherwise the policies of the local peer
  // would be applied to a frame that names someone else.
  if (!local || localHit != local->getActiveHit()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Non-local source HIT in policy check")
        .add("srcHIT", localHit)
        .add("localHIT", local ? local->getActiveHit() : IPAddress());
    return drop(false);
  }
  if (!remote) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Peer not found for HIT").add("dstHIT", remoteHit);
    return drop(false);
  }
  if (!local->enabled) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "local Peer is disabled");
    return drop(false);
  }
  if (!remote->enabled) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Remote peer is disabled")
        .addInt("peer_id", remote->id)
        .add("hit", remoteHit);
    return drop(false);
  }

  if (policy_debug)
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "checking for blocking policy: dest vantor").add("HIT", remoteHit);
  // The local HIT is already known to be this device's own, so an equal remote HIT means that both
  // ends are this device.
  const bool self = remoteHit == local->getActiveHit();
  const unsigned short options = direction | (self ? kSelf : 0);
  // Blocking policies are asked for first and on their own, so a match here wins over an allowing
  // policy that the second call might find.
  if (checker.findPolicyMatch(local, remote, key.ethertype, localAddr, remoteAddr, vlan,
                              options | kBlockOnly) &
      kMatched)
    return drop(true);

  if (policy_debug) QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "checking for overlay policy");
  int answer = checker.findPolicyMatch(local, remote, key.ethertype, localAddr, remoteAddr, vlan, options);
  // This only adds a bit. kMatched stays set, so the frame passes the test below, and the branch
  // that sends to a remote peer turns the bit into DROP_AUTH_REQUIRED_HIT.
  if ((answer & kLocalNeedsAuth) && !isUAuthOkayForPeer(local->uid)) {
    if (policy_debug)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "uauth is enabled but local user is not authenticated");
    answer |= kAuthMissing;
  }
  if ((answer & kRemoteNeedsAuth) && !isUAuthOkayForPeer(remote->uid)) {
    if (policy_debug)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "uauth is enabled but peer velomar user is not authenticated");
    answer |= kAuthMissing;
  }
  if (!(answer & kMatched)) return drop(false);

  const bool localDestination = fromPeer || self;
  const bool platform = DeviceUtils::havePlatformConfig();
  // -1 stands for no single port group. A lookup that yields {3} gives pg 3; one that yields {3,
  // 5} or nothing leaves -1, and the frame is flooded locally.
  int pg = -1;
  bool singleGroup = false;
  if (platform && localDestination) {
    std::vector<PortGroupID> groups;
    // The policy answer doubles as the match options: lookupPortGroupIDs picks out the bits that
    // select ordinary and bypass groups.
    lookupPortGroupIDs(key.ip_dst, groups, answer);
    if (groups.size() == 1) {
      pg = groups.front().id;
      singleGroup = pg > 0;
    } else if (policy_debug) {
      if (groups.empty())
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "No port group ID set").add("dest_Addr", key.ip_dst);
      else
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Multiple port group IDs set").add("dest_addr", key.ip_dst);
    }
  } else if (platform && policy_debug) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "No port group ID set").add("dest_Addr", key.ip_dst);
  }

  const bool individualDst = key.mac_dst.isUnicast();
  if (localDestination && pg > 0) {
    result.action = TX_PG;
    // Only a unicast MAC can be missing as a single station, so broadcast and multicast frames
    // keep the plain action.
    if (individualDst && !isLocalMacKnown(pg, key.mac_dst)) {
      result.action = TX_PG_ROUTED;
      if (policy_debug) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Unknown MAC destination, assuming routed...")
            .addInt("pg", pg)
            .add("mac", key.mac_dst);
      }
    }
    result.pg_id = pg;
    store();
  } else if (localDestination) {
    result.action = TX_FLOOD_LOCAL;
    store();
  } else {
    const in6_addr peer = in6Of(remoteHit);
    result.action = TX_HIT;
    if (individualDst && !isRemoteMacKnown(peer, key.mac_dst)) {
      result.action = TX_HIT_ROUTED;
      if (policy_debug) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Unknown MAC destination, assuming routed...")
            .add("peer_hit", remoteHit)
            .add("mac", key.mac_dst);
      }
    }
    result.hit = peer;
    // Not cached: the next frame is checked again, by when the base
    // exchange the data plane starts may have brought a valid token.
    if (answer & kAuthMissing)
      result.action = DROP_AUTH_REQUIRED_HIT;
    else
      store();
  }

  if (!fromPeer && key.pg_id > 0 && individualDst && !(answer & kHitToHit)) {
    // The reply of a flow between port groups arrives on the other one.
    PolicyEntry reply;
    reply.action = TX_PG;
    reply.pg_id = key.pg_id;
    // The device ids are crossed because the reply runs from this flow's destination to its
    // source.
    reply.src_device_id = dstDevice;
    reply.dst_device_id = srcDevice;
    if (localDestination) {
      // The reply may come in on another port group, so those are tried in turn: with groups 1, 2
      // and 3 and a frame that entered on 1, the list is 2, 3.
      std::vector<int> others;
      for (const auto& [id, info] : overlay_port_groups)
        if (id != key.pg_id) others.push_back(id);
      for (int other : others) {
        if (!policy_cache.update(key.invert(other), reply, false)) continue;
        // A single group from the map has already settled the destination. Otherwise the entry
        // below takes the place of the flood stored under the same key, and result is changed with
        // it so that the current frame goes the same way.
        if (!singleGroup) {
          // A reply flow already seen on `other` says where this flow goes.
          PolicyEntry own;
          own.action = TX_PG;
          own.pg_id = other;
          own.src_device_id = srcDevice;
          own.dst_device_id = dstDevice;
          own.created_at = now;
          own.last_seen = now;
          policy_cache.update(key, own, true);
          result.action = TX_PG;
          result.pg_id = other;
        }
        break;
      }
    } else if (result.action == TX_HIT || result.action == TX_HIT_ROUTED) {
      // Not reached after DROP_AUTH_REQUIRED_HIT, so a flow that still lacks authentication
      // installs no reply entry.
      policy_cache.update(key.invert(result.hit), reply, true);
    }
  }

  policy_cache_changed = true;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "policy check OK")
      .add("src_addr", localAddr)
      .add("dest_ip", remoteAddr)
      .add("VLAN", vlanText())
      .add("action", result);
  return true;
}
