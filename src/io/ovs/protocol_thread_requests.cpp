// The protocol thread's side of the hipd request queue: the plug-in's
// threads may not touch associations, so they queue JSON requests (open,
// probe, close, rekey, the overlay MTU, relay probes, readdressing) that
// the once-a-second work executes here, a few at a time.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/io_posix.h"
#include "protocol/hip_main.h"
#include "usermode/hip_sadb.h"
#include "util/cfg-qvl/HipdRequestQueue.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

BasicLog::Source* protocolThreadRequestsLog() {
  static auto src = BasicLog::make_logsource_instance("hipd");
  return src.get();
}

// Relies on the numeric order of the state constants: every state from I1_SENT up to and including
// ESTABLISHED counts as a tunnel being set up or up. A state inserted between them is included
// automatically.
bool tunnel_state(int32_t state) {
  return state >= I1_SENT && state <= ESTABLISHED;
}

// The HITs a request lists, in order; elements that are no HIT text are
// logged and skipped.
std::vector<in6_addr> parse_json_hits(const JsonNode* hits) {
  std::vector<in6_addr> out;
  const JsonArray* list = hits->asArray();
  // The log shows a missing or null element as "<null>", a string as its plain text and anything
  // else, such as a number or an object, as JSON.
  auto invalid = [](const JsonNode* element) {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_WARN,
            "hip_handle_cfg_requests received with invalid HIT")
        .add("hit", element == nullptr || element->isNull() ? std::string("<null>")
                    : element->asStringValue() != nullptr   ? element->asString()
                                                            : element->toString());
  };
  // Anything but an array names no HIT; it never widens to every tunnel.
  if (list == nullptr) {
    invalid(hits);
    return out;
  }
  for (unsigned i = 0; i < list->size(); ++i) {
    const JsonNode* element = (*list)[i];
    const bool text = element != nullptr && element->asStringValue() != nullptr;
    // An element that is not a string becomes an empty address, so it takes the same path as text
    // that is no HIT. The rest of the list is still read.
    const IPAddress hit = text ? IPAddress(element->asString()) : IPAddress();
    in6_addr bytes{};
    if (!hit.isHIT() || !hit.copyTo(bytes)) {
      invalid(element);
      continue;
    }
    out.push_back(bytes);
  }
  return out;
}

// Moves the existing association with one peer to a new local address. Each check that fails logs
// and returns before the association is changed, and no association is created here.
void readdress(hip_proto_threadinfo* pt, const _hi_node* me, const JsonHash& request) {
  QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_TRACE, "hip_handle_cfg_requests readdress")
      .add("request", request.toString());
  const IPAddress peer(request.getStringValue("peer_hit"));
  const IPAddress local(request.getStringValue("local_ip"));
  int ifindex = request.getIntValue("ifindex");
  in6_addr peer_hit{};
  if (!peer.isHIT() || !peer.copyTo(peer_hit) || !local.isValid()) {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_WARN,
            "hip_handle_cfg_requests readdress without a valid peer_hit and local_ip")
        .add("request", request.toString());
    return;
  }
  _hip_assoc* a = find_hip_association_by_hit(pt, &me->hit, &peer_hit);
  if (!a) {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_NOTICE,
            "hip_handle_cfg_requests readdress requested where no association exists")
        .add("peer_hit", peer.toString());
    return;
  }
  sockaddr_in6 address{};
  local.copyTo(address);
  // The request names only an IP address; the port comes from the configuration.
  set_sockaddr_port(reinterpret_cast<sockaddr*>(&address), HCNF.udp_port);
  // A negative ifindex asks for a lookup by address, while zero or more is used as given.
  if (ifindex < 0 && !lookup_local_address(reinterpret_cast<sockaddr*>(&address), &ifindex, nullptr)) {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_NOTICE,
            "hip_handle_cfg_requests readdress unable to find ifindex for IP")
        .add("local_ip", local.toString());
    return;
  }
  readdress_association(pt, a, reinterpret_cast<sockaddr*>(&address), ifindex);
}

void execute(hip_proto_threadinfo* pt, const _hi_node* me, const JsonHash& request) {
  QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_TRACE, "hip_handle_cfg_requests received")
      .add("request", request.toString());
  // The pointer is kept beside the parsed list to tell a request without "hits" from one whose
  // list came out empty. For close and rekey, the first means every tunnel; an empty array, or one
  // holding only invalid text, means none.
  const JsonNode* listed = request.get("hits");
  const std::vector<in6_addr> hits = listed != nullptr ? parse_json_hits(listed) : std::vector<in6_addr>{};
  const std::string& cmd = request.getStringValue("cmd");
  if (cmd == "open") {
    for (const in6_addr& hit : hits) {
      const _hip_assoc* a = find_hip_association_by_hit(pt, &me->hit, &hit);
      // A tunnel that is already up or being set up is left alone, so repeating an open request
      // does not start a second exchange.
      if (!a || !tunnel_state(a->state)) start_base_exchange(pt, &hit, 4, "(admin request)");
    }
  } else if (cmd == "probe") {
    for (const in6_addr& hit : hits) probe_peer(pt, &hit);
  } else if (cmd == "close") {
    if (listed == nullptr)
      for_each_hip_assoc(pt, hip_close_tunnel_wrap, nullptr);
    else
      for (const in6_addr& hit : hits) hip_close_tunnel(pt, &me->hit, &hit);
  } else if (cmd == "rekey") {
    if (listed == nullptr) {
      for_each_hip_assoc(pt, cmd_rekey_cb, nullptr);
    } else {
      for (const in6_addr& hit : hits) {
        _hip_assoc* a = find_hip_association_by_hit(pt, &me->hit, &hit);
        // Only an established association can be rekeyed; an unknown peer or one still in its
        // exchange is passed over without a log line.
        if (a && a->state == ESTABLISHED) hip_init_rekey(pt, a, "hip_handle_cfg_requests");
      }
    }
  } else if (cmd == "update_overlay_mtu") {
    // The value comes from the configuration and not from the request, so the new MTU must be
    // stored there before the request is taken. The don't-fragment setting is then brought in line
    // with it.
    hip_update_overlay_mtu(HCNF.overlay_mtu);
    udp_set_dont_fragment(overlay_mtu_configured());
  } else if (cmd == "relay_re_probe") {
    // False means the probes are really sent, unlike the call at start-up, which only records
    // them.
    hip_do_relay_probes(pt, false);
  } else if (cmd == "readdress") {
    readdress(pt, me, request);
  } else {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_WARN,
            "hip_handle_cfg_requests received invalid command")
        .add("cmd", cmd);
  }
}

}  // namespace

// Continues whatever the state of this association, so that one that cannot be rekeyed does not
// end the walk.
int cmd_rekey_cb(hip_proto_threadinfo* pt, _hip_assoc* a, void*) {
  if (a && a->state == ESTABLISHED) hip_init_rekey(pt, a, "cmd_rekey_cb");
  return CB_CONTINUE;
}

int hip_close_tunnel_wrap(hip_proto_threadinfo* pt, _hip_assoc* a, void*) {
  // Both identities are checked first because the close is addressed by their two HITs, and an
  // association may lack either.
  if (a && a->hi && a->peer_hi && tunnel_state(a->state)) hip_close_tunnel(pt, &a->hi->hit, &a->peer_hi->hit);
  return CB_CONTINUE;
}

void hip_handle_cfg_requests(hip_proto_threadinfo* pt, uint64_t) {
  // Without a local identity the function returns before it takes anything, so the requests stay
  // in the queue for a later call.
  const _hi_node* me = get_preferred_hi(my_hi_head);
  if (!me) {
    QVL_LOG(protocolThreadRequestsLog(), QVL_LOGLEVEL_WARN,
            "hip_handle_cfg_requests unable to load local HIT");
    return;
  }
  HipdRequestQueue* queue = hipcfg_getHipdRequestQueue();
  if (!queue) return;
  std::unique_ptr<JsonHash> taken[HIP_CFG_REQUESTS_PER_CALL];
  // The limit keeps a long queue from holding up the rest of the thread's work: 25 waiting
  // requests are spread over three calls of 10, 10 and 5.
  const unsigned n = queue->dequeue(taken, HIP_CFG_REQUESTS_PER_CALL);
  for (unsigned i = 0; i < n; ++i) {
    if (taken[i]) execute(pt, me, *taken[i]);
    // Each request is freed as soon as it is done, not when the whole batch ends.
    taken[i].reset();
  }
}
