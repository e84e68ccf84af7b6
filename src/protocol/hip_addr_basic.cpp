// Address lists: generic list operations, the local underlay addresses with
// the preferred-address choice, and the addresses of identities.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "hip/hip_plugin_calls.h"
#include "protocol/hip_addr_text.h"
#include "usermode/hip_relay.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kAddrBasicSrc = "protocol/hip_addr_basic";
// Size of the arrays handed to the plugin calls; the counts that come back are capped to it before
// use.
constexpr int kMaxPeerAddrs = 32;
// Longest text without its terminator, so the buffer in select_preferred_address is one byte
// larger.
constexpr size_t kUnderlayTextMax = 459;

bool is_ip_family(int family) {
  return family == AF_INET || family == AF_INET6;
}

bool is_hit(const sockaddr* address) {
  if (address->sa_family != AF_INET6) return false;
  return hit_in_prefix(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

// Has to run before an entry is freed or overwritten, as the entry holds the pointers to its relay
// statistics. Clearing them makes a second call harmless.
void drop_relay_stats(hip_addr_entry* e) {
  if (e->relay_row || e->relay_stats) relay_free_peer_stats(e);
  e->relay_row = nullptr;
  e->relay_stats = nullptr;
}

// Adds unless an entry with the same if_index, IP and local IP is there.
hip_addr_entry* add_entry(hip_addr_entry** list, const sockaddr* address, int if_index,
                          const sockaddr* local) {
  if (!list || !address || !is_ip_family(address->sa_family)) return nullptr;
  // The helper also answers true for a HIT, so the second test lets HITs into the list while
  // loopback, link-local and LSI addresses stay out.
  if (is_loopback_local_lsi(address) && !is_hit(address)) return nullptr;
  auto* e = static_cast<hip_addr_entry*>(calloc(1, sizeof(hip_addr_entry)));
  if (!e) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "Malloc error: address entry");
    return nullptr;
  }
  copy_sockaddr(e->addr, address);
  // Without a usable local address the field stays zeroed by calloc, and family 0 then marks it as
  // absent.
  if (local && is_ip_family(local->sa_family)) copy_sockaddr(e->local_addr, local);
  e->if_index = if_index;
  if (!*list) {
    *list = e;
    return e;
  }
  // An empty embedded first entry takes the address itself.
  hip_addr_entry* first = *list;
  // Family 0 marks an unused entry. Copying into it keeps the storage of the first entry in place,
  // which matters when it is embedded in an identity, and the heap copy is then freed.
  if (first->addr.sin6_family == 0 && !first->next) {
    *first = *e;
    free(e);
    return first;
  }
  hip_addr_entry* last = nullptr;
  for (hip_addr_entry* p = first; p; p = p->next) {
    // A duplicate returns the existing entry with its status and other fields untouched. The same
    // address on interfaces 2 and 3 gives two entries, since the index is part of the comparison.
    if (p->if_index == if_index && hip_same_ip(p->addr, address) &&
        compare_sockaddr_ip(sa(p->local_addr), sa(e->local_addr)) == 0) {
      free(e);
      return p;
    }
    last = p;
  }
  last->next = e;
  return e;
}

// Copies only addresses and interface indexes; status and local addresses are not carried over.
// HITs are skipped along with loopback and LSI addresses.
void add_known_peer_entries(hip_addr_entry* head, const _hi_node* from) {
  for (const hip_addr_entry* p = &from->addrs; p; p = p->next) {
    if (!is_ip_family(p->addr.sin6_family) || is_loopback_local_lsi(sa(p->addr))) continue;
    add_address_to_list(&head, sa(p->addr), p->if_index);
  }
}

}  // namespace

bool hip_same_ip(const sockaddr_in6& a, const sockaddr* b) {
  return b != nullptr && compare_sockaddr_ip(sa(a), b) == 0;
}

// Guards my_addr_head and its entries. The list functions that take a list as parameter do not
// lock, so a caller passing this list must hold the mutex.
qvl::Mutex my_addr_head_mutex;
// Here the first entry is on the heap as well and is freed on clearing, unlike the one embedded in
// an identity.
hip_addr_entry* my_addr_head = nullptr;

bool is_loopback_local_lsi(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    const auto* prefix = reinterpret_cast<const uint8_t*>(&HCNF.lsi_prefix.s_addr);
    // Only the leading octet is compared. Both addresses are in network byte order, so index 0 is
    // that octet on any machine.
    return b[0] == prefix[0] || b[0] == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    const uint8_t* b = a.s6_addr;
    if (is_hit(address)) return true;
    // Matches fe80 through feff, which takes in the link-local range fe80::/10; the next line
    // covers multicast.
    if (b[0] == 0xfe && (b[1] & 0x80)) return true;
    if (b[0] == 0xff) return true;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

hip_addr_entry* add_address_to_list(hip_addr_entry** list, const sockaddr* address, int if_index) {
  return add_entry(list, address, if_index, nullptr);
}

// The first entry is never freed, because it may be embedded in an identity; its follower is
// copied over it and freed instead. Deleting A from A, B, C leaves B in A's storage, followed by
// C, and a pointer to the old B is then dead. A lone first entry is zeroed and becomes the empty
// entry.
void delete_address_entry_from_list(hip_addr_entry** list, hip_addr_entry* entry) {
  if (!list || !*list || !entry) return;
  if (*list == entry) {
    drop_relay_stats(entry);
    hip_addr_entry* follower = entry->next;
    if (follower) {
      *entry = *follower;
      free(follower);
    } else {
      memset(entry, 0, sizeof(*entry));
    }
    return;
  }
  // The search needs the predecessor for relinking. An entry that is not in the list changes
  // nothing.
  for (hip_addr_entry* p = *list; p->next; p = p->next) {
    if (p->next == entry) {
      p->next = entry->next;
      drop_relay_stats(entry);
      free(entry);
      return;
    }
  }
}

// Frees the followers but only zeroes the first entry, whose storage belongs to the caller.
void free_addr_list_entries(hip_addr_entry* first) {
  if (!first) return;
  hip_addr_entry* p = first->next;
  drop_relay_stats(first);
  while (p) {
    hip_addr_entry* n = p->next;
    drop_relay_stats(p);
    free(p);
    p = n;
  }
  memset(first, 0, sizeof(*first));
}

void clear_my_addr_head() {
  qvl::ScopedLock lock(my_addr_head_mutex);
  clear_my_addr_head_locked();
}

// The caller must hold my_addr_head_mutex; clear_my_addr_head takes it and then comes here.
void clear_my_addr_head_locked() {
  while (my_addr_head) {
    hip_addr_entry* n = my_addr_head->next;
    drop_relay_stats(my_addr_head);
    free(my_addr_head);
    my_addr_head = n;
  }
}

void flag_addr_in_list(hip_addr_entry* list, int status) {
  for (; list; list = list->next) list->status = status;
}

int find_first_with_flag(const hip_addr_entry* list, int status, int if_index, sockaddr* out) {
  for (; list; list = list->next) {
    if (list->status == status && list->if_index == if_index) {
      // Copies a whole sockaddr_in6 whatever the family, so `out` must have room for one, not just
      // for a plain sockaddr. The same holds for get_addr_from_list.
      if (out) memcpy(out, &list->addr, sizeof(list->addr));
      return 1;
    }
  }
  return 0;
}

int address_list_size(const hip_addr_entry* list) {
  int n = 0;
  // An empty first entry is not counted, so a list that exists may still have size 0.
  for (; list; list = list->next) n += is_ip_family(list->addr.sin6_family) ? 1 : 0;
  return n;
}

int get_ifindex_for_addr(const hip_addr_entry* list, const sockaddr* address) {
  if (!address) return -1;
  for (; list; list = list->next)
    if (is_ip_family(list->addr.sin6_family) && hip_same_ip(list->addr, address)) return list->if_index;
  return -1;
}

void make_address_active(hip_addr_entry* entry) {
  if (!entry) return;
  entry->status = ADDR_ACTIVE;
  entry->creation_time = static_cast<uint64_t>(get_monotonic_time());
}

// `port` is in host byte order. A port already set is kept, and addresses of other families are
// ignored.
void set_udp_port_if_zero(sockaddr* address, int port) {
  if (!address || !is_ip_family(address->sa_family)) return;
  if (address->sa_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(address);
    if (a->sin_port == 0) a->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(address);
    if (a->sin6_port == 0) a->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// Results are copied out under the lock, so the caller needs no lock to use them afterwards.
// Neither output is written when the address is not found.
int lookup_local_address(const sockaddr* address, int* if_index_out, int* lm_grp_out) {
  if (!address) return 0;
  qvl::ScopedLock lock(my_addr_head_mutex);
  for (const hip_addr_entry* p = my_addr_head; p; p = p->next) {
    if (is_ip_family(p->addr.sin6_family) && hip_same_ip(p->addr, address)) {
      if (if_index_out) *if_index_out = p->if_index;
      if (lm_grp_out) *lm_grp_out = p->lm_grp;
      return 1;
    }
  }
  return 0;
}

int interface_index_to_lm_group(int if_index, int* out) {
  qvl::ScopedLock lock(my_addr_head_mutex);
  for (const hip_addr_entry* p = my_addr_head; p; p = p->next) {
    if (p->if_index == if_index) {
      if (out) *out = p->lm_grp;
      return 1;
    }
  }
  return 0;
}

// Walks from the cursor, or from the list when the cursor is null, and takes the first preferred
// match, else the first match. The cursor then moves past the chosen entry: for A, B, C with B
// preferred, the calls give B, then C, and the cursor is null, so a further call starts over.
// Family 0 accepts any family.
int get_addr_from_list(hip_addr_entry* list, int family, bool filter, sockaddr* out,
                       hip_addr_entry** cursor) {
  hip_addr_entry* start = (cursor && *cursor) ? *cursor : list;
  if (!start) {
    if (cursor) *cursor = nullptr;
    return -1;
  }
  hip_addr_entry* first = nullptr;
  hip_addr_entry* chosen = nullptr;
  for (hip_addr_entry* p = start; p; p = p->next) {
    int f = p->addr.sin6_family;
    if (family != 0 && f != 0 && f != family) continue;
    if (filter && is_loopback_local_lsi(sa(p->addr))) continue;
    if (!first) first = p;
    if (p->preferred) {
      chosen = p;
      break;
    }
  }
  if (!chosen) chosen = first;
  if (!chosen) {
    if (cursor) *cursor = nullptr;
    return -1;
  }
  if (out) memcpy(out, &chosen->addr, sizeof(chosen->addr));
  if (cursor) *cursor = chosen->next;
  return 0;
}

// The cursor points into the shared list, so one kept between calls is valid only as long as that
// entry has not been freed.
int get_addr_from_my_addr_head(int family, sockaddr* out, hip_addr_entry** cursor) {
  qvl::ScopedLock lock(my_addr_head_mutex);
  return get_addr_from_list(my_addr_head, family, true, out, cursor);
}

// Marks the first address of each family on the configured master interface as preferred and
// reports the preferred addresses to the plugin as text. Returns 1 only when that text is not
// empty. Without a concrete interface name ("auto", "###", empty or null) nothing is marked.
int select_preferred_address() {
  const char* master = HCNF.master_interface;
  QVL_LOGF(QVL_LOGLEVEL_INFO, kAddrBasicSrc, "master interface = %s", master ? master : "(null)");
  bool none = !master || !*master || strcmp(master, "auto") == 0 || strcmp(master, "###") == 0;
  bool marked = false;
  // Declared outside the locked block so that the text outlives it: the plugin is called after the
  // mutex has been released.
  char text[kUnderlayTextMax + 1] = "";
  if (!none) {
    // An unknown name gives index 0, which the test below turns into no selection.
    const int idx = static_cast<int>(if_nametoindex(master));
    qvl::ScopedLock lock(my_addr_head_mutex);
    if (idx > 0 && my_addr_head) {
      hip_addr_entry* best4 = nullptr;
      hip_addr_entry* best6 = nullptr;
      for (hip_addr_entry* p = my_addr_head; p; p = p->next) {
        if (p->if_index != idx) continue;
        if (p->addr.sin6_family == AF_INET) {
          if (!best4) best4 = p;
        } else if (!best6) {
          best6 = p;
        }
      }
      char buf[INET6_ADDRSTRLEN];
      if (best4) {
        best4->preferred = 1;
        marked = true;
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kAddrBasicSrc, "%s selected as the preferred IPv4 address",
                 addr_text(sa(best4->addr), buf));
      } else {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "%s", "select preferred no bestv4");
      }
      if (best6) {
        best6->preferred = 1;
        marked = true;
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kAddrBasicSrc, "%s selected as the preferred IPv6 address",
                 addr_text(sa(best6->addr), buf));
      }
      if (marked) {
        size_t len = 0;
        for (const hip_addr_entry* p = my_addr_head; p; p = p->next) {
          if (!p->preferred || !is_ip_family(p->addr.sin6_family)) continue;
          addr_text(sa(p->addr), buf);
          size_t need = strlen(buf) + (len ? 1 : 0);
          if (len + need > kUnderlayTextMax) break;
          len += snprintf(text + len, sizeof(text) - len, "%s%s", len ? " " : "", buf);
        }
      }
    }
  }
  if (marked) {
    hip_plugin().set_underlay_ip_address(text);
    return text[0] ? 1 : 0;
  }
  QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "findDefaultAddress unimplemented");
  return 0;
}

unsigned interface_name_to_index(const char* name) {
  return name ? if_nametoindex(name) : 0;
}

// The caller frees the result. An unknown index gives an empty string; null means that the
// allocation failed.
char* interface_index_to_name(int if_index) {
  auto* name = static_cast<char*>(calloc(1, IF_NAMESIZE));
  if (name && !if_indextoname(static_cast<unsigned>(if_index), name)) name[0] = '\0';
  return name;
}

// Returns a heap copy that the caller frees, or null for null.
char* get_interface_name(const char* text) {
  return text ? strdup(text) : nullptr;
}

// Local identities take their addresses from my_addr_head, peers from the matching record in
// peer_hi_head. Returns -1 for an identity with a zero HIT or a peer without a record.
int add_other_addresses_to_hi(_hi_node* identity, bool local) {
  static const in6_addr zero{};
  if (!identity || memcmp(&identity->hit, &zero, sizeof(zero)) == 0) return -1;
  hip_addr_entry* head = &identity->addrs;
  qvl::ScopedLock lock(my_addr_head_mutex);
  if (local) {
    char buf[INET6_ADDRSTRLEN];
    for (const hip_addr_entry* p = my_addr_head; p; p = p->next) {
      if (!is_ip_family(p->addr.sin6_family) || is_loopback_local_lsi(sa(p->addr))) continue;
      hip_addr_entry* e = add_address_to_list(&head, sa(p->addr), p->if_index);
      if (!e) continue;
      QVL_LOGF(QVL_LOGLEVEL_DEBUG, kAddrBasicSrc, "Adding address %s to association.",
               addr_text(sa(p->addr), buf));
      e->status = ADDR_UNVERIFIED;
    }
    return 0;
  }
  const _hi_node* known = find_host_identity(peer_hi_head, &identity->hit);
  if (!known) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "%s Unable to find Peer HIT", "add_other_addresses_to_hi");
    return -1;
  }
  add_known_peer_entries(head, known);
  return 0;
}

namespace {
// After adding to an identity whose first entry was empty.
void pull_first_forward(_hi_node* identity) {
  // New entries go behind an empty first entry that already has followers. Deleting that entry
  // moves the follower into the embedded slot, so the list starts with a real address again.
  hip_addr_entry* first = &identity->addrs;
  if (first->addr.sin6_family == 0 && first->next) delete_address_entry_from_list(&first, first);
}
}  // namespace

void add_sockaddrs_to_hi(const sockaddr_in6* addresses, int count, _hi_node* identity, int if_index) {
  if (!addresses || !identity) return;
  hip_addr_entry* head = &identity->addrs;
  // Stops at the first slot that is no IP address, so a zeroed slot ends the array before `count`.
  for (int i = 0; i < count && is_ip_family(addresses[i].sin6_family); ++i) {
    hip_addr_entry* e = add_address_to_list(&head, sa(addresses[i]), if_index);
    // An active entry keeps its state. One marked ADDR_DELETED becomes unverified, and this is how
    // update_peer_addrs rescues addresses that are still current.
    if (e && e->status != ADDR_ACTIVE) e->status = ADDR_UNVERIFIED;
  }
  pull_first_forward(identity);
}

void add_relay_sockaddr_pairs_to_hi(const relay_sockaddr_pair* pairs, int count, _hi_node* identity) {
  if (!pairs || !identity) return;
  hip_addr_entry* head = &identity->addrs;
  for (int i = 0; i < count && is_ip_family(pairs[i].relay.sin6_family); ++i) {
    // The local address is part of an entry's identity, so one relay reached from two local
    // addresses gets two entries.
    hip_addr_entry* e = add_entry(&head, sa(pairs[i].relay), RELAY_IF_INDEX, sa(pairs[i].local));
    if (e && e->status != ADDR_ACTIVE) e->status = ADDR_UNVERIFIED;
  }
  pull_first_forward(identity);
}

// Refreshes the list by mark and sweep: every entry is marked deleted, the adding functions unmark
// those reported again, and the rest are removed. Entries that survive keep their storage and
// relay statistics.
void update_peer_addrs(_hi_node* peer) {
  if (!peer) return;
  const hip_plugin_calls& out = hip_plugin();
  const bool probing = HCNF.relay_probe_interval != 0;
  hip_addr_entry* head = &peer->addrs;

  sockaddr_in6 llips[kMaxPeerAddrs] = {};
  int n = out.get_llips(&peer->hit, llips, kMaxPeerAddrs, true);
  if (n < 0)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "Unable to update peer IP from hipcfg; using cached value");
  if (n > kMaxPeerAddrs) n = kMaxPeerAddrs;

  sockaddr_in6 saved{};
  // Must run before the marking below, which overwrites every status and with it the record of
  // which relay was active.
  bool have_saved =
      probing && find_first_with_flag(head, ADDR_ACTIVE, RELAY_IF_INDEX, reinterpret_cast<sockaddr*>(&saved));

  flag_addr_in_list(head, ADDR_DELETED);
  if (n > 0) add_sockaddrs_to_hi(llips, n, peer, 0);

  relay_sockaddr_pair pairs[kMaxPeerAddrs] = {};
  // With probing on, the relay list comes from the best-relay call and the active window is
  // restored afterwards; with probing off, the plain list is used.
  auto relays = probing ? out.get_best_peer_relay_addrs : out.get_peer_relay_addrs;
  int r = relays(&peer->hit, pairs, kMaxPeerAddrs);
  if (r < 0) QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "Error getting relay addresses");
  if (r > kMaxPeerAddrs) r = kMaxPeerAddrs;
  if (r > 0) {
    QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_DEBUG, kAddrBasicSrc) {
      char list[1024] = "";
      size_t len = 0;
      // snprintf returns the length it wanted, so `len` can pass the buffer size; the loop
      // condition ends the loop before the remaining size could wrap.
      for (int i = 0; i < r && len < sizeof(list); ++i) {
        // Two buffers, because both texts are used in one snprintf call.
        char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
        addr_text(sa(pairs[i].relay), a);
        if (pairs[i].local.sin6_family == pairs[i].relay.sin6_family)
          len += snprintf(list + len, sizeof(list) - len, "%s%s -> %s", i ? ", " : "",
                          addr_text(sa(pairs[i].local), b), a);
        else
          len += snprintf(list + len, sizeof(list) - len, "%s%s", i ? ", " : "", a);
      }
      char hit[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &peer->hit, hit, sizeof(hit));
      line("Updating peer relay IPs from hipcfg, peer=<%s>, relay_addrs=%s", hit, list);
    }
    add_relay_sockaddr_pairs_to_hi(pairs, r, peer);
    // Runs after the relays have been added again, because restoring skips entries that are still
    // marked deleted.
    if (probing) restore_relay_cursor(head, have_saved ? reinterpret_cast<sockaddr*>(&saved) : nullptr);
  }

  // After the first entry is deleted, `p` stays put and is tested again. With A and B marked and C
  // current, A's storage takes B, then C, and the loop moves on. The break covers a list that has
  // become empty.
  for (hip_addr_entry* p = head; p;) {
    if (p->status != ADDR_DELETED) {
      p = p->next;
    } else if (p == head) {
      delete_address_entry_from_list(&head, p);  // the follower now sits in p
      if (p->addr.sin6_family == 0 && !p->next) break;
    } else {
      // Read before the delete, which frees `p`.
      hip_addr_entry* next = p->next;
      delete_address_entry_from_list(&head, p);
      p = next;
    }
  }
  char hit[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &peer->hit, hit, sizeof(hit));
  if (head->addr.sin6_family == 0 && !head->next)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kAddrBasicSrc, "Peer %s has no addresses.", hit);

  const _hi_node* known = find_host_identity(peer_hi_head, &peer->hit);
  // When the peer is itself the known record there is nothing to merge.
  if (known && known != peer) add_known_peer_entries(head, known);
  log_addrlist_(QVL_LOGLEVEL_DEBUG, head, "Peer <%s> addresses:", hit);
}

int set_peer_address(_hip_assoc* association, const sockaddr* address) {
  if (!association || !association->peer_hi || !address) return -1;
  hip_addr_entry* head = &association->peer_hi->addrs;
  // Later copies of the address are removed before it is written into the first entry, so it does
  // not end up in the list twice. The address the first entry held before is replaced.
  for (hip_addr_entry* p = head->next; p;) {
    hip_addr_entry* next = p->next;
    if (hip_same_ip(p->addr, address)) delete_address_entry_from_list(&head, p);
    p = next;
  }
  copy_sockaddr(head->addr, address);
  // The relay index marks the address for the cursor functions, which find relays by if_index
  // alone.
  head->if_index = is_address_relayed(&association->peer_hi->hit, address) ? RELAY_IF_INDEX : 0;
  return 0;
}

int is_address_relayed(const in6_addr* peer_hit, const sockaddr* address) {
  if (!peer_hit || !address) return 0;
  relay_sockaddr_pair pairs[kMaxPeerAddrs] = {};
  int n = hip_plugin().get_peer_relay_addrs(peer_hit, pairs, kMaxPeerAddrs);
  if (n > kMaxPeerAddrs) n = kMaxPeerAddrs;
  // A negative count from the plugin skips the loop and reads as not relayed.
  for (int i = 0; i < n; ++i)
    if (is_ip_family(pairs[i].relay.sin6_family) && hip_same_ip(pairs[i].relay, address)) return 1;
  return 0;
}

namespace {
// The search includes `p` itself, so a caller that wants the following relay passes p->next.
hip_addr_entry* next_relay(hip_addr_entry* p) {
  for (; p; p = p->next)
    if (p->if_index == RELAY_IF_INDEX) return p;
  return nullptr;
}

// Activates `e` and the entry right after it when that is a relay.
void open_window(hip_addr_entry* e) {
  make_address_active(e);
  if (e->next && e->next->if_index == RELAY_IF_INDEX) make_address_active(e->next);
}
}  // namespace

// Reopens the window at the saved address if it is still listed, otherwise at the first relay.
// Returns 0 only when the list has no relay.
int restore_relay_cursor(hip_addr_entry* list, const sockaddr* saved) {
  hip_addr_entry* first = next_relay(list);
  if (!first) return 0;
  hip_addr_entry* chosen = nullptr;
  if (saved && is_ip_family(saved->sa_family)) {
    for (hip_addr_entry* p = list; p && !chosen; p = p->next)
      if (p->status != ADDR_DELETED && compare_sockaddr(sa(p->addr), saved) == 0) chosen = p;
  }
  open_window(chosen ? chosen : first);
  return 1;
}

// Moves the window of active relays on by one. With R1, R2, R3 and the first two active, R1
// becomes unverified and R2 and R3 are active; the next call leaves only R3, and the one after
// wraps to R1 and R2. If no relay is active, it starts at the first.
int advance_relay_cursor(_hip_assoc* association) {
  if (!association || !association->peer_hi) return 0;
  hip_addr_entry* first = next_relay(&association->peer_hi->addrs);
  if (!first) return 0;
  for (hip_addr_entry* p = first; p; p = next_relay(p->next)) {
    if (p->status != ADDR_ACTIVE) continue;
    p->status = ADDR_UNVERIFIED;
    if (hip_addr_entry* n = next_relay(p->next)) {
      open_window(n);
      return 1;
    }
    break;
  }
  open_window(first);
  return 1;
}

void log_addrlist_(const qvl_loglevel_impl* level, const hip_addr_entry* list, const char* format, ...) {
  QVL_LOGF_SCOPE(line, level, kAddrBasicSrc) {
    static const char kCut[] = "... TRUNCATED!";
    char text[1024];
    size_t len = 0;
    bool cut = false;
    va_list ap;
    va_start(ap, format);
    int w = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (w < 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kAddrBasicSrc, "%s: sprintf error line %d ", __func__, __LINE__);
      return;
    }
    // Appends at `len` and does nothing once the text has been cut, so the loop below needs no
    // length checks.
    auto put = [&](const char* fmt, auto... args) {
      if (cut) return;
      size_t room = sizeof(text) - len;
      int n = snprintf(text + len, room, fmt, args...);
      if (n < 0 || static_cast<size_t>(n) >= room) {
        cut = true;
        len = sizeof(text) - 1;
      } else {
        len += n;
      }
    };
    // vsnprintf also returns the wanted length, so a long heading is capped to what is in the
    // buffer and counts as cut from the start.
    len = static_cast<size_t>(w) < sizeof(text) ? static_cast<size_t>(w) : sizeof(text) - 1;
    cut = static_cast<size_t>(w) >= sizeof(text);
    put("%s", " [");
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    for (const hip_addr_entry* p = list; p; p = p->next) {
      if (p != list) put("%s", ", ");
      if (p->local_addr.sin6_family)
        put("(%s->", addr_text(sa(p->local_addr), b));
      else
        put("%s", "(");
      put("%s, st:%d, ifi:%d, pref:%d, lm_grp:%d)", addr_text(sa(p->addr), a), p->status, p->if_index,
          p->preferred, p->lm_grp);
    }
    put("%s", "]");
    // The marker overwrites the end of the full buffer, terminator included: its 15 bytes start at
    // offset 1009 of 1024.
    if (cut) memcpy(text + sizeof(text) - sizeof(kCut), kCut, sizeof(kCut));
    line("%s", text);
  }
}
