// Moving associations to new addresses: after the link manager's underlay
// selection changes, each association keeps its source address, moves to
// another one, or is closed when none is left.
#include <arpa/inet.h>

#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_addr_text.h"
#include "protocol/hip_engine_seams.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
// Swaps in a new set of local addresses, then walks the associations to fit each one to it. The
// callback keeps an association whose source is still listed on the same interface; otherwise it
// picks a source, and a source of another address family also needs a matching peer address. The
// association's state then decides between a full move with an UPDATE, a change of the stored
// source alone, or nothing. The steps share the first entry of the local and peer address lists,
// which is overwritten only after the old address and interface have been used.
constexpr const char* kAddrReaddressSrc = "protocol/hip_addr_readdress";

// Overwrites the entry in place and leaves its list link and lm_grp as they were. The address must
// not point into the entry itself, because copy_sockaddr zeroes the target before it reads the
// source.
void set_active_first(hip_addr_entry& e, const sockaddr* address, int if_index) {
  copy_sockaddr(e.addr, address);
  e.if_index = if_index;
  e.lifetime = 0;
  e.preferred = 1;
  e.status = ADDR_ACTIVE;
  e.creation_time = static_cast<uint64_t>(get_monotonic_time());
}

// Closes locally: the association leaves the table through the caller's 86.
int close_locally(hip_proto_threadinfo* pt, _hip_assoc* a) {
  // The state changes first, so delete_associations already sees the association as UNASSOCIATED.
  set_state(a, UNASSOCIATED);
  hip_engine().delete_associations(pt, a);
  return CB_DELETE;
}

// Reads the "from" address out of the association, so it has to run before the local entry is
// overwritten.
void log_readdress(const _hip_assoc* a, const sockaddr* to) {
  QVL_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "readdress_association") {
    char name[HI_NAME_MAX + 1], hit[INET6_ADDRSTRLEN], peer[INET6_ADDRSTRLEN], from[INET6_ADDRSTRLEN],
        dest[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a->peer_hi->hit, hit, sizeof(hit));
    line("Readdressing association with %s <%s> (%s) from %s to %s",
         get_hi_name_str(name, sizeof(name), a->peer_hi), hit, addr_text(sa(a->peer_hi->addrs.addr), peer),
         addr_text(sa(a->hi->addrs.addr), from), addr_text(to, dest));
  }
}

// The steps both readdressing forms share for an established association.
void readdress_established(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* source, bool mtu_changed,
                           const char* rekey_failure) {
  const hip_engine_seams& out = hip_engine();
  if (a->rekey) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "%s() dropping existing rekey info with SEQ=%u",
             "readdress_association", a->rekey->update_id);
    // A rekey still pending is dropped first, so that build_rekey starts a new one for this move.
    free_hipa_rekey(a, true);
  }
  // A failure here is only logged; the UPDATE is still attempted.
  if (build_rekey(a) != 0) QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrReaddressSrc, "%s", rekey_failure);
  if (out.send_update(pt, a, source, mtu_changed, "(readdress)", HCNF.max_retries) != 0) {
    char hit[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a->peer_hi->hit, hit, sizeof(hit));
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrReaddressSrc, "Problem sending UPDATE(REA) for %s!", hit);
  }
}

// Only ever lowers the path MTU: with path_mtu 1500, an interface of 1400 gives 1400 and true,
// while one of 9000 changes nothing and gives false. Callers must run it before storing the new
// if_index, or the first test would always find the interface unchanged.
bool lower_path_mtu(_hip_assoc* a, int if_index) {
  if (if_index == a->hi->addrs.if_index) return false;
  int mtu = hip_get_interface_mtu(if_index);
  // An interface MTU of zero or less counts as unknown and is ignored.
  if (mtu > 0 && mtu < a->path_mtu) {
    a->path_mtu = static_cast<uint16_t>(mtu);
    return true;
  }
  return false;
}

}  // namespace

// Returns -1 only for a missing argument; a state that forbids the move and a failed UPDATE both
// still give 0.
int readdress_association(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* address, int if_index) {
  if (!a || !a->hi || !a->peer_hi || !address) return -1;
  log_readdress(a, address);
  const bool mtu_changed = lower_path_mtu(a, if_index);
  switch (a->state) {
    case ESTABLISHED:
      log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Update initiated (readdress)", a, true, true);
      // Called while the association still holds the old source address, with the new one passed
      // alongside.
      hip_engine().rebuild_sa(pt, a, address);
      set_active_first(a->hi->addrs, address, if_index);
      readdress_established(
          pt, a, address, mtu_changed,
          "readdress_association() had problem building a new rekey structure for ESP_INFO");
      break;
    case I1_SENT:
    case I2_SENT:
    case CLOSED:
    case FAILED:
      QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "only readdressing src address since state=%s",
               hip_assoc_state_name(a));
      // Outside ESTABLISHED no SA is rebuilt and no UPDATE is sent; just the stored source
      // changes.
      set_active_first(a->hi->addrs, address, if_index);
      break;
    default:
      QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "NOT readdressing association since state=%s",
               hip_assoc_state_name(a));
      break;
  }
  return 0;
}

// The form for a change of address family, where both ends of the association have to move
// together.
int readdress_association_x2(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* local_address,
                             const sockaddr* peer_address, int if_index) {
  if (!a || !a->hi || !a->peer_hi || !local_address || !peer_address) return -1;
  log_readdress(a, local_address);
  const bool mtu_changed = lower_path_mtu(a, if_index);
  auto move_local = [&] {
    set_active_first(a->hi->addrs, local_address, if_index);
    int grp = 0;
    // The group follows the new address; when the lookup fails, the entry keeps its earlier group.
    if (lookup_local_address(local_address, nullptr, &grp)) a->hi->addrs.lm_grp = grp;
  };
  switch (a->state) {
    case ESTABLISHED:
      log_hipa_fromto_(QVL_LOGLEVEL_NOTICE, "Update initiated (readdress)", a, true, true);
      hip_engine().rebuild_sa_x2(pt, a, local_address, peer_address);
      move_local();
      // The peer entry is given the local interface index as well.
      set_active_first(a->peer_hi->addrs, peer_address, if_index);
      readdress_established(pt, a, local_address, mtu_changed,
                            "readdress_association() had problem buildinga new rekey structure for ESP_INFO");
      break;
    case I1_SENT:
    case I2_SENT:
      QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "only readdressing src address since state=%s",
               hip_assoc_state_name(a));
      move_local();
      break;
    default:
      QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "NOT readdressing association since state=%s",
               hip_assoc_state_name(a));
      break;
  }
  return 0;
}

// The result of the readdressing is not passed on: only a missing peer address of the new family
// ends in anything but CB_CONTINUE.
int association_replace_address(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* address,
                                int if_index) {
  if (!a || !a->hi || !a->peer_hi || !address) return CB_CONTINUE;
  if (is_loopback_local_lsi(address)) return CB_CONTINUE;
  sockaddr_in6 local{};
  copy_sockaddr(local, address);
  set_udp_port_if_zero(reinterpret_cast<sockaddr*>(&local), HCNF.udp_port);
  // Within one family the current peer address can stay, so only the local side moves.
  if (local.sin6_family == a->hi->addrs.addr.sin6_family) {
    readdress_association(pt, a, sa(local), if_index);
    return CB_CONTINUE;
  }
  char text[INET6_ADDRSTRLEN];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "Found new address family %s.", addr_text(sa(local), text));
  // Refreshes the peer's addresses before the search below, which takes the first entry of the new
  // family in list order.
  update_peer_addrs(a->peer_hi);
  const hip_addr_entry* match = nullptr;
  for (const hip_addr_entry* p = &a->peer_hi->addrs; p && !match; p = p->next)
    if (p->addr.sin6_family == local.sin6_family) match = p;
  if (!match) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc,
             "Could not find suitable peer address for new address %s. Closing association.", text);
    return close_locally(pt, a);
  }
  // A copy, since the match may be the list's first entry, which the move overwrites, and so that
  // filling in the port leaves the list untouched.
  sockaddr_in6 peer = match->addr;
  set_udp_port_if_zero(reinterpret_cast<sockaddr*>(&peer), HCNF.udp_port);
  char ptext[INET6_ADDRSTRLEN];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrReaddressSrc, "Found peer address of new address family %s.",
           addr_text(sa(peer), ptext));
  readdress_association_x2(pt, a, sa(local), sa(peer), if_index);
  return CB_CONTINUE;
}

int LM_addr_change_cb(hip_proto_threadinfo* pt, _hip_assoc* a, void*) {
  if (!a || a->state == UNASSOCIATED || a->state == HIP_STATE_RELAYED || !a->hi || !a->peer_hi)
    return CB_CONTINUE;
  int ifi = 0;
  // The address alone is not enough: if it now sits on another interface, the association is still
  // readdressed.
  if (lookup_local_address(sa(a->hi->addrs.addr), &ifi, nullptr) && ifi == a->hi->addrs.if_index)
    return CB_CONTINUE;
  const int family = a->peer_hi->addrs.addr.sin6_family;
  sockaddr_in6 source{};
  hip_addr_entry* cursor = nullptr;
  int found = get_addr_from_my_addr_head(family, reinterpret_cast<sockaddr*>(&source), &cursor);
  // The peer's family is preferred. If the peer is on IPv6 and only IPv4 is available locally, the
  // second search finds the IPv4 source, and association_replace_address then looks for an IPv4
  // peer address.
  if (found != 0 && family != 0) {
    cursor = nullptr;
    found = get_addr_from_my_addr_head(family == AF_INET ? AF_INET6 : AF_INET,
                                       reinterpret_cast<sockaddr*>(&source), &cursor);
  }
  if (found != 0) {
    char text[INET6_ADDRSTRLEN];
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrReaddressSrc, "%s(): No suitable source address found for peer (%s)",
             "LM_addr_change_cb", addr_text(sa(a->peer_hi->addrs.addr), text));
    return close_locally(pt, a);
  }
  hip_engine().heartbeat(pt);
  // Stays 0 if the lookup does not find the chosen source.
  int source_ifi = 0;
  lookup_local_address(sa(source), &source_ifi, nullptr);
  return association_replace_address(pt, a, sa(source), source_ifi);
}

void handle_LM_address_change(hip_proto_threadinfo* pt, const lm_addr_info* records, int count) {
  // Readers never see the list half replaced.
  qvl::ScopedLock lock(my_addr_head_mutex);
  clear_my_addr_head_locked();
  for (int i = 0; records && i < count; ++i) {
    const int f = records[i].addr.sin6_family;
    // The first record of another family ends the list: of IPv4, family 0, IPv6, only the IPv4
    // record is added.
    if (f != AF_INET && f != AF_INET6) break;
    hip_addr_entry* e = add_address_to_list(&my_addr_head, sa(records[i].addr), records[i].if_index);
    if (!e) continue;
    e->status = ADDR_ACTIVE;
    e->preferred = 1;
    e->lm_grp = records[i].lm_grp;
  }
  log_addrlist_(QVL_LOGLEVEL_INFO, my_addr_head, "Local addresses updated");
  lock.unlock();
  // Has to follow the refill, because the callback chooses sources from the new list; the lock is
  // released before the walk.
  for_each_hip_assoc(pt, LM_addr_change_cb, nullptr);
  hip_plugin().probe_history_reset();
}
