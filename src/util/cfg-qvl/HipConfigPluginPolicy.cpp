// The packet policy decision: every frame a port group sends or a peer
// delivers is judged here, once per flow and direction; later frames of the
// flow find the decision in the policy cache.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "pkt_wire.h"
#include "pktbuf.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/PolicyChecker.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

constexpr int kDhcpServerPort = 67;
constexpr int kDhcpClientPort = 68;
// The DHCP message up to and including the client hardware address
// (chaddr at 28, six bytes read): a shorter datagram is no request of ours.
constexpr int kDhcpThroughChaddr = 28 + 6;
// Added to the time a request is first seen; the sum is kept in dhcp_pending beside the client's
// port group.
constexpr int64_t kDhcpPendingLife = 10'000'000;  // microseconds

constexpr int kUnicastIngressOpts = 0xC0;  // ordinary and bypass port groups

// Checks no bounds: the caller must know that both bytes lie in the frame.
uint16_t read16(const pkt_buf* frame, int offset) {
  return pkt_rd16(pkt_cdata(frame, offset));
}

// The transaction id with its bytes in frame order when shown in hex.
uint32_t read32(const pkt_buf* frame, int offset) {
  // Built byte by byte, so the host's byte order does not matter: 12 34 ab cd gives 0x1234abcd.
  const uint8_t* p = pkt_cdata(frame, offset);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string xidText(uint32_t xid) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", xid);
  return text;
}

}  // namespace

// Tries the cache first, then learns the source MAC, lets DHCP and related ICMP pass, checks the
// source and last judges the destination. The order matters: a cache hit skips all the later
// steps, and the pass-through tests come before a source lookup that such frames could fail.
policy_check_result HipConfigPlugin::packetPolicyCheck(const pkt_buf* frame, int64_t now) {
  policy_check_result result;
  // Paths that store the result without choosing an action rely on these zeros.
  std::memset(&result, 0, sizeof result);
  if (frame == nullptr) return result;
  const PolicyKey key = PolicyKey::build_policy_key(frame);
  // A negative length counts as 0 instead of wrapping to a huge unsigned number.
  const uint32_t length = frame->len > 0 ? static_cast<uint32_t>(frame->len) : 0;
  const bool fromPeer = key.pg_id < 0;

  if (!policy_debug_no_cache && policy_cache.lookup(key, now, length, result) != -1) return result;

  // Every decision but pass-through and related ICMP is kept for the flow.
  auto store = [&](int64_t srcDevice, int64_t dstDevice) {
    // Reads result at the time of the call, so the action must be set before store is called.
    const PolicyEntry entry = PolicyEntry::decided(result, false, srcDevice, dstDevice, now, length);
    qvl::ScopedLock guard(policy_cache.lock);
    policy_cache._add(key, entry);
  };
  auto tellExporter = [this] {
    if (flow_exporter != nullptr) flow_exporter->send(false);
  };

  // Such frames end here, before any MAC is learned, and are kept with device ids 0.
  if (!key.ip_src.isValid() || !key.ip_dst.isValid()) {
    store(0, 0);
    logPolicyCheckResult(key, result, "non-IP traffic");
    return result;
  }

  {
    // This lock is taken first, and the MAC tables' and cache's locks inside it. Code holding
    // either of those must not ask for this one, or two threads can block each other.
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (fromPeer)
      learnRemoteMac(key.hit, key.mac_src, key.ip_src, now);
    else
      learnLocalMac(key.pg_id, key.mac_src, key.ip_src, now);
  }

  // Not stored: the DHCP answer depends on dhcp_pending, which changes from frame to frame, and
  // the ICMP answer on the flow the error quotes.
  if (key.pg_id > 0 && (is_dhcp_passthrough(frame, result) || is_icmp_related(frame, result))) {
    logPolicyCheckResult(key, result, nullptr);
    return result;
  }

  IPAddress srcHit;
  int64_t srcDevice = 0;
  IPAddress ownHit;
  bool srcFound;
  {
    // One hold of the lock covers the source lookup and the copy of my_hit, so both come from the
    // same configuration; the comparison below then needs no lock.
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    srcFound = deviceToVantor(key.ip_src, srcHit, srcDevice, fromPeer ? 2 : 1, true);
    ownHit = my_hit;
  }
  if (!srcFound) {
    store(0, 0);
    logPolicyCheckResult(key, result, fromPeer ? "src peer not found" : "src not a local device");
    tellExporter();
    return result;
  }
  // A local frame must belong to our own hit and a peer's frame must not. Both wrong cases make
  // the two sides equal: a peer frame with our hit gives true == true, a local frame with
  // another's gives false == false.
  if ((srcHit == ownHit) == fromPeer) {
    store(0, 0);
    logPolicyCheckResult(key, result, "local device conflict");
    tellExporter();
    return result;
  }
  // VLAN id 4095 is reserved and cannot name a real VLAN.
  if (key.vlan_id == 4095) {
    store(0, 0);
    logPolicyCheckResult(key, result, "invalid vlan tag");
    return result;
  }

  if (key.isUnicast()) {
    if (!fromPeer && key.pg_id != 0) {
      std::vector<PortGroupID> ingress;
      {
        qvl::ScopedLock guard(hipcfgmap_rwlock);
        if (overlay_port_groups.size() > 1) lookupPortGroupIDs(key.ip_src, ingress, kUnicastIngressOpts);
      }
      // An empty list passes: either there is at most one port group and no lookup was made, or no
      // mapping was found for the source.
      bool matches = ingress.empty();
      for (const PortGroupID& pg : ingress) matches = matches || pg.id == key.pg_id;
      if (!matches) {
        result.action = DROP;
        logPolicyCheckResult(key, result, "ingress port group does not match port mapping");
        store(0, 0);
        if (policy_debug) {
          QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "supressing unicast packet")
              .addInt("ingress_pg", key.pg_id)
              .add("src", key.ip_src)
              .add("dst", key.ip_dst)
              .add("possible_ingress_pgs", portGroupListText(ingress));
        }
        tellExporter();
        return result;
      }
    }
    IPAddress dstHit;
    int64_t dstDevice = 0;
    if (deviceToVantor(key.ip_dst, dstHit, dstDevice, fromPeer ? 1 : 3, false)) {
      // This path makes no store call of its own; checkPolicy is handed the devices, time and
      // length that a cache entry needs.
      checkPolicy(key, fromPeer, srcHit, srcDevice, dstHit, dstDevice, now, length, result);
      logPolicyCheckResult(key, result, "no policy");
      tellExporter();
      return result;
    }
    // The source device is known by now and is kept with the decision; 0 stands for the
    // destination not found.
    store(srcDevice, 0);
    logPolicyCheckResult(key, result, "dst peer not found");
    tellExporter();
    return result;
  }

  const char* reason = nullptr;
  if (fromPeer) {
    // A peer's broadcast or multicast is flooded on the local side only, so it is not sent on to
    // other peers.
    result.action = TX_FLOOD_LOCAL;
  } else {
    std::vector<PortGroupID> sources;
    bool several = false;
    policy_check_result_action candidate = TX_FLOOD_LOCAL_AND_REMOTE;
    {
      qvl::ScopedLock guard(hipcfgmap_rwlock);
      several = overlay_port_groups.size() > 1;
      if (several) {
        lookupPortGroupIDs(key.ip_src, sources, kUnicastIngressOpts);
        const OverlayPortGroupInfo* ingress = getIngressPortGroup(key);
        // From a bypass port group the flood stays local; a group that is not in the table keeps
        // the wider default.
        if (ingress != nullptr && ingress->bypass) candidate = TX_FLOOD_LOCAL;
      }
    }
    if (!several) {
      result.action = TX_FLOOD_LOCAL_AND_REMOTE;
    } else if (sources.size() == 1 && sources.front().id == key.pg_id) {
      result.action = candidate;
    } else {
      // Reached when the source maps to no port group, to several, or to a single one that is not
      // the ingress group.
      result.action = DROP;
      reason = sources.empty() ? "no mcast source PG found" : "multiple mcast source PG found";
      if (policy_debug) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "suppressing broadcast/multicast")
            .addInt("ingress_pg", key.pg_id)
            .add("src", key.ip_src)
            .add("dst", key.ip_dst)
            .add("possible_ingress_pgs", portGroupListText(sources));
      }
    }
  }
  store(srcDevice, 0);
  logPolicyCheckResult(key, result, reason);
  tellExporter();
  return result;
}

// Writes hit and deviceId only when it returns true. Pass lockHeld true only while holding
// hipcfgmap_rwlock, as the source lookup does; otherwise the lock is taken here.
bool HipConfigPlugin::deviceToVantor(const IPAddress& address, IPAddress& hit, int64_t& deviceId, int kinds,
                                     bool lockHeld) {
  LockIf guard(hipcfgmap_rwlock, !lockHeld);
  // The shared pointer keeps this model alive for the whole lookup.
  const std::shared_ptr<M2OverlayConfig> model = overlay_config;
  if (!model) return false;
  const PolicyChecker checker(nullptr, model, false);
  const std::shared_ptr<M2Device> device = checker.lookupDevice(address, static_cast<unsigned short>(kinds));
  if (!device || device->peer == nullptr) return false;
  hit = device->peer->getActiveHit();
  deviceId = device->id;
  return true;
}

// The pointer leads into overlay_port_groups, so use it only while hipcfgmap_rwlock is held. Null
// means an unknown group, which is logged.
const OverlayPortGroupInfo* HipConfigPlugin::getIngressPortGroup(const PolicyKey& key) {
  const auto it = overlay_port_groups.find(key.pg_id);
  if (it != overlay_port_groups.end()) return &it->second;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "getIngressPortGroup:: Invalid port group")
      .addInt("port_group_id", key.pg_id);
  return nullptr;
}

// True means that result holds the decision, which may be a drop; false leaves the frame to the
// ordinary checks. A request records its sender in dhcp_pending, and the response uses that record
// to find the way back.
bool HipConfigPlugin::is_dhcp_passthrough(const pkt_buf* frame, policy_check_result& result) {
  int l3 = 0;
  int l4 = 0;
  if (!is_ip_proto(frame, IPPROTO_UDP, &l3, &l4)) return false;
  // The 8 bytes of the UDP header must be present before ports and length are read.
  if (l4 + 8 > frame->len) return false;
  const int sport = read16(frame, l4);
  const int dport = read16(frame, l4 + 2);
  const bool request = sport == kDhcpClientPort && dport == kDhcpServerPort;
  const bool response = sport == kDhcpServerPort && dport == kDhcpClientPort;
  if (!request && !response) return false;
  // The datagram must hold the transaction id and the client's address: by
  // its own length and by the bytes the frame really has.
  const int inFrame = frame->len - l4;
  const int udpLength = read16(frame, l4 + 4);
  // The smaller length counts. A UDP length of 300 with 200 bytes left gives 200, and 192 of
  // payload is enough; a UDP length of 40 leaves 32, below the 34 needed.
  const int datagram = udpLength < inFrame ? udpLength : inFrame;
  if (datagram - 8 < kDhcpThroughChaddr) return false;
  const int dhcp = l4 + 8;
  const MACAddress chaddr(pkt_cdata(frame, dhcp + 28));
  const uint32_t xid = read32(frame, dhcp + 4);
  const int pg = frame->in.port_group_id;

  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (request) {
    // The lowest server port group allowed for this client's.
    const auto pair = dhcp_allowed_pg_pairs.lower_bound({pg, 0});
    // lower_bound may land on another client's pair. With pairs {3,5}, {3,9} and {4,2}, group 3
    // gets server 5, while group 2 also lands on {3,5} and is turned away by the second test.
    if (pair == dhcp_allowed_pg_pairs.end() || pair->first != pg) return false;
    const int server = pair->second;
    const std::pair<MACAddress, uint32_t> id{chaddr, xid};
    // A retry with the same address and transaction id is forwarded even when the table is full;
    // it keeps the first port group and expiry.
    if (dhcp_pending.find(id) == dhcp_pending.end()) {
      if (dhcp_pending.size() >= max_dhcp_pending) {
        // Dropped, not decided: a cached drop would keep the client's
        // retries from passing once there is room again.
        dhcp_pending_refused.fetch_add(1, std::memory_order_relaxed);
        QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "DHCP passthrough state full, request dropped")
            .add("mac", chaddr)
            .add("xid", xidText(xid))
            .addInt("in_pg_id", pg);
        result.action = DROP;
        return true;
      }
      dhcp_pending.emplace(id,
                           std::make_pair(pg, static_cast<int64_t>(get_monotonic_time()) + kDhcpPendingLife));
    }
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Received DHCP passthrough request, forwarding")
        .add("mac", chaddr)
        .add("xid", xidText(xid))
        .addInt("in_pg_id", pg)
        .addInt("out_pg_id", server);
    result.action = TX_PG;
    result.pg_id = server;
    return true;
  }
  // A response that no recorded request asked for is not passed here.
  const auto it = dhcp_pending.find({chaddr, xid});
  if (it == dhcp_pending.end()) return false;
  const int client = it->second.first;
  // The response must come from a server group allowed for this client. If it does not, the
  // pending entry stays for the right one.
  if (dhcp_allowed_pg_pairs.count({client, pg}) == 0) return false;
  // One request lets one response through. The client group was copied before, as erasing makes
  // the iterator invalid.
  dhcp_pending.erase(it);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Received DHCP passthrough response, forwarding")
      .add("mac", chaddr)
      .add("xid", xidText(xid))
      .addInt("in_pg_id", pg)
      .addInt("out_pg_id", client);
  result.action = TX_PG;
  result.pg_id = client;
  return true;
}

// An ICMP error quotes the start of the packet that caused it. The quoted addresses are looked up
// in the cache, and the error gets the decision of the flow it belongs to.
bool HipConfigPlugin::is_icmp_related(const pkt_buf* frame, policy_check_result& result) {
  int l3 = 0;
  int l4 = 0;
  IPAddress src;
  IPAddress dst;
  // 28 bytes are the 8 of the ICMP header and the 20 of a quoted IPv4 header, which has its
  // addresses at 12 and 16. The IPv6 branch needs 8 and 40, with addresses at 8 and 24.
  if (is_ip_proto(frame, IPPROTO_ICMP, &l3, &l4) && (*pkt_cdata(frame, l3) >> 4) == 4 &&
      frame->len - l4 >= 28) {
    const uint8_t type = *pkt_cdata(frame, l4);
    // Destination unreachable and time exceeded; other types, such as echo, quote no packet.
    if (type != 3 && type != 11) return false;
    src = IPAddress(AF_INET, pkt_cdata(frame, l4 + 8 + 12));
    dst = IPAddress(AF_INET, pkt_cdata(frame, l4 + 8 + 16));
  } else if (is_ip_proto(frame, IPPROTO_ICMPV6, &l3, &l4) && frame->len - l4 >= 48) {
    const uint8_t type = *pkt_cdata(frame, l4);
    if (type < 1 || type > 3) return false;
    src = IPAddress(AF_INET6, pkt_cdata(frame, l4 + 8 + 8));
    dst = IPAddress(AF_INET6, pkt_cdata(frame, l4 + 8 + 24));
  } else {
    return false;
  }
  // The lookup works on a copy, so a miss leaves the caller's result as it was for the checks that
  // follow.
  policy_check_result found = result;
  if (policy_cache.lookup(src, dst, found) != 1) return false;
  result = found;
  return true;
}

// The reason appears for drops only, so callers may pass one with any result; null is shown as
// "none".
void HipConfigPlugin::logPolicyCheckResult(const PolicyKey& key, const policy_check_result& result,
                                           const char* reason) {
  if (!policy_debug) return;
  if (result.action == DROP) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "policy check: drop")
        .add("key", key)
        .add("reason", reason != nullptr ? reason : "none");
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "policy check: allow").add("key", key).add("action", result);
  }
}

// The lock covers just the copy of the shared pointer; the caller's copy keeps that table alive
// even if the plug-in later switches to another.
std::shared_ptr<std::vector<in6_addr>> HipConfigPlugin::getVLANtoHITMap() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return vlan_to_hit;
}

std::shared_ptr<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>>
HipConfigPlugin::getHITtoVLANMap() {
  // Taken apart from getVLANtoHITMap, so a configuration change between the two calls can give
  // tables of different age.
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return hit_to_vlan;
}
