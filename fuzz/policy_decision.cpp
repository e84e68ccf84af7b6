// Any frame through the packet policy decision of a gateway with a fixed
// overlay model: two port groups and a bypass one, local devices, peers
// that are allowed, blocked, disabled or need user authentication, and DHCP
// pass-through between port groups 2 and 3. Every byte outside the frame
// is poisoned. A decision is always one of the actions, to a port group or
// peer the model has.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "PktFuzzSupport.h"
#include "PluginFuzzSupport.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// The same uid appears in the channel keys and in the vantor_uid of peer 12 below, so the three
// must change together.
const char* kUid = "QTF@61937#A1B2C3";

// Device group 100 holds the gateway's own devices, and each policy pairs it with one destination
// group. Groups 400 and 500 show the contrasts: peer 30 is named by both an allowing and a
// blocking policy, in overlays 6 and 5, while peer 50 has an allowing policy but is itself
// disabled.
const char* kChannels = R"({
  "vantor:QTF@61937#A1B2C3:attributes": {"peer_id": 12},
  "system::attributes": {"m2_over_hip": false},
  "local::attributes": {"bypass_gateway": 12},
  "vantor:QTF@61937#A1B2C3:devices": {
    "1": {"name": "a", "ip": "10.12.2.10", "port_group": 2, "dg": [100]},
    "2": {"name": "b", "ip": "10.12.3.0/24", "port_group": 3, "dg": [100]},
    "3": {"name": "both", "ip": "10.12.9.0/24", "dg": [100]},
    "4": {"name": "v6", "ip": "fd12::/64", "port_group": 2, "dg": [100]}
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
                           "vlan_policy": {"allow_untagged": true, "allow_tagged": true, "allowed_tags": "10"}},
  "device_group:100:attributes": {
    "11": {"peer_id": 12, "ip": "10.12.2.10"}, "12": {"peer_id": 12, "ip": "10.12.3.0/24"},
    "13": {"peer_id": 12, "ip": "10.12.9.0/24"}, "14": {"peer_id": 12, "ip": "fd12::/64"}
  },
  "device_group:200:attributes": {"21": {"peer_id": 20, "ip": "10.20.0.0/24"}, "22": {"peer_id": 20, "ip": "fd20::/64"}},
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

const char* kPortGroupMap = R"({"msg":"port_group_mapping","default_bypass_id":4,"map":[
    {"ip":"10.12.2.0/24","groups":[2]},{"ip":"10.12.3.0/24","groups":[3]},{"ip":"fd12::/64","groups":[2]},
    {"ip":"10.12.9.0/24","groups":[2,3]},{"ip":"203.0.113.0/24","groups":[4],"bypass":true}]})";

// The gateway's own address, 2001:10::12, is left out, so a decision that names it as the
// destination peer fails the check. The source choice indexes this table with two bits, which
// needs at least four entries.
const char* kPeers[] = {"2001:10::20", "2001:10::30", "2001:10::50", "2001:10::60"};

// Built on the first call and then shared by every later input, so whatever the policy cache keeps
// from one frame can affect the next.
HipConfigPlugin* gateway() {
  static HipConfigPlugin* plugin = [] {
    FuzzPlugin* made = makeFuzzPlugin("policy_decision");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // setup goes on.
    std::ofstream(fuzzWorkFolder("policy_decision") + "/platform.json") << "{}";
    made->policy_cache.initialize(2000);
    JsonHash channels;
    fuzzRequire(JsonUtil::parse(kChannels, channels));
    auto model = std::make_shared<M2OverlayConfig>(kUid);
    model->load(channels);
    fuzzRequire(model->isValid());
    {
      // The lock covers the model, the own address and the port group tables, and is released
      // before portGroupMapping is called.
      qvl::ScopedLock guard(made->hipcfgmap_rwlock);
      made->overlay_config = model;
      made->my_hit = IPAddress(std::string("2001:10::12"));
      for (int id : {2, 3, 4}) {
        OverlayPortGroupInfo info;
        info.ovl_id = id;
        // Only 4 is a bypass group, in agreement with default_bypass_id in the mapping message.
        info.bypass = id == 4;
        made->overlay_port_groups[id] = info;
      }
      made->dhcp_allowed_pg_pairs = {{2, 3}};
    }
    JsonHash map;
    fuzzRequire(JsonUtil::parse(kPortGroupMap, map));
    made->portGroupMapping(map);
    return made;
  }();
  return plugin;
}

// Compares binary addresses, so the spelling of the text in the table does not matter.
bool isModelPeer(const in6_addr& hit) {
  for (const char* text : kPeers) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    if (a == hit) return true;
  }
  return false;
}

}  // namespace

// The first byte picks where the frame came from (port group 0 to 4 or one
// of the peers) and the no-cache mode; the rest is the frame as FuzzPkt takes it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  HipConfigPlugin* plugin = gateway();
  // A made-up clock that moves 1000 forward per non-empty input, so time never runs backwards
  // between frames and does not depend on the machine.
  static int64_t now = 1'000'000'000;
  now += 1000;
  const uint8_t choice = data[0];
  FuzzPkt fuzz(data + 1, size - 1);
  pkt_buf* pkt = fuzz.get();
  // Bits 0 to 2 give the source, bits 3 and 4 the peer, and bit 7 the no-cache mode. For example,
  // 0x8d gives source 5, hence a peer, index 1 (2001:10::30), with no-cache on.
  const int source = choice & 0x07;
  if (source < 5) {
    pkt->in.port_group_id = source;
  } else {
    pkt->in.port_group_id = -1;
    inet_pton(AF_INET6, kPeers[(choice >> 3) & 3], &pkt->peer_hit);
  }
  // Set for each input because the plug-in is shared; otherwise the previous input's mode would
  // stay in force.
  plugin->policy_debug_no_cache = (choice & 0x80) != 0;

  const policy_check_result r = plugin->packetPolicyCheck(pkt, now);
  // This range and the one for peers below rely on the order of the enumerators, so an action
  // added or moved there changes what is checked.
  fuzzRequire(r.action >= DROP && r.action <= TX_FLOOD_LOCAL_AND_REMOTE);
  if (r.action == TX_PG || r.action == TX_PG_ROUTED) fuzzRequire(r.pg_id >= 1 && r.pg_id <= 4);
  if (r.action >= DROP_AUTH_REQUIRED_HIT && r.action <= TX_HIT_ROUTED) fuzzRequire(isModelPeer(r.hit));
  // Frames from peers never go back out to peers.
  if (pkt->in.port_group_id < 0) fuzzRequire(r.action != TX_HIT && r.action != TX_FLOOD_LOCAL_AND_REMOTE);
  return 0;
}
