// Associations: the wrapper that owns one, the table of a protocol thread,
// state changes and the "hip_assoc" statistics row.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "dp/bex_requests.h"
#include "hip/hip_assoc.h"
#include "hip/hip_keymat.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "util/hip_assoc_stats.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {
constexpr const char* kUtilAssocSrc = "util/hip_util";
// Added to each word so that zero words still change the hash.
constexpr uint64_t kGolden = 0x9e3779b9;

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
// The struct itself goes back with free, so it has to come from malloc or calloc; EVP_PKEY_free
// accepts a key that was never set.
void free_rekey(hip_rekey*& r) {
  if (!r) return;
  EVP_PKEY_free(r->dh);
  EVP_PKEY_free(r->peer_dh);
  free(r);
  r = nullptr;
}

// The counters are the protocol thread's "hip_proto" row, which queries read.
void count_util_assoc(uint32_t* counter) {
  // A separate load and store, not an atomic add: two writers on the same counter could lose an
  // increment, so each counter needs a single writing thread. A null counter is skipped.
  if (counter) tm_store(counter, tm_load(counter) + 1);
}

// Reads byte by byte, lowest first, so the result is the same on any host byte order: the bytes 01
// 02 followed by six zeros give 0x0201.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The peers with an established tunnel, published in the global state as
// "est_peer_hit.<peer HIT>" (per-tunnel DNS reads them). Kept per
// association, as any protocol thread may hold one for the same peer HIT:
// the key goes only when none of them is ESTABLISHED any more.
class established_peers {
 public:
  static established_peers& instance() {
    // Never destroyed: tables may still free associations at exit.
    static auto* peers = new established_peers;
    return *peers;
  }

  // Brings the published keys in line with one association. The old entry is released before the
  // new one is counted, so a changed peer HIT moves the count from the old key to the new. Calling
  // it with false for an association that was never recorded changes nothing, which lets set_state
  // and the destructor call it without checking.
  void update(const _hip_assoc* association, bool established) {
    std::string hit;
    if (established && association->peer_hi) hit = IPAddress(association->peer_hi->hit).toString();
    qvl::ScopedLock guard(mutex_);
    auto known = by_assoc_.find(association);
    if (known != by_assoc_.end()) {
      // Setting ESTABLISHED again must not count the association twice, or its later release would
      // leave the key published for good.
      if (established && known->second == hit) return;
      release(known->second);
      by_assoc_.erase(known);
    }
    if (!established) return;
    by_assoc_.emplace(association, hit);
    // Only the step from 0 to 1 publishes. With two associations to one peer the count goes 1, 2;
    // when one ends it falls to 1 and the key stays, and when the second ends it reaches 0 and
    // release clears the key.
    if (hits_[hit]++ == 0) GlobalState::getInstance()->push(key(hit), "1");
  }

 private:
  static std::string key(const std::string& hit) { return "est_peer_hit." + hit; }

  // Drops one count for the HIT and clears the key when it was the last. The entry is erased as
  // well, so the map holds only HITs with a count above zero.
  void release(const std::string& hit) REQUIRES(mutex_) {
    auto it = hits_.find(hit);
    if (it == hits_.end() || --it->second > 0) return;
    hits_.erase(it);
    GlobalState::getInstance()->clear(key(hit));
  }

  // Held across the push and the clear too, so that the order of the global state's changes
  // matches the order of the counts when several threads update at once.
  qvl::Mutex mutex_;
  // The address serves only as an identity and is never followed. It must be removed before the
  // association's memory is released, as a new association could get the same address and inherit
  // the entry.
  std::unordered_map<const _hip_assoc*, std::string> by_assoc_ GUARDED_BY(mutex_);
  std::map<std::string, int> hits_ GUARDED_BY(mutex_);
};

}  // namespace

// Layout of the row, ended by the entry with the null name. The four KEY columns are the ones
// make_row fills before it creates the row; update_hip_assoc_stats writes most of the others
// later. A new member of hip_assoc_stats shows up in the table only when it gets a column here.
const tmcol hip_assoc_cols[] = {
    TMCOL_MEMBER(hip_assoc_stats, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(hip_assoc_stats, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(hip_assoc_stats, "local_hit", local_hit, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(hip_assoc_stats, "peer_hit", peer_hit, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(hip_assoc_stats, "state", state, TMCOL_TYPE_TEXT, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "last_state_change", last_state_change, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "last_hip_keepalive", last_hip_keepalive, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "local_addr", local_addr, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "peer_addr", peer_addr, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "update_id", update_id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "path_mtu", path_mtu, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "dh_group", dh_group, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "hip_xfrm", hip_xfrm, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "esp_xfrm", esp_xfrm, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "keymat_idx", keymat_idx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "uauth_valid", uauth_valid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "spi_in", spi_in, TMCOL_TYPE_HEX, TMCOL_RULE_OR),
    TMCOL_MEMBER(hip_assoc_stats, "spi_out", spi_out, TMCOL_TYPE_HEX, TMCOL_RULE_OR),
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};

// Both nodes exist for the whole life of the wrapper, so the table's code uses hi and peer_hi
// without checks. They come zeroed, and init_hip_assoc relies on that: a null key there means the
// local identity has not been copied yet.
hip_assoc_wrapper::hip_assoc_wrapper() {
  assoc.hi = static_cast<_hi_node*>(calloc(1, sizeof(_hi_node)));
  assoc.peer_hi = static_cast<_hi_node*>(calloc(1, sizeof(_hi_node)));
  // A constructor that throws gets no destructor call, so whichever node was allocated is freed by
  // hand; free accepts the null one.
  if (!assoc.hi || !assoc.peer_hi) {
    free(assoc.hi);
    free(assoc.peer_hi);
    throw std::bad_alloc();
  }
}

// Releases what the association owns. The order matters at two places: the peer's HIT is needed by
// bex_request_done before its node is freed, and the stats pointer is cleared before the row it
// points into is dropped.
hip_assoc_wrapper::~hip_assoc_wrapper() {
  _hip_assoc& a = assoc;
  // Withdraws the association while its address is still its own, and clears the peer's published
  // key if this was the last established one.
  established_peers::instance().update(&a, false);
  if (a.peer_hi) bex_request_done(a.peer_hi->hit);
  free_hi_node(a.hi);
  free_hi_node(a.peer_hi);
  a.hi = a.peer_hi = nullptr;
  free(a.rexmt_pkt);
  a.rexmt_pkt = nullptr;
  free(a.echo);
  free_rekey(a.rekey);
  free_rekey(a.peer_rekey);
  EVP_PKEY_free(a.dh);
  EVP_PKEY_free(a.peer_dh);
  // Key material is overwritten before its memory is given back. OPENSSL_cleanse is used because a
  // plain memset just before the end of an object's life may be optimised away.
  if (a.dh_secret) OPENSSL_clear_free(a.dh_secret, a.dh_secret_len);
  OPENSSL_cleanse(a.keymat, sizeof(a.keymat));
  OPENSSL_cleanse(a.keys, sizeof(a.keys));
  free(a.uauth.data);
  a.stats = nullptr;
  if (row) tmrow_drop(row);
  a.bw_in.reset();
  a.bw_out.reset();
}

// Compares raw bytes, so the order of the two HITs counts: local A with peer B is another key than
// local B with peer A.
bool hip_assoc_key::operator==(const hip_assoc_key& o) const {
  return memcmp(this, &o, sizeof(*this)) == 0;
}

// Folds the 32 bytes of both HITs into one value, as four 64-bit words. Each step mixes in the
// shifted hash so far, so the position of a word matters and swapping local and peer normally
// gives another hash. It must read nothing that operator== ignores, or equal keys could land in
// different buckets.
size_t hip_assoc_key_hash::operator()(const hip_assoc_key& k) const {
  const uint64_t w[4] = {le64(k.local.s6_addr), le64(k.local.s6_addr + 8), le64(k.peer.s6_addr),
                         le64(k.peer.s6_addr + 8)};
  uint64_t h = w[0] + kGolden;
  for (int i = 1; i < 4; ++i) h ^= w[i] + kGolden + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

// The statistics table is not opened here; make_row does that for the first association. A null
// segment is allowed and is then looked up at that point.
hip_assoc_table::hip_assoc_table(uint32_t thread_index, tmsegment* segment)
    : index_(thread_index), segment_(segment) {}

hip_assoc_table::~hip_assoc_table() {
  free_all();
}

// The result points into a wrapper on the heap that the map owns. It stays valid while other
// associations come and go, until this one is erased. The lookup is counted even when a HIT is
// null.
_hip_assoc* hip_assoc_table::find(const in6_addr* local_hit, const in6_addr* peer_hit) {
  count_util_assoc(counters_.by_hit);
  if (!local_hit || !peer_hit) return nullptr;
  auto it = map_.find(hip_assoc_key{*local_hit, *peer_hit});
  return it == map_.end() ? nullptr : &it->second->assoc;
}

// Compares with the outbound SPI and walks the whole table, so the cost grows with the number of
// associations. The values 0 and 0xffffffff are refused first: a search for 0 would otherwise hit
// any association whose spi_out is still zero.
_hip_assoc* hip_assoc_table::find_by_spi(uint32_t spi) {
  count_util_assoc(counters_.by_spi);
  if (spi == 0 || spi == 0xffffffff) return nullptr;
  for (auto& [key, w] : map_)
    if (w->assoc.spi_out == spi) return &w->assoc;
  return nullptr;
}

// Gives the association its statistics row and points stats at the row's data. The HITs must
// already be in the two nodes, since they are copied into the key columns. Failure to get the
// segment, the table or the row throws.
void hip_assoc_table::make_row(hip_assoc_wrapper& w) {
  if (!table_) {
    if (!segment_) segment_ = tmstat_singleton_getsegment();
    table_ = segment_ ? tmstat_table(segment_, "hip_assoc") : nullptr;
    // An existing table of that name is used first; a new one is made only when the segment has
    // none. Without a segment the condition is true at once and no creation is tried.
    if (!table_ && (!segment_ || tmsegment_newtable(segment_, &table_, "hip_assoc", hip_assoc_cols, -1,
                                                    sizeof(hip_assoc_stats)) != 0))
      throw std::logic_error("tmsegment_newtable failure");
  }
  hip_assoc_stats init{};
  init.pid = static_cast<uint32_t>(getpid());
  init.id = index_;
  init.local_hit = w.assoc.hi->hit;
  init.peer_hit = w.assoc.peer_hi->hit;
  tmrow* row = nullptr;
  if (tmtable_newrow(table_, &row, &init) != 0 || !row) throw std::logic_error("tmtable_newrow failure");
  // The old row goes only after the new one exists, so a throw above leaves the wrapper with the
  // row it had.
  if (w.row) tmrow_drop(w.row);
  w.row = row;
  w.assoc.stats = static_cast<hip_assoc_stats*>(tmrow_data(row));
}

// Returns the existing association unchanged, or builds one with the HITs, the state, the
// configured transforms and DH group, and the row. Null comes back only for a null HIT; failed
// allocations and a failed row throw.
_hip_assoc* hip_assoc_table::find_or_init(const in6_addr* local_hit, const in6_addr* peer_hit) {
  count_util_assoc(counters_.by_hit);
  if (!local_hit || !peer_hit) return nullptr;
  const hip_assoc_key key{*local_hit, *peer_hit};
  auto found = map_.find(key);
  if (found != map_.end()) return &found->second->assoc;
  auto w = std::make_unique<hip_assoc_wrapper>();
  // Taken before the move: the map receives the pointer while the wrapper stays where it is, so
  // the reference remains good.
  hip_assoc_wrapper& ref = *w;
  map_.emplace(key, std::move(w));
  _hip_assoc& a = ref.assoc;
  a.hi->hit = *local_hit;
  a.peer_hi->hit = *peer_hit;
  // Also stamps state_time. The row does not exist yet, so set_state finds stats null and leaves
  // the statistics alone.
  set_state(&a, UNASSOCIATED);
  a.available_transforms = conf_transforms_to_mask();
  a.dh_group_id = HCNF.dh_group;
  make_row(ref);
  return &a;
}

// Finds the entry by the two HITs, not by the pointer, so they must still be the ones it was
// stored under. After 0 the pointer passed in is dangling; -1 means null input or no such entry.
int hip_assoc_table::free_assoc(const _hip_assoc* association) {
  if (!association || !association->hi || !association->peer_hi) return -1;
  auto it = map_.find(hip_assoc_key{association->hi->hit, association->peer_hi->hit});
  if (it == map_.end()) return -1;
  map_.erase(it);
  return 0;
}

void hip_assoc_table::free_all() {
  map_.clear();
}

// Visits associations in no useful order. The callback asks for a deletion through its return
// value; if it erased the current association itself, the iterator held here would be invalid. An
// unlisted return value means go on.
void hip_assoc_table::for_each(const std::function<cb_result(_hip_assoc*)>& callback) {
  count_util_assoc(counters_.for_each);
  for (auto it = map_.begin(); it != map_.end();) {
    switch (callback(&it->second->assoc)) {
      case CB_STOP:
        return;
      case CB_DELETE:
        // erase hands back the next entry, so the iterator must not be advanced as well, or one
        // association would be skipped.
        it = map_.erase(it);
        break;
      case CB_DELETE_STOP:
        map_.erase(it);
        return;
      default:
        ++it;
        break;
    }
  }
}

// The functions below reach the thread through this, so a null pt, or one without a thread, gives
// their null or -1 result instead of a crash.
protocol_thread* get_protocol_thread(hip_proto_threadinfo* pt) {
  return pt ? pt->thread : nullptr;
}

_hip_assoc* find_hip_association_by_hit(hip_proto_threadinfo* pt, const in6_addr* local_hit,
                                        const in6_addr* peer_hit) {
  protocol_thread* t = get_protocol_thread(pt);
  return t ? t->find_hip_association(local_hit, peer_hit) : nullptr;
}

_hip_assoc* find_hip_association_by_spi(hip_proto_threadinfo* pt, uint32_t spi) {
  protocol_thread* t = get_protocol_thread(pt);
  return t ? t->find_hip_association(spi) : nullptr;
}

// For a received packet: the receiver's HIT is the local one and the sender's the peer's. The HITs
// alone do not suffice; the source must compare equal to the peer's stored address and the
// destination to the local one, else the result is null.
_hip_assoc* find_hip_association_by_hits_addrs(hip_proto_threadinfo* pt, const sockaddr* source,
                                               const sockaddr* destination, const in6_addr* receiver_hit,
                                               const in6_addr* sender_hit) {
  _hip_assoc* a = find_hip_association_by_hit(pt, receiver_hit, sender_hit);
  if (!a || !source || !destination) return nullptr;
  if (compare_sockaddr_ip(reinterpret_cast<const sockaddr*>(&a->peer_hi->addrs.addr), source) != 0)
    return nullptr;
  if (compare_sockaddr_ip(reinterpret_cast<const sockaddr*>(&a->hi->addrs.addr), destination) != 0)
    return nullptr;
  return a;
}

_hip_assoc* find_or_init_hip_association(hip_proto_threadinfo* pt, const in6_addr* local_hit,
                                         const in6_addr* peer_hit) {
  protocol_thread* t = get_protocol_thread(pt);
  return t ? t->find_or_init_hip_association(local_hit, peer_hit) : nullptr;
}

// Finds or makes the association and copies the local identity into it once. A key already in
// place marks the copy as done, so a later call returns the association untouched.
_hip_assoc* init_hip_assoc(hip_proto_threadinfo* pt, const _hi_node* local_identity,
                           const in6_addr* peer_hit) {
  if (!local_identity) return nullptr;
  _hip_assoc* a = find_or_init_hip_association(pt, &local_identity->hit, peer_hit);
  if (!a || a->hi->key) return a;
  _hi_node* hi = a->hi;
  hi->lsi = local_identity->lsi;
  if (local_identity->key) {
    // The association's node gets a reference of its own, because free_hi_node releases one when
    // the association dies while the identity passed in keeps its key.
    EVP_PKEY_up_ref(local_identity->key);
    hi->key = local_identity->key;
  }
  hi->r1_gen_count = local_identity->r1_gen_count;
  hi->algorithm = local_identity->algorithm;
  int len = local_identity->name_len;
  // Bounds the copy at both ends: a length of -3 becomes 0, and anything above HI_NAME_MAX is cut
  // to it.
  if (len < 0) len = 0;
  if (len > HI_NAME_MAX) len = HI_NAME_MAX;
  memset(hi->name, 0, sizeof(hi->name));
  memcpy(hi->name, local_identity->name, len);
  hi->name_len = len;
  return a;
}

int free_hip_assoc(hip_proto_threadinfo* pt, _hip_assoc* association) {
  protocol_thread* t = get_protocol_thread(pt);
  return t ? t->free_hip_assoc(association) : -1;
}

void free_hip_associations(hip_proto_threadinfo* pt) {
  if (protocol_thread* t = get_protocol_thread(pt)) t->free_hip_associations();
}

// The callback's plain result is cast to cb_result, so it has to return one of those values; a
// deletion code frees the association it was just given.
void for_each_hip_assoc(hip_proto_threadinfo* pt, hip_assoc_cb callback, void* data) {
  protocol_thread* t = get_protocol_thread(pt);
  if (!t || !callback) return;
  t->for_each_hip_assoc([&](_hip_assoc* a) { return static_cast<cb_result>(callback(pt, a, data)); });
}

// Never returns null, so the result can go straight into a log format or strnlen. The text also
// fills the row's state column; renaming a state here changes what readers of the statistics see.
const char* hip_state_name(int32_t state) {
  switch (state) {
    case UNASSOCIATED:
      return "UNASSOCIATED";
    case I1_SENT:
      return "I1_SENT";
    case I2_SENT:
      return "I2_SENT";
    case R2_SENT:
      return "R2_SENT";
    case ESTABLISHED:
      return "ESTABLISHED";
    case CLOSING:
      return "CLOSING";
    case CLOSED:
      return "CLOSED";
    case FAILED:
      return "FAILED";
    case HIP_STATE_RELAYED:
      return "RELAYED";
    default:
      return "INVALID_STATE";
  }
}

const char* hip_assoc_state_name(const _hip_assoc* association) {
  return association ? hip_state_name(association->state) : "UNASSOCIATED (null hip_assoc)";
}

// The place where a state change takes all its side effects along: the time stamp, the published
// peer key, the pending exchange request and the row. Writing association->state directly would
// leave these behind.
void set_state(_hip_assoc* association, int32_t state) {
  if (!association) return;
  // Setting the same state again keeps the time it was first entered. UNASSOCIATED always takes a
  // new time, so a fresh association gets one even if its zeroed state already has that value.
  if (state == UNASSOCIATED || state != association->state)
    association->state_time = static_cast<uint64_t>(get_monotonic_time());
  association->state = state;
  // Each state other than ESTABLISHED withdraws the association, so a move from ESTABLISHED to
  // CLOSING can already clear the peer's key.
  established_peers::instance().update(association, state == ESTABLISHED);
  // The exchange ended, one way or the other: frames to the peer may ask again.
  if ((state == ESTABLISHED || state == R2_SENT || state == FAILED) && association->peer_hi)
    bex_request_done(association->peer_hi->hit);
  // Last, because the row is filled from the state and time stored above.
  if (association->stats) update_hip_assoc_stats(association, 0);
}

// Changes a private copy and writes the whole row back, so `change` never works on the live row.
// Whatever another writer stored between the read and the write would be lost, so a row needs one
// writing thread.
void edit_hip_assoc_stats(_hip_assoc* association, const std::function<void(hip_assoc_stats&)>& change) {
  if (!association || !association->stats) return;
  hip_assoc_stats copy;
  tm_row_read(&copy, association->stats, sizeof copy);
  change(copy);
  tm_row_write(association->stats, &copy, sizeof copy);
}

// Copies the association's current values into its row; the second argument is ignored. Without a
// row nothing happens.
void update_hip_assoc_stats(_hip_assoc* association, uint64_t) {
  edit_hip_assoc_stats(association, [association](hip_assoc_stats& s) {
    // Cleared first so that a shorter name leaves no tail: CLOSED written over ESTABLISHED would
    // otherwise read CLOSEDISHED. A name as long as the field fills it without a terminator.
    memset(s.state, 0, sizeof(s.state));
    memcpy(s.state, hip_state_name(association->state),
           strnlen(hip_state_name(association->state), sizeof(s.state)));
    s.last_state_change = association->state_time;
    s.last_hip_keepalive = association->use_time;
    // Zeroed first, so that a missing node shows an empty address and not the previous one.
    memset(&s.local_addr, 0, sizeof(s.local_addr));
    memset(&s.peer_addr, 0, sizeof(s.peer_addr));
    if (association->hi) s.local_addr = association->hi->addrs.addr;
    if (association->peer_hi) s.peer_addr = association->peer_hi->addrs.addr;
    s.path_mtu = association->path_mtu;
    s.dh_group = association->dh_group_id;
    s.hip_xfrm = association->hip_transform;
    s.esp_xfrm = association->esp_transform;
    s.keymat_idx = association->keymat_index;
    s.spi_in = association->spi_in;
    s.spi_out = association->spi_out;
  });
}

// Takes the old state from the association, so it has to be called before set_state; afterwards
// both sides of the arrow would show the new state. A null association or format is accepted.
void log_state_transition_(const qvl_loglevel_impl* level, const _hip_assoc* association, int32_t new_state,
                           const char* format, ...) {
  QVL_LOGF_SCOPE(line, level, kUtilAssocSrc) {
    // Longer reasons are cut to 63 characters by vsnprintf, which always terminates the text.
    char reason[64] = "";
    if (format) {
      va_list ap;
      va_start(ap, format);
      vsnprintf(reason, sizeof(reason), format, ap);
      va_end(ap);
    }
    char peer[INET6_ADDRSTRLEN] = "(null)";
    if (association && association->peer_hi)
      inet_ntop(AF_INET6, &association->peer_hi->hit, peer, sizeof(peer));
    line("HIP association with %s state: %s=>%s reason: %s", peer, hip_assoc_state_name(association),
         hip_state_name(new_state), reason);
  }
}

// Drops the packet kept for retransmission together with its time and count, so the next packet
// starts from zero. The release is counted only if a packet was held, and only when pt has
// statistics.
void clear_retransmissions(hip_proto_threadinfo* pt, _hip_assoc* association) {
  if (!association) return;
  if (association->rexmt_pkt) {
    free(association->rexmt_pkt);
    if (pt && pt->stats) tm_store(&pt->stats->pkts_released, tm_load(&pt->stats->pkts_released) + 1);
  }
  association->rexmt_pkt = nullptr;
  association->rexmt_time = 0;
  association->rexmt_count = 0;
}

// True drops the local side's rekey, false the peer's; the field is null afterwards.
void free_hipa_rekey(_hip_assoc* association, bool local) {
  if (!association) return;
  free_rekey(local ? association->rekey : association->peer_rekey);
}

// Packs both configured lists into one word: a HIP suite n sets bit n, an ESP suite n sets bit
// ESP_TRANSFORM_BIT + n. HIP suite 2 with ESP suite 1 gives 4 | 1 << (ESP_TRANSFORM_BIT + 1). Each
// list ends at its first zero, so entries behind a zero are not read.
uint32_t conf_transforms_to_mask() {
  const hip_conf& s = HCNF;
  uint32_t mask = 0;
  // Configured suites that cannot work are never accepted: a HIP suite
  // without a hash for HMACs, an ESP suite the data plane cannot carry.
  for (int i = 0; i < HIP_TRANSFORMS_MAX && s.hip_transforms[i] != 0; ++i)
    if (s.hip_transforms[i] < ESP_TRANSFORM_BIT && hip_suite_usable(s.hip_transforms[i]))
      mask |= 1u << s.hip_transforms[i];
  // As with the HIP suites, a number of ESP_TRANSFORM_BIT or more is left out, which keeps the two
  // halves of the mask apart.
  for (int i = 0; i < HIP_TRANSFORMS_MAX && s.esp_transforms[i] != 0; ++i)
    if (s.esp_transforms[i] < ESP_TRANSFORM_BIT && esp_suite_usable(s.esp_transforms[i]))
      mask |= 1u << (ESP_TRANSFORM_BIT + s.esp_transforms[i]);
  return mask;
}
