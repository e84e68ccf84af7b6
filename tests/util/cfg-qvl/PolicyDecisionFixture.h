// A plug-in with an overlay model for deciding frames: this gateway (peer
// 12) with devices behind port groups 2 and 3 and a bypass port group 4,
// remote peers HQ (20), Lab (30, blocked), Old (50, disabled) and Secure
// (60, user authentication), a bypass range through this gateway, and
// frames built byte by byte.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PluginDeviceFixture.h"
#include "util/PacketFrames.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace decisiontest {

using velomar::test::Bytes;
using velomar::test::put16;

// These must equal the "hit" values of peers 12, 20 and 60 in channelText(), because a frame from
// a peer is tied to the model only by its HIT.
inline const char* kOwnHit = "2001:10::12";
inline const char* kHqHit = "2001:10::20";
inline const char* kSecureHit = "2001:10::60";

// Device A (10.12.2.10) and the unmapped device (10.12.7.7) are behind port
// group 2, B (10.12.3.20) behind 3; 10.12.9.5 lies in a range the port-group
// map gives to both 2 and 3; 10.12.2.30 has no policy.
inline std::string channelText() {
  return R"({
  "vantor:QTF@61937#A1B2C3:attributes": {"peer_id": 12},
  "system::attributes": {"m2_over_hip": false},
  "local::attributes": {"bypass_gateway": 12},
  "vantor:QTF@61937#A1B2C3:devices": {
    "1": {"name": "a", "ip": "10.12.2.10", "port_group": 2, "dg": [100]},
    "2": {"name": "b", "ip": "10.12.3.20", "port_group": 3, "dg": [100]},
    "3": {"name": "both", "ip": "10.12.9.5", "dg": [100]},
    "4": {"name": "unmapped", "ip": "10.12.7.7", "dg": [100]},
    "5": {"name": "nopolicy", "ip": "10.12.2.30", "port_group": 2, "dg": [110]},
    "6": {"name": "a6", "ip": "fd12::10", "port_group": 2, "dg": [100]}
  },
  "peer:12:attributes": {"name": "branch", "vantor_uid": "QTF@61937#A1B2C3", "enabled": true,
                         "hit": "2001:10::12", "lsi": "1.0.0.12"},
  "peer:20:attributes": {"name": "hq", "vantor_uid": "QTF@61937#HQ20", "enabled": true,
                         "hit": "2001:10::20", "lsi": "1.0.0.20"},
  "peer:30:attributes": {"name": "lab", "vantor_uid": "QTF@61937#LAB30", "enabled": true,
                         "hit": "2001:10::30", "lsi": "1.0.0.30"},
  "peer:50:attributes": {"name": "old", "vantor_uid": "QTF@61937#OLD50", "enabled": false,
                         "hit": "2001:10::50", "lsi": "1.0.0.50"},
  "peer:60:attributes": {"name": "secure", "vantor_uid": "QTF@61937#SEC60", "enabled": true,
                         "hit": "2001:10::60", "lsi": "1.0.0.60", "user_auth": {"enabled": true}},
  "overlay:5:attributes": {"name": "Lab", "enabled": true},
  "overlay:6:attributes": {"name": "Corp", "enabled": true,
                           "vlan_policy": {"allow_untagged": true, "allow_tagged": true, "allowed_tags": "4094"}},
  "device_group:100:attributes": {
    "11": {"peer_id": 12, "ip": "10.12.2.10"},
    "12": {"peer_id": 12, "ip": "10.12.3.20"},
    "13": {"peer_id": 12, "ip": "10.12.9.5"},
    "14": {"peer_id": 12, "ip": "10.12.7.7"},
    "16": {"peer_id": 12, "ip": "fd12::10"}
  },
  "device_group:110:attributes": {"15": {"peer_id": 12, "ip": "10.12.2.30"}},
  "device_group:200:attributes": {"21": {"peer_id": 20, "ip": "10.20.0.0/24"},
                                  "22": {"peer_id": 20, "ip": "fd20::/64"}},
  "device_group:300:attributes": {"31": {"ip": "203.0.113.0/24", "name": "saas"}},
  "device_group:400:attributes": {"41": {"peer_id": 30, "ip": "10.30.0.0/16"}},
  "device_group:500:attributes": {"51": {"peer_id": 50, "ip": "10.50.0.0/24"}},
  "device_group:600:attributes": {"61": {"peer_id": 60, "ip": "10.60.0.0/24"}},
  "vantor:QTF@61937#A1B2C3:policy": {
    "local": {"device_groups": [100, 100], "overlay": 6},
    "hq": {"device_groups": [100, 200], "overlay": 6},
    "saas": {"device_groups": [100, 300], "overlay": 6},
    "lab-allow": {"device_groups": [100, 400], "overlay": 6},
    "lab-block": {"device_groups": [100, 400], "overlay": 5, "block": true},
    "old": {"device_groups": [100, 500], "overlay": 6},
    "secure": {"device_groups": [100, 600], "overlay": 6}
  }
})";
}

// Each call parses the text again and returns a separate model, so a test can swap two equal
// models and expect the same decisions. The checks are EXPECT because ASSERT needs a void
// function; after a failure the model is still returned.
inline std::shared_ptr<M2OverlayConfig> loadModel() {
  JsonHash channels;
  EXPECT_TRUE(JsonUtil::parse(channelText(), channels));
  auto model = std::make_shared<M2OverlayConfig>(plugintest::kOwnUid);
  model->load(channels);
  EXPECT_TRUE(model->isValid());
  return model;
}

inline const char* kPortGroupMap = R"({"msg":"port_group_mapping","default_bypass_id":4,"map":[
    {"ip":"10.12.2.0/24","groups":[2]},{"ip":"10.12.3.0/24","groups":[3]},
    {"ip":"fd12::/64","groups":[2]},
    {"ip":"10.12.9.0/24","groups":[2,3]},{"ip":"203.0.113.0/24","groups":[4],"bypass":true}]})";

inline in6_addr in6(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Counts the batches the decision asks to be sent.
class CountingExporter : public FlowExporter {
 public:
  void addFlow(std::pair<const PolicyKey, PolicyEntry>&, bool) override {}
  void send(bool periodic) override {
    // Periodic sends are left out of the count, so a test sees only the batches sent outside the
    // periodic pass.
    if (!periodic) ++sends;
  }
  void updatePeers(const std::shared_ptr<M2OverlayConfig>&) override {}
  // Atomic because several threads may be deciding frames on one plug-in while a test reads the
  // count.
  std::atomic<int> sends{0};
};

class DecisionPlugin : public plugintest::DevicePlugin {
 public:
  // The inherited exporter is freed before its pointer is overwritten. Both pointers then name the
  // same object; the derived one lets a test read the count without a cast.
  DecisionPlugin() {
    delete flow_exporter;
    flow_exporter = exporter = new CountingExporter;
  }
  // An empty set means that no peer has passed user authentication. The set has no lock of its
  // own, so fill it before other threads start deciding frames.
  bool isUAuthOkayForPeer(const std::string& uid) override { return authenticated.count(uid) != 0; }
  std::set<std::string> authenticated;
  CountingExporter* exporter;
};

// Sets the plug-in up as a gateway with the model above: three port groups
// (2, 3 and the bypass one, 4) and the device-to-port-group map.
inline void installModel(HipConfigPlugin& plugin, const std::shared_ptr<M2OverlayConfig>& model) {
  plugin.policy_cache.initialize(10'000);
  // The model is installed under the same lock that the concurrency test holds when it replaces
  // overlay_config.
  qvl::ScopedLock guard(plugin.hipcfgmap_rwlock);
  plugin.overlay_config = model;
  plugin.my_hit = IPAddress(std::string(kOwnHit));
  for (int id : {2, 3, 4}) {
    OverlayPortGroupInfo info;
    info.ovl_id = id;
    info.index = id;
    // Only group 4 is a bypass group, matching default_bypass_id in kPortGroupMap.
    info.bypass = id == 4;
    plugin.overlay_port_groups[id] = info;
  }
}

inline void mapPortGroups(HipConfigPlugin& plugin) {
  auto message = plugintest::json(kPortGroupMap);
  // The map goes in through the plug-in's message handler instead of being written to its fields.
  // The concurrency test calls this after installModel(), once the lock taken there has been
  // released.
  plugin.portGroupMapping(*message);
}

// Frames. MACs: 02:00:00:00:00:0a is device A's, ...:0b device B's.
inline const char* kMacA = "02:00:00:00:00:0a";
inline const char* kMacB = "02:00:00:00:00:0b";
inline const char* kMacGw = "02:00:00:00:00:fe";
inline const char* kBroadcast = "ff:ff:ff:ff:ff:ff";

inline Bytes macBytes(const char* text) {
  const MACAddress m{std::string(text)};
  return Bytes(m.bytes(), m.bytes() + 6);
}

// The destination comes before the source, as on the wire. A negative vlan leaves the tag out,
// giving 14 bytes; 0 or more adds a four-byte tag, giving 18. The value fills the whole tag field,
// so 4094 is VLAN 4094 with priority 0, and anything above 4095 would spill into the priority
// bits.
inline Bytes ethHeader(const char* dst, const char* src, uint16_t type, int vlan = -1) {
  Bytes b = macBytes(dst);
  const Bytes s = macBytes(src);
  b.insert(b.end(), s.begin(), s.end());
  if (vlan >= 0) {
    put16(b, 0x8100);
    put16(b, static_cast<uint16_t>(vlan));
  }
  put16(b, type);
  return b;
}

// The length follows the address family and nothing pads it, so the IPv4 and ARP builders need
// IPv4 text and ip6Header() needs IPv6 text.
inline Bytes addrBytes(const char* text) {
  const IPAddress a{std::string(text)};
  return Bytes(a.bytes(), a.bytes() + a.addrLength());
}

inline Bytes ip4Header(const char* src, const char* dst, uint8_t proto, size_t payload) {
  // 0x45 is version 4 with a header of five 32-bit words, that is 20 bytes without options.
  Bytes b{0x45, 0};
  // The IPv4 length counts the header too: a payload of 20 gives 40.
  put16(b, static_cast<uint16_t>(20 + payload));
  // Identification and fragment fields are zero, so the packet is unfragmented; then come TTL 64,
  // the protocol and a zero checksum.
  b.insert(b.end(), {0, 0, 0, 0, 64, proto, 0, 0});
  const Bytes s = addrBytes(src), d = addrBytes(dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

inline Bytes ip6Header(const char* src, const char* dst, uint8_t next, size_t payload) {
  Bytes b{0x60, 0, 0, 0};
  // Unlike IPv4, this length leaves out the 40-byte header: a payload of 20 is written as 20.
  put16(b, static_cast<uint16_t>(payload));
  b.insert(b.end(), {next, 64});
  const Bytes s = addrBytes(src), d = addrBytes(dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

inline Bytes udpHeader(uint16_t sport, uint16_t dport, size_t payload) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  // The UDP length includes its own 8 bytes, so a 300-byte message gives 308. The zero checksum
  // after it means "not computed", which IPv4 permits.
  put16(b, static_cast<uint16_t>(8 + payload));
  put16(b, 0);
  return b;
}

// `peer` is read only when pg is negative. The DHCP, ICMP and ARP builders set it to null, so
// their frames need a port group of 0 or more.
struct Frame {
  int pg;            // -1: from the peer `peer`
  const char* peer;  // the sending peer's HIT
  Bytes bytes;
};

// A TCP-sized IPv4 frame from port group `pg` (or, with pg -1, from `peer`).
inline Frame ip4Frame(int pg, const char* src, const char* dst, const char* macSrc = kMacA,
                      const char* macDst = kMacGw, int vlan = -1, const char* peer = kHqHit) {
  Bytes b = ethHeader(macDst, macSrc, 0x0800, vlan);
  const Bytes ip = ip4Header(src, dst, 6, 20);
  b.insert(b.end(), ip.begin(), ip.end());
  // The 20 zero bytes stand in for a TCP header, so both ports are 0. An untagged frame is 14 + 20
  // + 20 = 54 bytes.
  b.resize(b.size() + 20, 0);
  return {pg, peer, b};
}

inline Frame ip6Frame(int pg, const char* src, const char* dst, const char* macSrc = kMacA,
                      const char* macDst = kMacGw) {
  Bytes b = ethHeader(macDst, macSrc, 0x86dd);
  const Bytes ip = ip6Header(src, dst, 6, 20);
  b.insert(b.end(), ip.begin(), ip.end());
  b.resize(b.size() + 20, 0);
  // There is no peer parameter here: with a negative pg the frame comes from HQ.
  return {pg, kHqHit, b};
}

// A DHCP message of `size` bytes (a BOOTP header when 236 or more) with the
// transaction id and client hardware address given.
inline Bytes dhcpMessage(uint32_t xid, const char* chaddr, size_t size = 300) {
  // The id goes at offset 4, high byte first, and the hardware address at offset 28. Each write is
  // checked against size, so cut-off messages can be built: with size 30 the id is whole but only
  // two address bytes fit.
  Bytes b(size, 0);
  const Bytes id{uint8_t(xid >> 24), uint8_t(xid >> 16), uint8_t(xid >> 8), uint8_t(xid)};
  const Bytes hw = macBytes(chaddr);
  if (size > 0) b[0] = 1;
  for (size_t i = 0; i < 4 && 4 + i < size; ++i) b[4 + i] = id[i];
  for (size_t i = 0; i < 6 && 28 + i < size; ++i) b[28 + i] = hw[i];
  return b;
}

// A DHCP request (68 -> 67) or response (67 -> 68) arriving on port group pg.
inline Frame dhcpFrame(int pg, bool request, uint32_t xid, const char* chaddr, size_t size = 300) {
  const Bytes msg = dhcpMessage(xid, chaddr, size);
  Bytes b = ethHeader(kBroadcast, chaddr, 0x0800);
  // Lengths are worked out from the inside: a 300-byte message makes a UDP length of 308, an IP
  // length of 328 and a frame of 342 bytes.
  const Bytes ip = request ? ip4Header("0.0.0.0", "255.255.255.255", 17, 8 + msg.size())
                           : ip4Header("10.12.3.1", "255.255.255.255", 17, 8 + msg.size());
  const Bytes udp = request ? udpHeader(68, 67, msg.size()) : udpHeader(67, 68, msg.size());
  for (const Bytes* p : {&ip, &udp, &msg}) b.insert(b.end(), p->begin(), p->end());
  return {pg, nullptr, b};
}

// An ICMP error of `type` from a router on port group pg, quoting a packet
// from `src` to `dst`.
inline Frame icmp4Error(int pg, uint8_t type, const char* src, const char* dst) {
  const Bytes quoted = ip4Header(src, dst, 6, 8);
  Bytes icmp{type, 0, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  // Eight zero bytes follow the quoted header, matching the payload length of 8 it declares. The
  // ICMP part is then 8 + 20 + 8 = 36 bytes, and it must reach full size before the outer header
  // takes its length.
  icmp.resize(icmp.size() + 8, 0);
  Bytes b = ethHeader(kMacGw, kMacA, 0x0800);
  // The outer destination is the quoted packet's source, since an ICMP error goes back to the
  // sender of the packet that failed.
  const Bytes ip = ip4Header("10.12.2.1", src, 1, icmp.size());
  b.insert(b.end(), ip.begin(), ip.end());
  b.insert(b.end(), icmp.begin(), icmp.end());
  return {pg, nullptr, b};
}

inline Frame icmp6Error(int pg, uint8_t type, const char* src, const char* dst) {
  const Bytes quoted = ip6Header(src, dst, 6, 8);
  Bytes icmp{type, 0, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  icmp.resize(icmp.size() + 8, 0);
  Bytes b = ethHeader(kMacGw, kMacA, 0x86dd);
  // Next header 58 is ICMPv6. With a 40-byte quoted header the payload is 8 + 40 + 8 = 56 bytes.
  const Bytes ip = ip6Header("fd12::1", src, 58, icmp.size());
  b.insert(b.end(), ip.begin(), ip.end());
  b.insert(b.end(), icmp.begin(), icmp.end());
  return {pg, nullptr, b};
}

inline Frame arpRequest(int pg, const char* sender, const char* target, const char* macSrc = kMacA) {
  Bytes b = ethHeader(kBroadcast, macSrc, 0x0806);
  // Ethernet hardware, IPv4 protocol, address lengths 6 and 4, operation 1 (request).
  b.insert(b.end(), {0, 1, 8, 0, 6, 4, 0, 1});
  const Bytes m = macBytes(macSrc), s = addrBytes(sender), t = addrBytes(target);
  b.insert(b.end(), m.begin(), m.end());
  b.insert(b.end(), s.begin(), s.end());
  // The target's MAC is what the request asks for, so it is left zero.
  b.insert(b.end(), 6, 0);
  b.insert(b.end(), t.begin(), t.end());
  // Header and ARP body make 14 + 28 = 42 bytes; padding brings the frame to 60, the Ethernet
  // minimum without the checksum.
  b.resize(60, 0);
  return {pg, nullptr, b};
}

inline velomar::test::PktPtr packet(const Frame& f) {
  velomar::test::PktPtr pkt = velomar::test::newPkt();
  velomar::test::load(pkt.get(), f.bytes);
  pkt->in.port_group_id = f.pg;
  // A negative group marks a frame from the overlay, whose sender is identified by HIT, so `peer`
  // must not be null here. For local frames peer_hit stays as newPkt() left it.
  if (f.pg < 0) pkt->peer_hit = in6(f.peer);
  return pkt;
}

}  // namespace decisiontest
