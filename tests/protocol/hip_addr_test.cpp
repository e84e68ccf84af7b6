// Address lists: what a list takes, source and preferred addresses, a peer's
// refresh from the plug-in, the relay window and the reaction to a new
// underlay selection of the link manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "SavedDaemonCalls.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_identity.h"
#include "io/ovs/protocol_thread.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace {

// One sockaddr_in6 stores either family: for IPv4 text the start of the structure is written as a
// sockaddr_in. Bytes not written stay zero, and the port is 0 unless given, which some tests use
// to see where a later port 10500 comes from.
sockaddr_in6 addr(const std::string& textHipAddr, uint16_t port = 0) {
  sockaddr_in6 out{};
  if (textHipAddr.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, textHipAddr.c_str(), &v4->sin_addr), 1) << textHipAddr;
  } else {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, textHipAddr.c_str(), &out.sin6_addr), 1) << textHipAddr;
  }
  return out;
}

const sockaddr* saHipAddr(const sockaddr_in6& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

// The reverse of addr() without the port. An entry whose family is 0, as a cleared one has,
// matches neither branch and gives an empty string.
std::string textHipAddr(const sockaddr_in6& s) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (s.sin6_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof(buf));
  else if (s.sin6_family == AF_INET6)
    inet_ntop(AF_INET6, &s.sin6_addr, buf, sizeof(buf));
  return buf;
}

// "address/status/if_index" of each entry, in list order.
std::vector<std::string> entries(const hip_addr_entry* list) {
  std::vector<std::string> out;
  for (; list; list = list->next)
    out.push_back(textHipAddr(list->addr) + "/" + std::to_string(list->status) + "/" +
                  std::to_string(list->if_index));
  return out;
}

// A host identity tag that differs from the others in its last byte: 7 gives 2001:10::7. Values
// below 10 read the same in decimal and in the printed address, which the log checks rely on.
in6_addr hitHipAddr(uint8_t last) {
  in6_addr h{};
  inet_pton(AF_INET6, "2001:10::", &h);
  h.s6_addr[15] = last;
  return h;
}

// The plug-in as the tests configure it.
struct FakePlugin {
  // A negative value is returned as the call's failure before llips is looked at; with 0 the
  // answer is the number of addresses copied, so an empty llips is a success without addresses.
  int llips_result = 0;
  std::vector<sockaddr_in6> llips;
  std::vector<relay_sockaddr_pair> relays;
  std::vector<relay_sockaddr_pair> best_relays;
  std::string underlay;
  int probe_resets = 0;
  int deleted_sas = 0;
  int rebuilt = 0;
  int rebuilt_x2 = 0;
  int updates = 0;
};
// The replacement lambdas capture nothing, so they reach the running test's fixture through this
// pointer. It has to be set for as long as they are installed.
FakePlugin* plugin = nullptr;

// Copies from the front until the source or the caller's array is used up and returns the number
// copied. With four relays and room for two, the result is 2.
int copy_relays(const std::vector<relay_sockaddr_pair>& from, relay_sockaddr_pair* out, int max) {
  int n = 0;
  for (; n < max && n < static_cast<int>(from.size()); ++n) out[n] = from[n];
  return n;
}

class AddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    plugin = &fake;
    // Has to come before the assignments below, or TearDown would restore the fakes instead of the
    // answers that were there.
    saved_calls_.take();
    hip_plugin_calls& o = hip_plugin_for_tests();
    o.get_llips = [](const in6_addr*, sockaddr_in6* out, int max, bool) {
      if (plugin->llips_result < 0) return plugin->llips_result;
      int n = 0;
      for (; n < max && n < static_cast<int>(plugin->llips.size()); ++n) out[n] = plugin->llips[n];
      return n;
    };
    o.get_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair* out, int max) {
      return copy_relays(plugin->relays, out, max);
    };
    o.get_best_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair* out, int max) {
      return copy_relays(plugin->best_relays, out, max);
    };
    o.set_underlay_ip_address = [](const char* t) { plugin->underlay = t; };
    o.probe_history_reset = [] { ++plugin->probe_resets; };
    hip_engine_seams_for_tests().delete_associations = [](hip_proto_threadinfo*, _hip_assoc*) {
      ++plugin->deleted_sas;
    };
    hip_engine_seams_for_tests().rebuild_sa = [](hip_proto_threadinfo*, _hip_assoc*, const sockaddr*) {
      // The comma expression counts the call and then returns 0, whatever the counter holds.
      return ++plugin->rebuilt, 0;
    };
    hip_engine_seams_for_tests().rebuild_sa_x2 = [](hip_proto_threadinfo*, _hip_assoc*, const sockaddr*,
                                                    const sockaddr*) { return ++plugin->rebuilt_x2, 0; };
    hip_engine_seams_for_tests().send_update = [](hip_proto_threadinfo*, _hip_assoc*, const sockaddr*, bool,
                                                  const char*, int) { return ++plugin->updates, 0; };
  }
  void TearDown() override {
    // The plug-in answers and engine seams go back as they were.
    saved_calls_.restore();
    hip_conf_set_defaults();
    clear_my_addr_head();
    free_hi_list(&peer_hi_head);
    // The fixture's peer is not in peer_hi_head, so it is freed separately. A test that appended
    // it to that list would have it freed twice.
    free_hi_node(peer);
    // Cleared after the restore above, since an installed fake would dereference it.
    plugin = nullptr;
    // Rekeys leave inbound SAs in the process's tables, which the next
    // suite's set-up empties without freeing: freed here.
    hip_sadb_deinit();
    hip_sadb_init();
  }
  // Plays a new underlay selection of the link manager. A record holds interface index, address
  // and link manager group; an empty list is passed on as a count of 0, meaning no usable local
  // address is left.
  void local(std::initializer_list<lm_addr_info> records) {
    std::vector<lm_addr_info> v(records);
    handle_LM_address_change(thread.threadinfo(), v.data(), static_cast<int>(v.size()));
  }
  FakePlugin fake;
  SavedDaemonCalls saved_calls_;
  protocol_thread thread{0, daemon_protocol_thread_ops()};
  _hi_node* peer = create_new_hi_node();
};

struct AddCase {
  std::string what;
  std::string address;
  bool taken;
};

// GoogleTest finds this overload through the argument's type and prints the case name in place of
// the raw bytes of the structure.
void PrintTo(const AddCase& c, std::ostream* os) {
  *os << c.what;
}

class AddTest : public ::testing::TestWithParam<AddCase> {
 protected:
  void SetUp() override { hip_conf_set_defaults(); }
};

// The list starts as a null head, so an accepted address creates its first entry. At most one
// entry exists at the end, which makes a single free enough; for a refused address it frees null.
TEST_P(AddTest, ListTakesOnlyUsableAddresses) {
  hip_addr_entry* list = nullptr;
  sockaddr_in6 a = addr(GetParam().address);
  hip_addr_entry* e = add_address_to_list(&list, saHipAddr(a), 2);
  EXPECT_EQ(e != nullptr, GetParam().taken);
  free(list);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, AddTest,
    ::testing::Values(AddCase{"ipv4", "192.0.2.1", true}, AddCase{"ipv6", "2001:db8::1", true},
                      AddCase{"loopback4", "127.0.0.1", false}, AddCase{"lsi", "1.2.3.4", false},
                      AddCase{"hit", "2001:10::5", true}, AddCase{"hit_top_of_prefix", "2001:1f::5", true},
                      AddCase{"link_local", "fe80::1", false}, AddCase{"site_local", "fec0::1", false},
                      AddCase{"multicast", "ff02::1", false}, AddCase{"loopback6", "::1", false}),
    velomar::test::caseName<AddCase>);

// An entry is identified by address and interface together. The head here is the entry embedded in
// the peer node, which cannot be freed by itself, so deletion has to reuse or clear it.
TEST_F(AddrTest, SameAddressAndInterfaceIsOneEntry) {
  hip_addr_entry* head = &peer->addrs;
  sockaddr_in6 a = addr("192.0.2.1", 10500);
  hip_addr_entry* first = add_address_to_list(&head, saHipAddr(a), 3);
  EXPECT_EQ(first, &peer->addrs);  // the empty embedded entry takes it
  EXPECT_EQ(add_address_to_list(&head, saHipAddr(a), 3), first);
  hip_addr_entry* second = add_address_to_list(&head, saHipAddr(a), 4);
  EXPECT_NE(second, first);
  EXPECT_EQ(address_list_size(head), 2);
  // The address is now listed on interfaces 3 and 4; the lookup gives the first in list order.
  EXPECT_EQ(get_ifindex_for_addr(head, saHipAddr(a)), 3);
  sockaddr_in6 other = addr("192.0.2.2");
  EXPECT_EQ(get_ifindex_for_addr(head, saHipAddr(other)), -1);

  delete_address_entry_from_list(&head, first);  // the follower moves up
  EXPECT_EQ(entries(head), std::vector<std::string>{"192.0.2.1/0/4"});
  delete_address_entry_from_list(&head, head);  // the only entry is cleared
  EXPECT_EQ(head->addr.sin6_family, 0);
  EXPECT_EQ(address_list_size(head), 0);
}

TEST_F(AddrTest, SourceAddressByFamilyPreferredFirst) {
  local({{2, addr("192.0.2.1"), 0}, {3, addr("198.51.100.1"), 0}});
  {
    qvl::ScopedLock lock(my_addr_head_mutex);
    // The selection that just ran may have marked an entry itself, so the flags are reset before
    // the second entry is made the preferred one. The list is shared, hence the lock.
    for (hip_addr_entry* p = my_addr_head; p; p = p->next) p->preferred = 0;
    my_addr_head->next->preferred = 1;
  }

  sockaddr_in6 out{};
  // The cursor carries the walk from one call to the next, null meaning the start. It stays null
  // after a failed search and after a preferred address is found, as there is nothing to continue.
  hip_addr_entry* cursor = nullptr;
  EXPECT_EQ(get_addr_from_my_addr_head(AF_INET6, reinterpret_cast<sockaddr*>(&out), &cursor), -1);
  EXPECT_EQ(cursor, nullptr);
  ASSERT_EQ(get_addr_from_my_addr_head(AF_INET, reinterpret_cast<sockaddr*>(&out), &cursor), 0);
  EXPECT_EQ(textHipAddr(out), "198.51.100.1");
  EXPECT_EQ(cursor, nullptr);
  {
    qvl::ScopedLock lock(my_addr_head_mutex);
    my_addr_head->next->preferred = 0;
  }
  // Family 0 accepts both families. With no preferred entry left, this call returns the first
  // address and moves the cursor, so the same call repeated below returns the second.
  ASSERT_EQ(get_addr_from_my_addr_head(0, reinterpret_cast<sockaddr*>(&out), &cursor), 0);
  EXPECT_EQ(textHipAddr(out), "192.0.2.1");
  ASSERT_EQ(get_addr_from_my_addr_head(0, reinterpret_cast<sockaddr*>(&out), &cursor), 0);
  EXPECT_EQ(textHipAddr(out), "198.51.100.1");

  // The group starts at -1 so that the expected 0 shows the lookup wrote it.
  int ifi = 0, grp = -1;
  EXPECT_EQ(lookup_local_address(saHipAddr(out), &ifi, &grp), 1);
  EXPECT_EQ(ifi, 3);
  EXPECT_EQ(grp, 0);
  EXPECT_EQ(interface_index_to_lm_group(9, &grp), 0);
}

TEST_F(AddrTest, PreferredAddressesOnTheMasterInterface) {
  // The master interface is configured by name, so the records need the index this machine really
  // gives to "lo"; lo + 1 merely stands for a different interface.
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  struct {
    const char* master;
    std::vector<lm_addr_info> records;
    int result;
    std::string published;
    const char* warning;
  } cases[] = {
      {"lo",
       {{lo + 1, addr("198.51.100.1"), 0},
        {lo, addr("192.0.2.1"), 0},
        {lo, addr("192.0.2.2"), 0},
        {lo, addr("2001:db8::1"), 0}},
       1,
       "192.0.2.1 2001:db8::1",
       nullptr},
      {"lo", {{lo, addr("2001:db8::1"), 0}}, 1, "2001:db8::1", "select preferred no bestv4"},
      {"auto", {{lo, addr("192.0.2.1"), 0}}, 0, "", "findDefaultAddress unimplemented"},
      {"###", {{lo, addr("192.0.2.1"), 0}}, 0, "", "findDefaultAddress unimplemented"},
      {"", {{lo, addr("192.0.2.1"), 0}}, 0, "", "findDefaultAddress unimplemented"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("master ") + c.master + " " + std::to_string(c.records.size()));
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      // The mutex is already held here, so the variant for callers holding the lock is used.
      // Entries are added directly rather than through local(), which keeps the selection from
      // running before the call under test.
      clear_my_addr_head_locked();
      for (auto& r : c.records) add_address_to_list(&my_addr_head, saHipAddr(r.addr), r.if_index);
    }
    // The configuration owns this string on the heap, so the old one is freed and the new one has
    // to be a heap copy, not the literal.
    free(HCNF.master_interface);
    HCNF.master_interface = strdup(c.master);
    // Emptied per case, so that an empty result proves nothing was published and is not a leftover
    // of the case before.
    fake.underlay.clear();
    GlobalCapture capture;
    EXPECT_EQ(select_preferred_address(), c.result);
    EXPECT_EQ(fake.underlay, c.published);
    if (c.warning) {
      EXPECT_EQ(countPrefix(capture.lines, c.warning), 1);
    }
  }
}

TEST_F(AddrTest, PeerRefreshIsTheUnionOfItsSources) {
  // With an interval of 0 the refresh takes relays from `relays` and leaves them at status 0.
  // RelayWindowMovesByOne sets 30 and gets its relays from `best_relays` with a window of active
  // ones.
  HCNF.relay_probe_interval = 0;
  peer->hit = hitHipAddr(7);
  hip_addr_entry* head = &peer->addrs;
  // No source below names this address, so the refresh has to drop it.
  sockaddr_in6 stale = addr("203.0.113.9");
  add_address_to_list(&head, saHipAddr(stale), 0);

  fake.llips = {addr("192.0.2.1", 10500), addr("2001:db8::2", 10500)};
  fake.relays = {{addr("198.51.100.7", 10500), addr("192.0.2.100")}};
  _hi_node* known = create_new_hi_node();
  known->hit = peer->hit;
  hip_addr_entry* khead = &known->addrs;
  for (const char* a : {"192.0.2.1", "192.0.2.50", "127.0.0.1"}) {
    sockaddr_in6 s = addr(a, 10500);
    add_address_to_list(&khead, saHipAddr(s), 0);
  }
  // The list takes over the node; TearDown frees it with peer_hi_head.
  append_hi_node(&peer_hi_head, known);

  update_peer_addrs(peer);
  EXPECT_EQ(entries(&peer->addrs), (std::vector<std::string>{"192.0.2.1/0/0", "2001:db8::2/0/0",
                                                             "198.51.100.7/0/-1", "192.0.2.50/0/0"}));
  EXPECT_EQ(textHipAddr(peer->addrs.next->next->local_addr), "192.0.2.100");

  // Without the plug-in's answer the cached addresses stay, the others go.
  fake.llips_result = -1;
  fake.relays.clear();
  GlobalCapture capture;
  update_peer_addrs(peer);
  EXPECT_EQ(countPrefix(capture.lines, "Unable to update peer IP from hipcfg; using cached value"), 1);
  EXPECT_EQ(entries(&peer->addrs), (std::vector<std::string>{"192.0.2.1/0/0", "192.0.2.50/0/0"}));
}

// The plug-in succeeds with no addresses, and there is neither a relay nor a configured node. The
// refresh empties the embedded address entry but must not reset the node as a whole, or the public
// key would be lost.
TEST_F(AddrTest, PeerWithNothingLeftKeepsItsKey) {
  HCNF.relay_probe_interval = 0;
  peer->hit = hitHipAddr(8);
  peer->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  hip_addr_entry* head = &peer->addrs;
  sockaddr_in6 only = addr("192.0.2.1");
  add_address_to_list(&head, saHipAddr(only), 0);
  GlobalCapture capture;
  update_peer_addrs(peer);
  EXPECT_EQ(peer->addrs.addr.sin6_family, 0);
  EXPECT_EQ(peer->addrs.next, nullptr);
  EXPECT_NE(peer->key, nullptr);
  EXPECT_EQ(countPrefix(capture.lines, "Peer 2001:10::8 has no addresses."), 1);
}

// Direct addresses are skipped, so positions in the result are positions among the relays. A
// status of 1 is an active relay.
std::vector<int> relay_states(const hip_addr_entry* list) {
  std::vector<int> out;
  for (; list; list = list->next)
    if (list->if_index == RELAY_IF_INDEX) out.push_back(list->status);
  return out;
}

TEST_F(AddrTest, RelayWindowMovesByOne) {
  HCNF.relay_probe_interval = 30;
  in6_addr me = hitHipAddr(1);
  peer->hit = hitHipAddr(9);
  // The association has a peer node of its own, so the test refreshes and reads a->peer_hi; the
  // fixture's peer only lends its tag.
  _hip_assoc* a = find_or_init_hip_association(thread.threadinfo(), &me, &peer->hit);
  fake.llips = {addr("192.0.2.1", 10500)};
  for (const char* r : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"})
    fake.best_relays.push_back({addr(r, 10500), {}});
  update_peer_addrs(a->peer_hi);
  // Without a remembered relay the window opens on the first two.
  EXPECT_EQ(relay_states(&a->peer_hi->addrs), (std::vector<int>{1, 1, 0, 0}));
  // The window is two relays wide and moves one place per call. After the third and fourth relay
  // it covers the fourth alone, then starts again at the first two.
  const std::vector<std::vector<int>> steps = {{0, 1, 1, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}, {1, 1, 0, 0}};
  for (const auto& expected : steps) {
    EXPECT_EQ(advance_relay_cursor(a), 1);
    EXPECT_EQ(relay_states(&a->peer_hi->addrs), expected);
  }
  advance_relay_cursor(a);
  advance_relay_cursor(a);  // R3 and R4 active
  // A refresh keeps the window where it was.
  update_peer_addrs(a->peer_hi);
  EXPECT_EQ(relay_states(&a->peer_hi->addrs), (std::vector<int>{0, 0, 1, 1}));

  // Without relays there is nothing to move to, and the call reports 0 instead of 1.
  fake.best_relays.clear();
  update_peer_addrs(a->peer_hi);
  EXPECT_EQ(advance_relay_cursor(a), 0);
}

TEST_F(AddrTest, PeerAddressOnARelayIsMarked) {
  in6_addr me = hitHipAddr(1), p = hitHipAddr(2);
  _hip_assoc* a = find_or_init_hip_association(thread.threadinfo(), &me, &p);
  fake.relays = {{addr("198.51.100.1", 10500), {}}};
  hip_addr_entry* head = &a->peer_hi->addrs;
  sockaddr_in6 direct = addr("192.0.2.1", 10500), relay = addr("198.51.100.1", 10500);
  add_address_to_list(&head, saHipAddr(direct), 0);
  // Added with interface 5 on purpose: set_peer_address must recognise the address among the
  // plug-in's relays and replace the index by the relay mark, -1. It also reduces the list to the
  // chosen address.
  add_address_to_list(&head, saHipAddr(relay), 5);
  EXPECT_EQ(set_peer_address(a, saHipAddr(relay)), 0);
  EXPECT_EQ(entries(head), std::vector<std::string>{"198.51.100.1/0/-1"});
  EXPECT_EQ(set_peer_address(a, saHipAddr(direct)), 0);
  EXPECT_EQ(head->if_index, 0);
  EXPECT_EQ(set_peer_address(nullptr, saHipAddr(direct)), -1);
}

// Associations as a base exchange leaves them: local and peer first address.
_hip_assoc* assoc(protocol_thread& t, uint8_t peer_last, int32_t state, const char* local_addr, int ifi,
                  const char* peer_addr) {
  // The local tag is the same for all associations made here, so peer_last is what tells them
  // apart; a repeated value would find the existing association again.
  in6_addr me = hitHipAddr(1), p = hitHipAddr(peer_last);
  _hip_assoc* a = find_or_init_hip_association(t.threadinfo(), &me, &p);
  a->hi->addrs.addr = addr(local_addr, 10500);
  a->hi->addrs.if_index = ifi;
  a->peer_hi->addrs.addr = addr(peer_addr, 10500);
  a->path_mtu = 1500;
  set_state(a, state);
  return a;
}

// The first selection gives the empty one something to change. ESTABLISHED and I1_SENT count as
// live and are closed; the UNASSOCIATED and relayed ones stay, so two of four remain.
TEST_F(AddrTest, SelectionWithoutAddressesClosesEveryLiveAssociation) {
  local({{2, addr("192.0.2.1"), 1}});
  assoc(thread, 2, ESTABLISHED, "192.0.2.1", 2, "198.51.100.2");
  assoc(thread, 3, I1_SENT, "192.0.2.1", 2, "2001:db8::3");
  assoc(thread, 4, UNASSOCIATED, "192.0.2.1", 2, "198.51.100.4");
  assoc(thread, 5, HIP_STATE_RELAYED, "192.0.2.1", 2, "198.51.100.5");
  // The first selection may have reset the probe history too, so counting starts again here.
  fake.probe_resets = 0;
  GlobalCapture capture;
  local({});
  EXPECT_EQ(thread.association_count(), 2u);
  EXPECT_EQ(fake.deleted_sas, 2);
  EXPECT_EQ(fake.probe_resets, 1);
  EXPECT_EQ(countPrefix(capture.lines,
                        "LM_addr_change_cb(): No suitable source address found for peer (198.51.100.2)"),
            1);
  EXPECT_EQ(countPrefix(capture.lines, "Local addresses updated []"), 1);
}

TEST_F(AddrTest, SelectionMovesAssociationsToANewSource) {
  local({{2, addr("192.0.2.1"), 1}});
  _hip_assoc* kept = assoc(thread, 2, ESTABLISHED, "192.0.2.1", 2, "198.51.100.2");
  _hip_assoc* moved = assoc(thread, 3, ESTABLISHED, "192.0.2.9", 2, "198.51.100.3");
  _hip_assoc* waiting = assoc(thread, 4, I2_SENT, "192.0.2.9", 2, "198.51.100.4");
  _hip_assoc* other_family = assoc(thread, 5, ESTABLISHED, "2001:db8::9", 2, "2001:db8::5");
  fake.llips = {addr("2001:db8::5", 10500)};  // no IPv4 address for the last peer
  local({{2, addr("192.0.2.1"), 1}, {3, addr("192.0.2.7"), 1}});

  EXPECT_EQ(kept->hi->addrs.if_index, 2);
  EXPECT_EQ(textHipAddr(moved->hi->addrs.addr), "192.0.2.1");
  // The selection's record has port 0, so this shows that the port is not simply copied from it.
  EXPECT_EQ(ntohs(moved->hi->addrs.addr.sin6_port), 10500);
  EXPECT_EQ(moved->hi->addrs.status, ADDR_ACTIVE);
  EXPECT_EQ(textHipAddr(waiting->hi->addrs.addr), "192.0.2.1");
  // Two associations moved, but just the ESTABLISHED one has SAs rebuilt and an UPDATE sent; the
  // one in I2_SENT changes its source address and nothing more.
  EXPECT_EQ(fake.rebuilt, 1);
  EXPECT_EQ(fake.updates, 1);
  EXPECT_EQ(find_hip_association_by_spi(thread.threadinfo(), 1), nullptr);
  // The IPv6 association finds an IPv4 source but no IPv4 peer address.
  EXPECT_EQ(thread.association_count(), 3u);
  EXPECT_EQ(fake.deleted_sas, 1);
  (void)other_family;
}

TEST_F(AddrTest, NewFamilyTakesThePeersAddressOfThatFamily) {
  local({{2, addr("2001:db8::1"), 4}});
  _hip_assoc* a = assoc(thread, 2, ESTABLISHED, "192.0.2.9", 2, "198.51.100.2");
  fake.llips = {addr("198.51.100.2"), addr("2001:db8::2")};
  // The address is the same as before but on interface 6, which makes this a different selection.
  // The association's IPv4 source is not offered, so it has to change family.
  local({{6, addr("2001:db8::1"), 4}});
  EXPECT_EQ(textHipAddr(a->hi->addrs.addr), "2001:db8::1");
  EXPECT_EQ(a->hi->addrs.lm_grp, 4);
  // The IPv4 entry comes first in the plug-in's answer and is skipped, as the peer's address must
  // match the family of the new source.
  EXPECT_EQ(textHipAddr(a->peer_hi->addrs.addr), "2001:db8::2");
  EXPECT_EQ(ntohs(a->peer_hi->addrs.addr.sin6_port), 10500);
  EXPECT_EQ(a->peer_hi->addrs.status, ADDR_ACTIVE);
  // Both ends changed, so the rebuild that takes two addresses is used, not the one for a new
  // source alone.
  EXPECT_EQ(fake.rebuilt_x2, 1);
  EXPECT_EQ(fake.updates, 1);
}

TEST_F(AddrTest, ListLineAndItsCut) {
  set_default_loglevel(QVL_LOGLEVEL_INFO);
  hip_addr_entry* head = &peer->addrs;
  sockaddr_in6 a = addr("192.0.2.1");
  add_address_to_list(&head, saHipAddr(a), 3)->preferred = 1;
  // The temporary address lives until the end of this statement, long enough for the call that
  // reads it. A relay entry is logged as local address, arrow, relay address.
  hip_addr_entry* r = add_address_to_list(&head, saHipAddr(addr("198.51.100.1")), RELAY_IF_INDEX);
  r->local_addr = addr("192.0.2.1");
  r->status = ADDR_ACTIVE;
  r->lm_grp = 2;
  GlobalCapture capture;
  log_addrlist_(QVL_LOGLEVEL_INFO, head, "Peer <%s> addresses:", "x");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].content,
            "Peer <x> addresses: [(192.0.2.1, st:0, ifi:3, pref:1, lm_grp:0), "
            "(192.0.2.1->198.51.100.1, st:1, ifi:-1, pref:0, lm_grp:2)]");
  // Each of these entries takes 46 or 47 characters with its separator, about 1870 for all forty,
  // well beyond the 1024 checked below.
  for (int i = 0; i < 40; ++i) {
    sockaddr_in6 s = addr("203.0.113." + std::to_string(i));
    add_address_to_list(&head, saHipAddr(s), 1);
  }
  log_addrlist_(QVL_LOGLEVEL_INFO, head, "long");
  ASSERT_EQ(capture.lines.size(), 2u);
  // A list longer than one log line is cut, never written past its buffer.
  const std::string& cut = capture.lines[1].content;
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the line.
  EXPECT_EQ(cut.rfind("long [(192.0.2.1, st:0", 0), 0u);
  EXPECT_LT(cut.size(), 1024u);
}

}  // namespace
