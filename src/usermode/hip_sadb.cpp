// The security association database: tables, locks, adding, lookups, marks,
// the destination cache, statistics rows, and the deferred freeing of swept
// entries.
#include "usermode/hip_sadb.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kSadbFile = "usermode/hip_sadb";
constexpr int64_t kSadbSecond = 1'000'000;

// Unlike the standard assert, this one is not switched off by NDEBUG: the condition is evaluated
// in every build.
#define SADB_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kSadbFile, __LINE__, #cond))

// A bucket's lock guards its chain; an entry's own lock is taken after its
// bucket's.
struct sadb_bucket {
  // A lookup needs just the read lock, as it leaves the chain alone. Linking or unlinking an entry
  // needs the write lock.
  qvl::RwLock lock;
  sadb_entry* head GUARDED_BY(lock) = nullptr;
};

struct sadb_table {
  sadb_bucket buckets[SADB_BUCKETS];
};

// Nodes have a lock of their own as well. The bucket's lock guards the chain, and the node's lock
// guards the SA it points to.
struct sadb_dst_bucket {
  qvl::RwLock lock;
  sadb_dst_entry* head GUARDED_BY(lock) = nullptr;
};

struct sadb_dst_table {
  sadb_dst_bucket buckets[SADB_BUCKETS];
};

// Outbound entries live in the first table; inbound ones, including those that relay, in the
// second. The cache leads to outbound entries by peer HIT and to relay entries by a key made from
// both HITs.
sadb_table encrypt_sadb;
sadb_table decrypt_sadb;
sadb_dst_table destination_cache;

// Fields that a counting worker reads or writes beside the thread that holds
// the entry's lock: relaxed atomics, as plain as the stores they replace.
template <typename T>
T rd(const T& field) {
  // A relaxed load yields a whole value but gives no ordering between fields, so two fields read
  // one after the other may stem from different updates.
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T, typename V>
void wr(T& field, V value) {
  // The value is converted to the field's own type, so a caller that passes a wider integer must
  // have checked its range; see update_sadb_entry_mtu.
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

// Row bytes that readers of the statistics copy while we write them.
void row_bytes_sadb(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // The source is loaded atomically as well, because an entry's fields may be changing beside this
  // copy. Only single bytes are whole, not the row as one unit.
  for (size_t i = 0; i < n; ++i)
    __atomic_store_n(d + i, __atomic_load_n(s + i, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

// SPIs are stored in network byte order throughout. This conversion serves the log lines; lookups
// and hashing take the stored form.
uint32_t host_spi_sadb(uint32_t spi) {
  return ntohl(spi);
}

// The buffer must hold at least INET6_ADDRSTRLEN bytes, since its size is not passed in.
const char* hit_text_sadb(const in6_addr& hit, char* buf) {
  return inet_ntop(AF_INET6, &hit, buf, INET6_ADDRSTRLEN);
}

const char* sockaddr_text(const sadb_sockaddr& a, char* buf, size_t size) {
  return sockaddr_to_str(&a.sa, buf, size);
}

// An address given by a caller is copied by its family's length, so an IPv4
// address in a 16-byte buffer is never read past.
void copy_sockaddr_sadb(sadb_sockaddr* to, const sockaddr* from) {
  *to = sadb_sockaddr{};
  // A null address leaves the zeroed value, whose family is 0. Clearing first also gives the
  // unused tail behind an IPv4 address a fixed content.
  if (!from) return;
  size_t n = sizeof(sockaddr);
  if (from->sa_family == AF_INET) n = sizeof(sockaddr_in);
  if (from->sa_family == AF_INET6) n = sizeof(sockaddr_in6);
  std::memcpy(to, from, n);
}

// One buffer serves all unknown states, so a second call can overwrite the text of the first.
// Whoever needs two names at once copies one of them first.
char state_unknown[20];
const char* sadb_state_name(uint32_t state) {
  switch (state) {
    case PROPOSED:
      return "PROPOSED";
    case ACTIVE:
      return "ACTIVE";
    case REPLACED:
      return "REPLACED";
    case DELETED:
      return "DELETED";
    default:
      std::snprintf(state_unknown, sizeof state_unknown, "UNKNOWN %d", static_cast<int>(state));
      return state_unknown;
  }
}

// An entry's state read under its bucket's write lock alone: whoever writes
// the state holds the bucket's lock too (a read lock with the entry's write
// lock, or the sweep's write lock), so none can be inside. The analysis
// cannot see one lock stand in for the other.
uint32_t state_bucket_held(const sadb_entry* e) NO_THREAD_SAFETY_ANALYSIS {
  return e->state;
}

// Relay entries are installed as inbound ones, but unlike other inbound entries they have a
// destination-cache node and addresses in their statistics row.
bool is_relay_in(const sadb_entry* e) {
  return e->mode == SADB_MODE_RELAY && e->direction == SADB_DIRECTION_IN;
}

// ---- statistics rows -----------------------------------------------------

const tmcol kEncryptCols[] = {
    TMCOL_MEMBER(sadb_encrypt_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_encrypt_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_encrypt_row, "hit", hit, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_encrypt_row, "expire", expire, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "last_used", last_used, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "last_data", last_data, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "a_type", a_type, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "e_type", e_type, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "a_len", a_len, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "e_len", e_len, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "ifindex", ifindex, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "src", src, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "dst", dst, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "spi", spi, TMCOL_TYPE_HEX, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "mtu", mtu, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "next_hop", next_hop, TMCOL_TYPE_HEX, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "sequence", sequence, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "ndp_probes", ndp_probes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "arp_probes", arp_probes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "ipv6", ipv6, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "icmp6_seqno", icmp6_seqno, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "pmtu_pkts", pmtu_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "tcp_mss_clamped_pkts", tcp_mss_clamped_pkts, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "pkts_tx", pkts_tx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "pkts_dropped", pkts_dropped, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_encrypt_row, "bytes_tx", bytes_tx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
};

// The order of the columns need not tell anything about the row's layout, but the number of
// entries must equal the count in HIP_TMDECL; the assertions below hold it to that.
const tmcol kDecryptCols[] = {
    TMCOL_MEMBER(sadb_decrypt_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_decrypt_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_decrypt_row, "spi", spi, TMCOL_TYPE_HEX, TMCOL_RULE_KEY),
    TMCOL_MEMBER(sadb_decrypt_row, "hit", hit, TMCOL_TYPE_ADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "expire", expire, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "last_used", last_used, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "last_data", last_data, TMCOL_TYPE_USEC, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "a_type", a_type, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "e_type", e_type, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "a_len", a_len, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "e_len", e_len, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "sequence", sequence, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "relay_dst_hit", relay_dst_hit, TMCOL_TYPE_ADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "relay_ifindex", relay_ifindex, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "relay_src", relay_src, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "relay_dst", relay_dst, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "pkts_rx", pkts_rx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "pkts_dropped", pkts_dropped, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "pkts_lost", pkts_lost, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
    TMCOL_MEMBER(sadb_decrypt_row, "bytes_rx", bytes_rx, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR),
};

static_assert(sizeof(kEncryptCols) / sizeof(kEncryptCols[0]) == 26);
static_assert(sizeof(kDecryptCols) / sizeof(kDecryptCols[0]) == 20);

// The columns both tables share.
template <typename Row>
void fill_common_row(Row& r, const sadb_entry* e, uint32_t pid) {
  r.pid = pid;
  r.expire = e->expire;
  r.last_used = e->last_used;
  r.last_data = e->last_data;
  // Types and key lengths are narrowed to 8 bits for the row; the entry keeps the full values.
  r.a_type = static_cast<uint8_t>(e->a_type);
  r.e_type = static_cast<uint8_t>(e->e_type);
  r.a_len = static_cast<uint8_t>(e->a_len);
  r.e_len = static_cast<uint8_t>(e->e_len);
}

// Called on an entry not yet published (see free_sadb_entry).
void make_row(sadb_entry* e) NO_THREAD_SAFETY_ANALYSIS {
  // The direction picks the table, and every later access to the row casts by the same field, so
  // an entry's direction must not change once its row exists.
  hip_tmdecl* decl = e->direction == SADB_DIRECTION_IN ? &decrypt_sadb_decl : &encrypt_sadb_decl;
  // Before start-up has made the tables there is nowhere to record.
  if (!decl->ctx) return;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  if (e->direction == SADB_DIRECTION_IN) {
    sadb_decrypt_row r{};
    fill_common_row(r, e, pid);
    r.spi = e->spi;
    // The row's hit column names the far end in both tables: the source HIT for inbound entries,
    // the destination HIT for outbound ones.
    r.hit = e->src_hit;
    if (e->mode == SADB_MODE_RELAY) {
      r.relay_dst_hit = e->dst_hit;
      r.relay_ifindex = e->ifindex;
      std::memcpy(r.relay_src, &e->src, SADB_SOCKADDR_SIZE);
      std::memcpy(r.relay_dst, &e->dst, SADB_SOCKADDR_SIZE);
    }
    e->row = hip_tmdecl_new(decl, &e->row_id, &r);
  } else {
    sadb_encrypt_row r{};
    fill_common_row(r, e, pid);
    r.hit = e->dst_hit;
    r.ifindex = e->ifindex;
    std::memcpy(r.src, &e->src, SADB_SOCKADDR_SIZE);
    std::memcpy(r.dst, &e->dst, SADB_SOCKADDR_SIZE);
    r.spi = e->spi;
    r.mtu = e->mtu;
    // Next hop and the ipv6 flag are not part of this first version of the row; they appear when
    // hip_sadb_inc_bytes first counts traffic.
    e->row = hip_tmdecl_new(decl, &e->row_id, &r);
  }
  if (e->row && e->row_id) {
    // The id column (offset 4 in both tables) is the row's own id.
    tm_store(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(e->row) + 4),
             static_cast<uint32_t>(e->row_id->id));
  }
}

// A row pointer is untyped, so the direction decides which layout the expiry lies in. An entry
// without a row is skipped.
void row_expire(sadb_entry* e, int64_t expire) {
  if (!e->row) return;
  if (e->direction == SADB_DIRECTION_IN)
    tm_store(&static_cast<sadb_decrypt_row*>(e->row)->expire, expire);
  else
    tm_store(&static_cast<sadb_encrypt_row*>(e->row)->expire, expire);
}

// Only outbound rows have an MTU column, so the call does nothing for an inbound entry.
void row_mtu(sadb_entry* e, uint16_t mtu) {
  if (e->row && e->direction == SADB_DIRECTION_OUT)
    tm_store(&static_cast<sadb_encrypt_row*>(e->row)->mtu, mtu);
}

// ---- entries -------------------------------------------------------------

// No other thread reaches an entry before it is published (construct_sadb_entry,
// make_row) or once it is past every reader (free_sadb_entry): its lock
// guards nothing then, which the analysis cannot be told.
void free_sadb_entry(sadb_entry* e) NO_THREAD_SAFETY_ANALYSIS {
  if (!e) return;
  // Keys are wiped before their memory is returned. This relies on a_len and e_len giving the true
  // buffer sizes, which is why construct_sadb_entry sets them from the copies it made.
  if (e->a_key) OPENSSL_cleanse(e->a_key, e->a_len);
  if (e->e_key) OPENSSL_cleanse(e->e_key, e->e_len);
  std::free(e->a_key);
  std::free(e->e_key);
  // BN_clear_free accepts null, so an entry without a counter, or one that was only half built,
  // can pass through here.
  BN_clear_free(e->gcm_iv_counter);
  if (e->row) {
    // The size must be that of the row type make_row chose, so it is picked by direction again.
    // The row is dropped before the entry that holds its handle.
    tm_row_write(e->row, nullptr,
                 e->direction == SADB_DIRECTION_IN ? sizeof(sadb_decrypt_row) : sizeof(sadb_encrypt_row));
    hip_tmdecl_drop(e->direction == SADB_DIRECTION_IN ? &decrypt_sadb_decl : &encrypt_sadb_decl, e->row_id);
  }
  hip_bw_free(&e->bw_history);
  delete e;
}

uint8_t* copy_key(const uint8_t* key, uint32_t len, bool* failed) {
  // A missing key is not a failure: the result is null and the flag stays untouched. Only a failed
  // allocation raises the flag, and nothing here lowers it, so one flag can cover several copies.
  if (!key || len == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(len));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, key, len);
  return copy;
}

// Fills an entry no other thread can reach yet (see free_sadb_entry).
sadb_entry* construct_sadb_entry(const hip_sadb_add_args& a) NO_THREAD_SAFETY_ANALYSIS {
  const int64_t now = get_monotonic_time();
  auto* e = new (std::nothrow) sadb_entry{};
  if (!e) return nullptr;
  // Mode, direction and SPI are set first, since freeing an entry that fails halfway, choosing its
  // row and computing its MTU all depend on such basic fields.
  e->created = now;
  e->mode = a.mode;
  e->direction = a.direction;
  e->spi = a.spi;
  hip_bw_take_reference(a.bw, &e->bw_history);
  if (a.src_hit) e->src_hit = *a.src_hit;
  if (a.dst_hit) e->dst_hit = *a.dst_hit;
  copy_sockaddr_sadb(&e->src, a.src);
  copy_sockaddr_sadb(&e->dst, a.dst);
  e->a_type = a.a_type;
  e->e_type = a.e_type;
  bool failed = false;
  e->a_key = copy_key(a.a_key, a.a_len, &failed);
  e->e_key = copy_key(a.e_key, a.e_len, &failed);
  // A length is kept only together with a key, so wiping or comparing by length never touches a
  // buffer that is not there.
  e->a_len = e->a_key ? a.a_len : 0;
  e->e_len = e->e_key ? a.e_len : 0;
  if (failed) {
    // One of the two keys may have been copied before the other failed; freeing the entry wipes
    // and releases whichever exists.
    free_sadb_entry(e);
    return nullptr;
  }
  e->lifetime = a.lifetime;
  e->keepalive_interval = a.keepalive_interval;
  // A little jitter keeps the SAs made together from expiring together.
  int8_t j = 0;
  // One random byte read as a signed number gives a shift between -128 and 127 seconds.
  RAND_bytes(reinterpret_cast<unsigned char*>(&j), 1);
  const int64_t magnitude = j < 0 ? -static_cast<int64_t>(j) : j;
  // The shift applies only if it is no larger than the lifetime. A lifetime of 900 s with j = -128
  // gives 772 s; a lifetime of 60 s with j = 90 stays at 60 s, and so the expiry cannot fall
  // before now.
  e->expire = now + a.lifetime + (magnitude <= a.lifetime / kSadbSecond ? j * kSadbSecond : 0);
  e->ifindex = a.ifindex;
  if (a.direction == SADB_DIRECTION_OUT) {
    // A caller's MTU of 0 means the configured one. Inbound entries skip this block and keep an
    // MTU of 0.
    e->mtu = a.mtu ? a.mtu : HCNF.overlay_mtu;
    if (a.path_mtu) {
      // The calculation reads the entry's source family and its two types, so it has to come after
      // those were set. The path can lower the MTU or supply a missing one, but not raise it.
      const int t = calculate_overlay_mtu(e, a.path_mtu);
      if (t > 0 && (e->mtu == 0 || e->mtu > t)) {
        e->mtu = static_cast<uint16_t>(t);
        char hit[INET6_ADDRSTRLEN];
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kSadbFile,
                 "construct_sadb_entry constraining tunnel MTU based path_mtu=%u SPI 0x%08x <%s> sa_mtu=%u",
                 a.path_mtu, host_spi_sadb(e->spi), hit_text_sadb(e->src_hit, hit), e->mtu);
      }
    }
  }
  if (a.next_hop) std::memcpy(e->next_hop, a.next_hop, sizeof e->next_hop);
  e->ipv6 = a.ipv6;
  // Last step, because the row is filled from the finished fields, the expiry and the MTU among
  // them.
  make_row(e);
  return e;
}

void log_sadb_entry(const sadb_entry* e) REQUIRES_SHARED(e->lock) {
  const int64_t now = get_monotonic_time();
  const unsigned long seconds = static_cast<unsigned long>((now - e->created) / kSadbSecond);
  char hit[INET6_ADDRSTRLEN], addr[64];
  const unsigned long long packets = rd(e->packets), bytes = rd(e->bytes);
  if (e->direction == SADB_DIRECTION_IN && e->mode != SADB_MODE_RELAY) {
    const unsigned long long lost = rd(e->pkts_lost);
    // Warns when more than about 3 percent went missing. With 970 packets received the threshold
    // is 30, so 31 lost ones raise the level. Below 33 packets the division gives 0 and a single
    // loss is enough.
    const qvl_loglevel level = lost > (3 * packets) / 97 ? QVL_LOGLEVEL_WARN : QVL_LOGLEVEL_INFO;
    QVL_LOGF(level, kSadbFile,
             "SALOG 0x%08x IN %s %s: %lu seconds, %llu packets, %llu bytes, %llu dropped, %llu lost",
             host_spi_sadb(e->spi), hit_text_sadb(e->src_hit, hit), sockaddr_text(e->src, addr, sizeof addr),
             seconds, packets, bytes, static_cast<unsigned long long>(rd(e->pkts_dropped)), lost);
  } else if (e->direction == SADB_DIRECTION_IN) {
    // Both ends appear in one log line, so each needs a buffer of its own; the first pair is still
    // in use.
    char hit2[INET6_ADDRSTRLEN], addr2[64];
    QVL_LOGF(QVL_LOGLEVEL_INFO, kSadbFile,
             "SALOG 0x%08x RELAY %s -> %s -> %s %s: %lu seconds, %llu packets, %llu bytes",
             host_spi_sadb(e->spi), hit_text_sadb(e->src_hit, hit), sockaddr_text(e->src, addr, sizeof addr),
             hit_text_sadb(e->dst_hit, hit2), sockaddr_text(e->dst, addr2, sizeof addr2), seconds, packets,
             bytes);
  } else {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kSadbFile,
             "SALOG 0x%08x OUT %s %s: %lu seconds, %llu packets, %llu bytes, %llu dropped, %u mtu, %u "
             "ndp_probes, %u "
             "arp_probes, %u icmp6_seqno",
             host_spi_sadb(e->spi), hit_text_sadb(e->dst_hit, hit), sockaddr_text(e->dst, addr, sizeof addr),
             seconds, packets, bytes, static_cast<unsigned long long>(rd(e->pkts_dropped)),
             static_cast<unsigned>(rd(e->mtu)), static_cast<unsigned>(rd(e->ndp_probes)),
             static_cast<unsigned>(rd(e->arp_probes)), static_cast<unsigned>(rd(e->icmp6_seqno)));
  }
}

// ---- deferred freeing ----------------------------------------------------
//
// A swept entry leaves the tables at once but is freed only when no thread
// can still hold it: every registered reader has announced a quiescent
// point since, and no unregistered thread is inside a database call. Key
// buffers a rekey replaced wait the same way: a worker may still be
// opening a packet under them.
// Only the retired list is lock-guarded. The epoch, the reader slots and
// the count of outside calls are atomics under no lock: they guard no field
// but the swept entries' memory, which a reader that found an entry before
// it left the tables may still be reading.

constexpr int kReaderSlots = 64;

// Aligned to 64 bytes so that two readers announcing themselves do not write to the same cache
// line, at the usual line size.
struct alignas(64) reader_slot {
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> used{false};
};

reader_slot g_readers[kReaderSlots];
// Starts at 1 and grows by one with each retired item, so each item gets a number of its own and
// later ones get larger numbers.
std::atomic<uint64_t> g_epoch{1};
std::atomic<int> g_outside_calls{0};
std::atomic<size_t> g_retired_count{0};
qvl::Mutex g_retire_mutex;
// A swept entry, or the key buffers a rekey took out of a live one.
struct retired_item {
  // Either entry is set or the key buffers are; the unused part stays null, which free_retired
  // accepts. The epoch is filled in by retire.
  uint64_t epoch;
  sadb_entry* entry;
  uint8_t* keys[2];
  uint32_t lens[2];
};
std::vector<retired_item> g_retired GUARDED_BY(g_retire_mutex);
// The slot index of this thread, or -1 while it is not registered. This also decides whether
// call_guard has to count the thread.
thread_local int tls_reader = -1;

// Keeps entries alive for a thread that is not a registered reader while
// it is inside one of our calls.
class call_guard {
 public:
  // The choice is made once and remembered, so the count stays balanced even if the thread
  // registers or leaves in between. The guard covers just the call itself: an unregistered thread
  // has no protection for a pointer it got back once the call has returned.
  call_guard() : outside_(tls_reader < 0) {
    if (outside_) g_outside_calls.fetch_add(1);
  }
  ~call_guard() {
    if (outside_) g_outside_calls.fetch_sub(1);
  }
  call_guard(const call_guard&) = delete;
  call_guard& operator=(const call_guard&) = delete;

 private:
  bool outside_;
};

void free_retired(const retired_item& r) {
  free_sadb_entry(r.entry);
  for (int i = 0; i < 2; ++i) {
    if (!r.keys[i]) continue;
    // Replaced keys get the same wiping as those freed with an entry, and the stored length is
    // needed for it because the entry may hold other keys by now.
    OPENSSL_cleanse(r.keys[i], r.lens[i]);
    std::free(r.keys[i]);
  }
}

void reclaim() {
  // A check without the mutex, since every quiescent point of every reader comes through here and
  // there is usually nothing to free.
  if (g_retired_count.load() == 0) return;
  std::vector<retired_item> ready;
  {
    qvl::ScopedLock lock(g_retire_mutex);
    // An outside thread has no slot that shows when it started, so while one is inside a call
    // nothing is freed. The items stay in the list and a later call tries again.
    if (g_outside_calls.load() != 0) return;
    // Without registered readers this remains the largest value, and then every item is old enough
    // to go.
    uint64_t oldest = UINT64_MAX;
    for (reader_slot& r : g_readers)
      if (r.used.load()) oldest = std::min(oldest, r.seen.load());
    auto keep = g_retired.begin();
    for (auto& item : g_retired) {
      // An item retired at epoch 5 moves the counter to 6. A reader last seen at 5 may still hold
      // it, so it stays; once the oldest reader has been seen at 6, the item can go.
      if (item.epoch < oldest)
        ready.push_back(item);
      else
        *keep++ = item;
    }
    g_retired.erase(keep, g_retired.end());
    g_retired_count.store(g_retired.size());
  }
  // The freeing happens after the mutex is released, so other threads can retire entries during
  // the wiping and the dropping of rows.
  for (const retired_item& r : ready) free_retired(r);
}

void retire(retired_item r) {
  qvl::ScopedLock lock(g_retire_mutex);
  // The item takes the old value and the counter moves on, so only a quiescent point announced
  // after this line shows an epoch above the item's. An entry must be out of the tables before it
  // comes here.
  r.epoch = g_epoch.fetch_add(1);
  g_retired.push_back(r);
  g_retired_count.store(g_retired.size());
}

void retire(sadb_entry* e) {
  retire(retired_item{0, e, {nullptr, nullptr}, {0, 0}});
}

// ---- destination cache ---------------------------------------------------

// A node's SA read under its bucket's write lock alone: whoever reads or
// writes a node's SA holds the node's bucket lock too, so none can be
// inside. The analysis cannot see one lock stand in for the other.
const sadb_entry* node_sa_bucket_held(const sadb_dst_entry* n) NO_THREAD_SAFETY_ANALYSIS {
  return n->sa;
}

void hip_sadb_add_dst_entry(const in6_addr* key, sadb_entry* sa) {
  if (!key || !sa) return;
  const char* label = "hip_sadb_add_dst_entry";
  sadb_dst_bucket& bucket = destination_cache.buckets[sadb_dst_hashfn(key)];
  if (qvl_pthread_wr_lock(&bucket.lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to add dst entry.", label);
    return;
  }
  sadb_dst_entry** tail = &bucket.head;
  for (sadb_dst_entry* n = *tail; n; n = n->next) {
    // A node with the same key is pointed at the new SA instead of adding a second one. That is
    // how a rekey makes the newest SA the one found by address.
    if (node_sa_bucket_held(n) && std::memcmp(&n->key, key, sizeof *key) == 0) {
      if (qvl_pthread_wr_lock(&n->lock, label) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to add dst entry.", label);
      } else {
        n->sa = sa;
        qvl_pthread_wr_unlock(&n->lock, label);
      }
      qvl_pthread_wr_unlock(&bucket.lock, label);
      return;
    }
    tail = &n->next;
  }
  // Not yet published: its fields are set as it is made.
  auto* n = new (std::nothrow) sadb_dst_entry{nullptr, *key, sa, {}};
  // If the allocation failed, no node is made; the SA can then be found by its SPI but not by
  // address.
  if (n) *tail = n;
  qvl_pthread_wr_unlock(&bucket.lock, label);
}

void hip_sadb_delete_dst_entry(const in6_addr* key, const sadb_entry* sa) {
  const char* label = "hip_sadb_delete_dst_entry";
  sadb_dst_bucket& bucket = destination_cache.buckets[sadb_dst_hashfn(key)];
  if (qvl_pthread_wr_lock(&bucket.lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to delete dst entry.", label);
    return;
  }
  for (sadb_dst_entry** at = &bucket.head; *at; at = &(*at)->next) {
    sadb_dst_entry* n = *at;
    // Both the key and the SA must match. After a rekey the node already points at the newer SA,
    // and removing the old one must leave it in place.
    if (node_sa_bucket_held(n) == sa && std::memcmp(&n->key, key, sizeof *key) == 0) {
      *at = n->next;
      // Nodes can be deleted at once, without the deferred list, because readers reach them only
      // under this bucket's lock and let go of them before releasing it.
      delete n;
      break;
    }
  }
  qvl_pthread_wr_unlock(&bucket.lock, label);
}

// The destination-cache node an entry has, if any, goes with it.
void remove_dst_node(const sadb_entry* e) {
  in6_addr key;
  if (is_relay_in(e))
    hip_sadb_delete_dst_entry(hip_sadb_make_hitpair(&key, &e->src_hit, &e->dst_hit), e);
  else if (e->direction == SADB_DIRECTION_OUT)
    hip_sadb_delete_dst_entry(&e->dst_hit, e);
}

// ---- lookups -------------------------------------------------------------

enum class found_by { entry, none, lock_failed };

struct lookup_result {
  sadb_entry* entry;
  found_by how;
};

lookup_result sadb_lookup_spi(sadb_table& t, uint32_t spi, sadb_modifier modifier, void* arg) {
  const char* label = "sadb_lookup_spi";
  sadb_bucket& bucket = t.buckets[sadb_hashfn(spi)];
  if (qvl_pthread_rd_lock(&bucket.lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock SADB bucket.", label);
    return {nullptr, found_by::lock_failed};
  }
  lookup_result result{nullptr, found_by::none};
  for (sadb_entry* e = bucket.head; e; e = e->next) {
    bool match;
    // A modifier writes: the entry's write lock; a lookup reads.
    if (modifier) {
      if (qvl_pthread_wr_lock(&e->lock, label) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock SADB entry.", label);
        result.how = found_by::lock_failed;
        break;
      }
      // The match is settled before the modifier runs, so a modifier that marks the entry as
      // deleted still counts as having found it. Deleted entries are passed over, while replaced
      // ones still match.
      match = e->spi == spi && e->state != DELETED;
      if (match) modifier(e, arg);
      qvl_pthread_wr_unlock(&e->lock, label);
    } else {
      if (qvl_pthread_rd_lock(&e->lock, label) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock SADB entry.", label);
        result.how = found_by::lock_failed;
        break;
      }
      match = e->spi == spi && e->state != DELETED;
      qvl_pthread_rd_unlock(&e->lock, label);
    }
    if (match) {
      result = {e, found_by::entry};
      // The first match ends the walk. An older entry with the same SPI may still be in the chain,
      // but only as a deleted one, which the test above skips.
      break;
    }
  }
  // The entry is returned with no lock held. What keeps it in memory from here on is the reader
  // registration or the guard of the calling function.
  qvl_pthread_rd_unlock(&bucket.lock, label);
  return result;
}

lookup_result lookup_both(uint32_t spi, sadb_modifier modifier, void* arg) {
  // The inbound table comes first, so if both hold the SPI, the inbound entry is the one found or
  // modified, and the outbound one is not touched.
  lookup_result r = sadb_lookup_spi(decrypt_sadb, spi, modifier, arg);
  if (r.entry) return r;
  lookup_result out = sadb_lookup_spi(encrypt_sadb, spi, modifier, arg);
  // A lock failure in the first table must not be hidden by a plain miss in the second, since the
  // entry might have been behind that lock.
  if (!out.entry && r.how == found_by::lock_failed) out.how = found_by::lock_failed;
  return out;
}

// ---- whole-table walks ---------------------------------------------------

// Calls a visitor whose body requires the entry's lock, which the caller
// holds. The analysis checks the body, but at a lambda's call it pairs the
// lambda object with the first parameter and looks for `fn.lock`, so the
// call itself goes unchecked.
template <typename Fn>
bool call_with_entry_locked(Fn& fn, sadb_entry* e) NO_THREAD_SAFETY_ANALYSIS {
  return fn(e);
}

// Calls fn on every entry, bucket by bucket, each under its lock (a write
// lock when `Write`); fn returns true to stop. False when a lock failed.
template <bool Write, typename Fn>
bool apply_to_each_sa(sadb_table& t, Fn fn) {
  const char* label = "sadb_apply_to_each_sa_safely";
  for (sadb_bucket& bucket : t.buckets) {
    if (qvl_pthread_rd_lock(&bucket.lock, label) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock.", label);
      return false;
    }
    // A stop asked for by fn ends the walk after the current entry and still counts as success;
    // false is reserved for a lock that could not be taken.
    bool stop = false;
    for (sadb_entry* e = bucket.head; e && !stop; e = e->next) {
      // The write flag is a template argument, so each version contains just one kind of lock and
      // unlock, and the two always fit together.
      int rc;
      if constexpr (Write)
        rc = qvl_pthread_wr_lock(&e->lock, label);
      else
        rc = qvl_pthread_rd_lock(&e->lock, label);
      if (rc != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock.", label);
        qvl_pthread_rd_unlock(&bucket.lock, label);
        return false;
      }
      stop = call_with_entry_locked(fn, e);
      if constexpr (Write)
        qvl_pthread_wr_unlock(&e->lock, label);
      else
        qvl_pthread_rd_unlock(&e->lock, label);
    }
    qvl_pthread_rd_unlock(&bucket.lock, label);
    if (stop) break;
  }
  return true;
}

// Takes every entry out of a table at shutdown.
void sadb_deinit(sadb_table& t) {
  const char* label = "hip_sadb_sweep";
  for (int b = 0; b < SADB_BUCKETS; ++b) {
    sadb_bucket& bucket = t.buckets[b];
    if (qvl_pthread_wr_lock(&bucket.lock, label) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to write-lock SADB bucket %d.", label, b);
      continue;
    }
    // Entries are freed directly here and not retired, so this may run only after all threads that
    // use the tables have stopped.
    while (sadb_entry* e = bucket.head) {
      if (qvl_pthread_wr_lock(&e->lock, label) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to write-lock entry %p", label,
                 static_cast<void*>(e));
        break;
      }
      bucket.head = e->next;
      remove_dst_node(e);
      log_sadb_entry(e);
      // The lock is part of the entry, so it has to be released before the entry is freed.
      qvl_pthread_wr_unlock(&e->lock, label);
      free_sadb_entry(e);
    }
    SADB_ASSERT(bucket.head == nullptr);
    qvl_pthread_wr_unlock(&bucket.lock, label);
  }
}

int update_relay_sadb_entry(sadb_entry* existing, const sadb_entry* fresh) REQUIRES_SHARED(fresh->lock) {
  // The SPI matches already when this is called. Only a relay entry for the same two HITs in the
  // same order is a repeat of the first; anything else under that SPI is a clash.
  if (existing->mode != SADB_MODE_RELAY || fresh->mode != SADB_MODE_RELAY ||
      std::memcmp(&existing->src_hit, &fresh->src_hit, sizeof(in6_addr)) != 0 ||
      std::memcmp(&existing->dst_hit, &fresh->dst_hit, sizeof(in6_addr)) != 0)
    return SADB_ADD_ERROR_DUPLICATE;
  const char* label = "update_relay_sadb_entry";
  if (qvl_pthread_wr_lock(&existing->lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to update SADB entry.", label);
    return SADB_ADD_ERROR_GENERAL;
  }
  // The fresh entry already has its jittered expiry, which is taken over as it is. The fresh entry
  // itself is freed by the caller.
  wr(existing->expire, fresh->expire);
  row_expire(existing, fresh->expire);
  char srcText[160] = "", dstText[160] = "";
  char was[64], now[64];
  const bool srcChanged = compare_sockaddr(&existing->src.sa, &fresh->src.sa) != 0;
  const bool dstChanged = compare_sockaddr(&existing->dst.sa, &fresh->dst.sa) != 0;
  // The old address is put into text before it is overwritten. Each part stays empty when its
  // address did not change, so the log line names just what moved.
  if (srcChanged) {
    std::snprintf(srcText, sizeof srcText, " src from %s to %s",
                  sockaddr_text(existing->src, was, sizeof was), sockaddr_text(fresh->src, now, sizeof now));
    existing->src = fresh->src;
  }
  if (dstChanged) {
    std::snprintf(dstText, sizeof dstText, " dst from %s to %s",
                  sockaddr_text(existing->dst, was, sizeof was), sockaddr_text(fresh->dst, now, sizeof now));
    existing->dst = fresh->dst;
  }
  // A refresh that moved nothing leaves the address columns alone and logs nothing, which is the
  // usual case for a repeated announcement.
  if (srcChanged || dstChanged) {
    hip_sadb_update_dst_stats(existing);
    QVL_LOGF(QVL_LOGLEVEL_INFO, kSadbFile, "updating SADB entry SPI 0x%08x%s%s", host_spi_sadb(existing->spi),
             srcText, dstText);
  }
  qvl_pthread_wr_unlock(&existing->lock, label);
  return SADB_ADD_REFRESHED_RELAY;
}

struct deletion_args {
  int64_t now;
  uint32_t grace;
  uint8_t* ipv6_out;
  uint16_t* mtu_out;
  uint8_t* next_hop_out;
};

int mark_for_deletion_visitor(sadb_entry* e, void* arg) REQUIRES(e->lock) {
  auto* d = static_cast<deletion_args*>(arg);
  // With a grace of 10 s the entry lives on as REPLACED until 10 s from now. With 0 it becomes
  // DELETED and expires at once. Either way it stays in its table until a sweep removes it.
  const int64_t expire = d->now + static_cast<int64_t>(d->grace) * kSadbSecond;
  wr(e->expire, expire);
  row_expire(e, expire);
  const uint32_t old = e->state;
  e->state = d->grace > 0 ? REPLACED : DELETED;
  char hit[INET6_ADDRSTRLEN], oldName[20];
  const bool in = e->direction == SADB_DIRECTION_IN;
  // The old name is copied because both names may come from the shared buffer for unknown states.
  std::snprintf(oldName, sizeof oldName, "%s", sadb_state_name(old));
  QVL_LOGF(QVL_LOGLEVEL_TRACE, kSadbFile, "hip_sadb_mark_for_deletion 0x%08x %s <%s> state %s -> %s",
           host_spi_sadb(e->spi), in ? "in" : "out", hit_text_sadb(in ? e->src_hit : e->dst_hit, hit),
           oldName, sadb_state_name(e->state));
  // The caller's outputs are optional and are written only when an entry was found, so a caller
  // that reads them must first check the result or set its own defaults.
  if (d->ipv6_out) *d->ipv6_out = rd(e->ipv6);
  if (d->mtu_out) *d->mtu_out = rd(e->mtu);
  if (d->next_hop_out)
    for (int i = 0; i < 6; ++i) d->next_hop_out[i] = rd(e->next_hop[i]);
  return 0;
}

int mark_active_visitor(sadb_entry* e, void*) REQUIRES(e->lock) {
  char hit[INET6_ADDRSTRLEN];
  // Only a proposed entry changes state. In any other state it is logged and left as it is, so a
  // late call cannot bring a replaced entry back.
  if (e->state == PROPOSED) {
    e->state = ACTIVE;
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kSadbFile, "hip_sadb_mark_active 0x%08x out <%s> state PROPOSED -> %s",
             host_spi_sadb(e->spi), hit_text_sadb(e->dst_hit, hit), sadb_state_name(e->state));
  } else {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSadbFile, "hip_sadb_mark_active 0x%08x out <%s> in unexpected state %s",
             host_spi_sadb(e->spi), hit_text_sadb(e->dst_hit, hit), sadb_state_name(e->state));
  }
  return 0;
}

struct addrs_args {
  const sockaddr* src;
  const sockaddr* dst;
};

int update_addrs_visitor(sadb_entry* e, void* arg) REQUIRES(e->lock) {
  auto* a = static_cast<addrs_args*>(arg);
  // A null address means that this side stays as it is. The row is refreshed afterwards under the
  // same lock, so that it does not keep the old address.
  if (a->src) copy_sockaddr_sadb(&e->src, a->src);
  if (a->dst) copy_sockaddr_sadb(&e->dst, a->dst);
  hip_sadb_update_dst_stats(e);
  return 0;
}

// The tunnel MTU for a path MTU, by the entry's address family and transform.
int overlay_mtu_for(int family, uint32_t e_type, uint32_t a_type, int path_mtu) {
  // Worked example for IPv4, e_type 12, a_type 3 and a path of 1500: minus 20 is 1480, minus 32 is
  // 1448, minus 12 is 1436, rounded down to a multiple of 16 is 1424, minus 17 is 1407.
  int m = path_mtu;
  if (family == AF_INET) m -= 20;
  if (family == AF_INET6) m -= 40;
  int block = 4;
  if (e_type == 12 || e_type == 13) {
    m -= 32;
    block = 16;
  } else if (e_type == 20 || e_type == 21) {
    m -= 44;
    block = 12;
  } else {
    m -= 16;
  }
  if (a_type == 3 || a_type == 5) m -= 12;
  m -= m % block;
  // The result can be zero or negative for a very small path: the same types with a path of 60 end
  // at -17. Callers must test for that before they store it in 16 bits.
  return m - 17;
}

}  // namespace

HIP_TMDECL(encrypt_sadb_decl, "encrypt_sadb", kEncryptCols, 26, sizeof(sadb_encrypt_row));
HIP_TMDECL(decrypt_sadb_decl, "decrypt_sadb", kDecryptCols, 20, sizeof(sadb_decrypt_row));

// ---- the interface -------------------------------------------------------

unsigned sadb_hashfn(uint32_t spi) {
  // The SPI's first octet on the wire: the lowest byte of the stored value.
  uint8_t first;
  // Reading the first byte in memory gives the same bucket on any byte order. An SPI sent as 12 34
  // 56 78 in hex goes to bucket 0x12. The value is not reduced, so SADB_BUCKETS must be at least
  // 256.
  std::memcpy(&first, &spi, 1);
  return first;
}

unsigned sadb_dst_hashfn(const in6_addr* key) {
  // For a pair key, byte 12 comes from the second HIT, namely its byte 4, as hip_sadb_make_hitpair
  // puts that HIT's first half behind the other's. This too needs at least 256 buckets.
  return key->s6_addr[12];
}

int hip_sadb_init() {
  // Before any other call: the locks are free.
  for (int b = 0; b < SADB_BUCKETS; ++b) {
    {
      qvl::ScopedLock lock(encrypt_sadb.buckets[b].lock);
      // Heads are only set to null, so entries from an earlier use would be lost and not freed;
      // hip_sadb_deinit has to run before a second start.
      encrypt_sadb.buckets[b].head = nullptr;
    }
    {
      qvl::ScopedLock lock(decrypt_sadb.buckets[b].lock);
      decrypt_sadb.buckets[b].head = nullptr;
    }
    qvl::ScopedLock lock(destination_cache.buckets[b].lock);
    destination_cache.buckets[b].head = nullptr;
  }
  return 0;
}

void hip_sadb_deinit() {
  // The tables go first, because removing an entry also looks up and removes its cache node. The
  // loop below then takes whatever nodes remain, and those must not be followed to their SA any
  // more.
  sadb_deinit(decrypt_sadb);
  sadb_deinit(encrypt_sadb);
  for (sadb_dst_bucket& bucket : destination_cache.buckets) {
    qvl::ScopedLock lock(bucket.lock);
    while (sadb_dst_entry* n = bucket.head) {
      bucket.head = n->next;
      delete n;
    }
  }
  // The readers have stopped: whatever waits to be freed goes now.
  std::vector<retired_item> retired;
  {
    qvl::ScopedLock lock(g_retire_mutex);
    // Taken out under the mutex and freed outside it. No epoch is checked, as no reader is left
    // that could hold an item.
    retired.swap(g_retired);
    g_retired_count.store(0);
  }
  for (const retired_item& r : retired) free_retired(r);
}

int hip_sadb_add(const char* /*label*/, hip_sadb_add_args args) {
  // A relay entry may come without an authentication key, since its packets are passed on
  // undecrypted. Every other entry must have one, and both addresses are required.
  if (!args.src || !args.dst || (!args.a_key && args.mode != SADB_MODE_RELAY)) return SADB_ADD_ERROR_GENERAL;
  if (args.src->sa_family != AF_INET && args.src->sa_family != AF_INET6) return SADB_ADD_ERROR_GENERAL;
  sadb_table* t = nullptr;
  if (args.direction == SADB_DIRECTION_IN)
    t = &decrypt_sadb;
  else if (args.direction == SADB_DIRECTION_OUT)
    t = &encrypt_sadb;
  else {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kSadbFile, "sadb_add() invalid direction specified: %d",
             static_cast<int>(args.direction));
    return SADB_ADD_ERROR_GENERAL;
  }
  call_guard guard;
  // Built before any lock is taken, so the allocations, the key copies and the row do not hold up
  // lookups in the bucket.
  sadb_entry* e = construct_sadb_entry(args);
  if (!e) return SADB_ADD_ERROR_GENERAL;
  // Bucket, then entry: the order every path takes. The new entry stays
  // write-locked until its destination-cache node is in place.
  sadb_bucket& bucket = t->buckets[sadb_hashfn(e->spi)];
  if (qvl_pthread_wr_lock(&bucket.lock, "sadb_add") != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to add SADB entry.", "sadb_add");
    free_sadb_entry(e);
    return SADB_ADD_ERROR_GENERAL;
  }
  // Nobody else can hold this lock yet. It is taken so that a thread that finds the entry right
  // after it is linked waits until the cache node exists.
  if (qvl_pthread_wr_lock(&e->lock, "hip_sadb_add") != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to add SADB entry.", "hip_sadb_add");
    qvl_pthread_wr_unlock(&bucket.lock, "sadb_add");
    free_sadb_entry(e);
    return SADB_ADD_ERROR_GENERAL;
  }
  e->state = args.state;
  e->idle = args.mode != SADB_MODE_RELAY ? 1 : 0;
  SADB_ASSERT(e->next == nullptr);
  sadb_entry** tail = &bucket.head;
  for (sadb_entry* p = *tail; p; p = p->next) {
    tail = &p->next;
    if (p->spi != e->spi) continue;
    const int r = update_relay_sadb_entry(p, e);
    // A deleted entry that waits for the sweep does not block its SPI, so the walk goes on. Any
    // other clash, and a refreshed relay entry, ends here with the result of the update.
    if (r == SADB_ADD_ERROR_DUPLICATE && state_bucket_held(p) == DELETED) continue;
    qvl_pthread_wr_unlock(&e->lock, "hip_sadb_add");
    qvl_pthread_wr_unlock(&bucket.lock, "sadb_add");
    // The new entry was never linked, so it can be freed at once without going through the retired
    // list.
    free_sadb_entry(e);
    return r;
  }
  *tail = e;
  // The bucket is released before the cache is touched. A sweep may now reach the entry, but it
  // has to wait for the entry's lock and so cannot remove it before its cache node is there.
  qvl_pthread_wr_unlock(&bucket.lock, "sadb_add");
  in6_addr key;
  if (is_relay_in(e))
    hip_sadb_add_dst_entry(hip_sadb_make_hitpair(&key, &e->src_hit, &e->dst_hit), e);
  else if (e->direction == SADB_DIRECTION_OUT)
    hip_sadb_add_dst_entry(&e->dst_hit, e);
  qvl_pthread_wr_unlock(&e->lock, "hip_sadb_add");
  return SADB_ADD_OK;
}

const char* hip_sadb_add_result_str(int result) {
  // Shared by all calls with an unknown result, so such a text holds only until the next one.
  static char unknown[20];
  switch (result) {
    case SADB_ADD_OK:
      return "SADB_ADD_OK";
    case SADB_ADD_ERROR_GENERAL:
      return "SADB_ADD_ERROR_GENERAL";
    case SADB_ADD_REFRESHED_RELAY:
      return "SADB_ADD_REFRESHED_RELAY";
    case SADB_ADD_ERROR_DUPLICATE:
      return "SADB_ADD_ERROR_DUPLICATE";
    default:
      std::snprintf(unknown, sizeof unknown, "UNKNOWN %d", result);
      return unknown;
  }
}

sadb_entry* hip_sadb_lookup_spi(uint32_t spi) {
  call_guard guard;
  // The result is not locked, and its state may change as soon as this returns. The caller must be
  // a registered reader to keep using the pointer.
  return lookup_both(spi, nullptr, nullptr).entry;
}

namespace {

// The SA the destination cache holds for the key, or null. Inlined: the
// encryption engine's look-up of every batch should cost no more than before.
inline __attribute__((always_inline)) sadb_entry* cached_destination(const in6_addr* key, const char* label) {
  sadb_dst_bucket& bucket = destination_cache.buckets[sadb_dst_hashfn(key)];
  if (qvl_pthread_rd_lock(&bucket.lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile,
             "%s: failed to lookup SADB entry by address (destination_cache.locks lock).", label);
    return nullptr;
  }
  sadb_entry* sa = nullptr;
  for (sadb_dst_entry* n = bucket.head; n; n = n->next) {
    if (qvl_pthread_rd_lock(&n->lock, label) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile,
               "%s: failed to lookup SADB entry by address (hip_sadb_dst lock).", label);
      break;
    }
    // A node without an SA is passed over. The pointer is copied while the node is locked, because
    // hip_sadb_add_dst_entry may exchange it.
    if (n->sa && std::memcmp(&n->key, key, sizeof *key) == 0) sa = n->sa;
    qvl_pthread_rd_unlock(&n->lock, label);
    if (sa) break;
  }
  // The cache locks are released before the SA's own lock is taken. hip_sadb_add holds an SA's
  // lock while it takes the cache lock, so holding them here in the opposite order could deadlock.
  qvl_pthread_rd_unlock(&bucket.lock, label);
  return sa;
}

// Whether a cached SA may be used: its lock taken and it not deleted.
inline __attribute__((always_inline)) bool usable_destination(sadb_entry* sa, const char* label) {
  // The SA may have left the tables since the cache was read. Its memory is still there, because
  // the caller's guard or registration holds back the freeing.
  if (qvl_pthread_rd_lock(&sa->lock, label) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lookup SADB entry by address.", label);
    return false;
  }
  const bool deleted = sa->state == DELETED;
  qvl_pthread_rd_unlock(&sa->lock, label);
  return !deleted;
}

// Null in normal operation. When set, it is called between reading the cache and checking the SA,
// the gap in which a rekey can slip in.
std::atomic<hip_sadb_lookup_pause> lookup_pause{nullptr};

}  // namespace

void hip_sadb_set_lookup_pause_for_tests(hip_sadb_lookup_pause pause) {
  lookup_pause.store(pause, std::memory_order_relaxed);
}

sadb_entry* hip_sadb_lookup_addr(const in6_addr* key) {
  if (!key) return nullptr;
  call_guard guard;
  const char* label = "hip_sadb_lookup_addr";
  sadb_entry* sa = cached_destination(key, label);
  if (hip_sadb_lookup_pause pause = lookup_pause.load(std::memory_order_relaxed); pause && sa) [[unlikely]]
    pause(key, sa);
  if (!sa || usable_destination(sa, label)) return sa;
  // A rekey points the cache at the new SA before it deletes the old one:
  // an SA found deleted may have been replaced since it was read, so the
  // cache is asked once more.
  sadb_entry* again = cached_destination(key, label);
  // One more try is enough for a rekey that has finished. If the cache still names the same
  // deleted SA, there is no successor and the answer is null.
  return again && again != sa && usable_destination(again, label) ? again : nullptr;
}

sadb_entry* hip_sadb_reverse_entry(const sadb_entry* entry) {
  if (!entry) return nullptr;
  in6_addr key;
  // With an entry for A to B this asks for the key B, A. Relay entries are cached under such pair
  // keys, so this finds the relay entry for the opposite direction.
  return hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &entry->dst_hit, &entry->src_hit));
}

in6_addr* hip_sadb_make_hitpair(in6_addr* out, const in6_addr* a, const in6_addr* b) {
  // Put together in a separate buffer, so out may be the same object as a or b. Only the first 8
  // bytes of each HIT are used: HITs that agree in these cannot be told apart by the key, and
  // swapping a and b gives another key.
  uint8_t pair[16];
  std::memcpy(pair, a, 8);
  std::memcpy(pair + 8, b, 8);
  std::memcpy(out, pair, sizeof pair);
  return out;
}

sadb_entry* modify_sadb_entry_safely(uint32_t spi, sadb_modifier modifier, void* arg) {
  call_guard guard;
  // The modifier runs at most once, under the entry's write lock, and its return value is ignored.
  // Null means that no live entry had the SPI or that a lock failed.
  return lookup_both(spi, modifier, arg).entry;
}

int hip_sadb_replace_keys(sadb_entry* e, const uint8_t* a_key, const uint8_t* e_key) {
  if (!e) return -1;
  // Keys are compared by the lengths the entry already has, so the given buffers must be at least
  // that long and a rekey cannot change a key's size. A key the entry does not have is not added
  // either.
  const bool new_a = a_key && e->a_key && std::memcmp(e->a_key, a_key, e->a_len) != 0;
  const bool new_e = e_key && e->e_key && std::memcmp(e->e_key, e_key, e->e_len) != 0;
  // Identical keys count as success and leave the buffers in place, so repeating a call retires
  // nothing.
  if (!new_a && !new_e) return 0;
  bool failed = false;
  retired_item old{0, nullptr, {nullptr, nullptr}, {0, 0}};
  uint8_t* a = new_a ? copy_key(a_key, e->a_len, &failed) : nullptr;
  uint8_t* k = new_e ? copy_key(e_key, e->e_len, &failed) : nullptr;
  // Nothing in the entry has changed up to here. Whichever copy was made is wiped and freed, so
  // the two keys are replaced together or not at all.
  if (failed) {
    old.keys[0] = a;
    old.lens[0] = e->a_len;
    old.keys[1] = k;
    old.lens[1] = e->e_len;
    free_retired(old);
    return -1;
  }
  if (new_a) {
    old.keys[0] = e->a_key;
    old.lens[0] = e->a_len;
    e->a_key = a;
  }
  if (new_e) {
    old.keys[1] = e->e_key;
    old.lens[1] = e->e_len;
    e->e_key = k;
  }
  // The old buffers are not freed here, since a worker may have picked up the pointers just before
  // the exchange. They wait until every reader has passed a quiescent point.
  retire(old);
  return 0;
}

int hip_sadb_mark_active(uint32_t spi) {
  call_guard guard;
  // A result of 0 says that the entry was found, not that its state changed: an entry in an
  // unexpected state gives 0 as well, with a warning in the log.
  return sadb_lookup_spi(decrypt_sadb, spi, mark_active_visitor, nullptr).entry ? 0 : -1;
}

int hip_sadb_mark_for_deletion(uint32_t spi, uint32_t grace_seconds, uint8_t* ipv6_out, uint16_t* mtu_out,
                               uint8_t* next_hop_out) {
  call_guard guard;
  deletion_args d{get_monotonic_time(), grace_seconds, ipv6_out, mtu_out, next_hop_out};
  // The time is taken once before the lookup, and the deadline is counted from it. A result of -1
  // leaves the caller's outputs as they were.
  return lookup_both(spi, mark_for_deletion_visitor, &d).entry ? 0 : -1;
}

int hip_sadb_update_spi_addrs(uint32_t spi, const sockaddr* src, const sockaddr* dst) {
  const char* label = "hip_sadb_update_spi_addrs";
  QVL_LOGF(QVL_LOGLEVEL_DEBUG, kSadbFile, "%s: updating addresses for spi 0x%08x", label, host_spi_sadb(spi));
  // An SPI of 0 stands for no SPI, and without any address there is nothing to change; both are
  // refused before a table is locked.
  if ((!src && !dst) || spi == 0) return -1;
  call_guard guard;
  addrs_args a{src, dst};
  const lookup_result r = lookup_both(spi, update_addrs_visitor, &a);
  if (r.entry) return 0;
  if (r.how == found_by::lock_failed)
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to update SPI address.", label);
  return -1;
}

void hip_sadb_swap_tables(hip_sadb_tables* other) {
  if (!other) return;
  // No reader is online: the locks are free.
  for (int b = 0; b < SADB_BUCKETS; ++b) {
    {
      qvl::ScopedLock lock(encrypt_sadb.buckets[b].lock);
      // Only the chain heads change places; entries and nodes stay where they are in memory. All
      // three tables must move together, as the cache nodes point into the other two.
      std::swap(encrypt_sadb.buckets[b].head, other->encrypt[b]);
    }
    {
      qvl::ScopedLock lock(decrypt_sadb.buckets[b].lock);
      std::swap(decrypt_sadb.buckets[b].head, other->decrypt[b]);
    }
    qvl::ScopedLock lock(destination_cache.buckets[b].lock);
    std::swap(destination_cache.buckets[b].head, other->destination[b]);
  }
}

sadb_entry* hip_sadb_next_decrypt(uint32_t spi) {
  call_guard guard;
  const char* label = "hip_sadb_next_decrypt";
  // Start in the SPI's bucket after the SPI's own entry, or at bucket 0.
  bool passed = spi == 0;
  for (unsigned b = spi == 0 ? 0 : sadb_hashfn(spi); b < SADB_BUCKETS; ++b) {
    sadb_bucket& bucket = decrypt_sadb.buckets[b];
    if (qvl_pthread_rd_lock(&bucket.lock, label) != 0) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to lock SADB bucket.", label);
      return nullptr;
    }
    sadb_entry* found = nullptr;
    for (sadb_entry* e = bucket.head; e && !found; e = e->next) {
      // If an entry cannot be locked, the rest of its bucket is left out and the walk goes on with
      // the next one.
      if (qvl_pthread_rd_lock(&e->lock, label) != 0) break;
      const bool visible = e->state != DELETED;
      // A caller passes 0 first and then the SPI of the entry it got last, until null comes back.
      // If that entry has been deleted meanwhile, the remaining entries of its bucket are skipped
      // and no entry is returned twice.
      const bool self = !passed && e->spi == spi && visible;
      qvl_pthread_rd_unlock(&e->lock, label);
      if (self)
        passed = true;
      else if (passed && visible)
        found = e;
    }
    qvl_pthread_rd_unlock(&bucket.lock, label);
    if (found) return found;
    // An SPI that is not in its bucket continues with the next bucket.
    passed = true;
  }
  return nullptr;
}

int hip_sadb_sweep(sadb_visitor visitor, void* ctx, uint8_t inbound, uint32_t* resume) {
  sadb_table& t = inbound ? decrypt_sadb : encrypt_sadb;
  const char* label = "hip_sadb_sweep";
  uint32_t start = 0;
  if (resume) {
    start = *resume;
    // Reached when the last call stopped in the final bucket: the pass is then complete, so it
    // reports 1 and starts again from bucket 0 on the next call.
    if (start >= SADB_BUCKETS) {
      *resume = 0;
      return 1;
    }
  }
  int stoppedAt = -1;
  bool retired = false;
  {
    call_guard guard;
    for (uint32_t b = start; b < SADB_BUCKETS && stoppedAt < 0; ++b) {
      sadb_bucket& bucket = t.buckets[b];
      if (qvl_pthread_wr_lock(&bucket.lock, label) != 0) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to write-lock SADB bucket %d.", label,
                 static_cast<int>(b));
        // The resume position is left as it was, so the next call begins at the same bucket as
        // this one did.
        return 0;
      }
      sadb_entry* kept = nullptr;
      sadb_entry** keptTail = &kept;
      bool stop = false;
      while (sadb_entry* e = bucket.head) {
        if (qvl_pthread_wr_lock(&e->lock, label) != 0) {
          QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: failed to write-lock entry %p", label,
                   static_cast<void*>(e));
          break;
        }
        // The entry is unhooked before the visitor sees it and then goes to either the kept list
        // or the retired one. The bucket's write lock hides this in-between state from other
        // threads.
        bucket.head = e->next;
        e->next = nullptr;
        const int code = visitor(e, ctx);
        if (code == SADB_SWEEP_DELETE || code == SADB_SWEEP_DELETE_STOP) {
          remove_dst_node(e);
          log_sadb_entry(e);
          // Unlocked before it is retired, because after that another thread may free the entry
          // together with its lock.
          qvl_pthread_wr_unlock(&e->lock, label);
          retire(e);
          retired = true;
        } else {
          *keptTail = e;
          keptTail = &e->next;
          qvl_pthread_wr_unlock(&e->lock, label);
        }
        // A stop does not cut the bucket short: its remaining entries are still visited. That is
        // why resuming at the next bucket leaves none out.
        if (code == SADB_SWEEP_KEEP_STOP || code == SADB_SWEEP_DELETE_STOP) stop = true;
      }
      // Kept entries go back in front of any not visited, in their order.
      *keptTail = bucket.head;
      bucket.head = kept;
      qvl_pthread_wr_unlock(&bucket.lock, label);
      if (stop) stoppedAt = static_cast<int>(b);
    }
  }
  // This comes after the guard's scope has closed. Inside it an unregistered thread would count
  // itself as an outside call, and reclaim would give up each time.
  if (retired) reclaim();
  if (resume) *resume = stoppedAt < 0 ? 0 : static_cast<uint32_t>(stoppedAt + 1);
  // The result is 1 when the pass reached the end of the table and 0 when it stopped early; resume
  // then names the bucket after the one it stopped in.
  return stoppedAt < 0 ? 1 : 0;
}

// What a counting worker copies into the rows without the entry's lock: the
// lock holder stores these fields relaxed, so each load sees a whole value,
// which is all a row needs. The analysis cannot be told that a relaxed load
// of a guarded field needs no lock.
void copy_window_to_row(const sadb_entry* e, sadb_decrypt_row* r) NO_THREAD_SAFETY_ANALYSIS {
  tm_store(&r->sequence, rd(e->highest_seq));
  tm_store(&r->pkts_lost, rd(e->pkts_lost));
}
void copy_path_to_row(const sadb_entry* e, sadb_encrypt_row* r) NO_THREAD_SAFETY_ANALYSIS {
  // The two 32-bit halves form one number: a high half of 1 and a low half of 5 give 4294967301.
  // They are loaded one after the other, so the row may briefly combine halves from different
  // moments.
  tm_store(&r->sequence, (static_cast<uint64_t>(rd(e->seq_hi)) << 32) | rd(e->sequence));
  tm_store(&r->mtu, rd(e->mtu));
  uint8_t hop[6];
  for (int i = 0; i < 6; ++i) hop[i] = rd(e->next_hop[i]);
  row_bytes_sadb(r->next_hop, hop, sizeof hop);
  tm_store(&r->ndp_probes, static_cast<uint16_t>(rd(e->ndp_probes)));
  tm_store(&r->arp_probes, static_cast<uint16_t>(rd(e->arp_probes)));
  tm_store(&r->icmp6_seqno, rd(e->icmp6_seqno));
  tm_store(&r->ipv6, rd(e->ipv6));
}

void hip_sadb_inc_bytes(sadb_entry* e, uint64_t packets, uint64_t bytes, bool is_data, int64_t now) {
  if (!e) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: trying to increment bytes of null pointer",
             "hip_sadb_inc_bytes");
    return;
  }
  // Several workers may count on one entry at once, so the totals are added atomically, and the
  // sums that come back are used for the row without a second read.
  const uint64_t totalBytes = __atomic_add_fetch(&e->bytes, bytes, __ATOMIC_RELAXED);
  const uint64_t totalPackets = __atomic_add_fetch(&e->packets, packets, __ATOMIC_RELAXED);
  wr(e->last_used, now);
  // Traffic that carries no user data, as told by the caller, moves last_used but leaves last_data
  // alone, so the two times show whether an SA is merely kept alive.
  if (is_data) wr(e->last_data, now);
  if (e->row) {
    const int64_t lastData = rd(e->last_data);
    if (e->direction == SADB_DIRECTION_IN) {
      auto* r = static_cast<sadb_decrypt_row*>(e->row);
      tm_store(&r->expire, rd(e->expire));
      tm_store(&r->last_used, now);
      tm_store(&r->last_data, lastData);
      copy_window_to_row(e, r);
      tm_store(&r->pkts_rx, totalPackets);
      tm_store(&r->pkts_dropped, rd(e->pkts_dropped));
      tm_store(&r->bytes_rx, totalBytes);
    } else {
      auto* r = static_cast<sadb_encrypt_row*>(e->row);
      tm_store(&r->expire, rd(e->expire));
      tm_store(&r->last_used, now);
      tm_store(&r->last_data, lastData);
      tm_store(&r->pkts_tx, totalPackets);
      tm_store(&r->pkts_dropped, rd(e->pkts_dropped));
      tm_store(&r->bytes_tx, totalBytes);
      copy_path_to_row(e, r);
    }
  }
  // The history gets the bytes even when the entry has no statistics row.
  hip_bw_tally(&e->bw_history, bytes, static_cast<uint64_t>(now));
}

void hip_sadb_update_dst_stats(sadb_entry* e) {
  // Callers hold the entry's lock, because the addresses are read here as ordinary fields.
  // Ordinary inbound entries match neither branch, as their row shows no addresses.
  if (!e || !e->row) return;
  if (is_relay_in(e)) {
    auto* r = static_cast<sadb_decrypt_row*>(e->row);
    tm_store(&r->relay_ifindex, e->ifindex);
    row_bytes_sadb(r->relay_src, &e->src, SADB_SOCKADDR_SIZE);
    row_bytes_sadb(r->relay_dst, &e->dst, SADB_SOCKADDR_SIZE);
  } else if (e->direction == SADB_DIRECTION_OUT) {
    auto* r = static_cast<sadb_encrypt_row*>(e->row);
    tm_store(&r->ifindex, e->ifindex);
    row_bytes_sadb(r->src, &e->src, SADB_SOCKADDR_SIZE);
    row_bytes_sadb(r->dst, &e->dst, SADB_SOCKADDR_SIZE);
  }
}

int hip_sadb_get_active_hits(in6_addr** out) {
  call_guard guard;
  size_t capacity = 10;
  auto* hits = static_cast<in6_addr*>(std::malloc(capacity * sizeof(in6_addr)));
  if (!hits) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: unable to allocate memory for HIT list",
             "hip_sadb_get_active_hits");
    // The caller's pointer is not set on this path, so it should be null beforehand if it is to be
    // freed in every case.
    return 0;
  }
  size_t count = 0;
  // Only peers an ACTIVE SA reaches: a flood copy to a peer whose SA is
  // going would start a new base exchange with it.
  apply_to_each_sa<false>(encrypt_sadb, [&](sadb_entry* e) REQUIRES_SHARED(e->lock) {
    if (e->mode == SADB_MODE_RELAY || e->state != ACTIVE) return false;
    // Grows while one place is still free: the list of 10 becomes 20 once 9 entries are in it.
    if (count == capacity - 1) {
      auto* grown = static_cast<in6_addr*>(std::realloc(hits, 2 * capacity * sizeof(in6_addr)));
      if (!grown) {
        QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: unable to allocate memory for HIT list",
                 "hip_sadb_get_outgoing_hits_visitor");
        // The old block is still valid when realloc fails, so the walk ends and the HITs gathered
        // so far are returned.
        return true;
      }
      hits = grown;
      capacity *= 2;
    }
    hits[count++] = e->dst_hit;
    return false;
  });
  // One copy per peer, however many ACTIVE SAs it has.
  auto less = [](const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) < 0; };
  auto same = [](const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  // std::unique drops only neighbouring duplicates, so the list has to be sorted first. The order
  // itself has no further meaning.
  std::sort(hits, hits + count, less);
  count = static_cast<size_t>(std::unique(hits, hits + count, same) - hits);
  *out = hits;
  // The caller owns the buffer and releases it with free, also when the count is 0.
  return static_cast<int>(count);
}

int hip_sadb_have_hit(const in6_addr* hit) {
  if (!hit) return 0;
  call_guard guard;
  bool found = false;
  auto match = [&](sadb_entry* e) REQUIRES_SHARED(e->lock) {
    // Either end of an SA may match, and any state except deleted counts, so a proposed or
    // replaced SA also makes the HIT known.
    found = e->state != DELETED && (std::memcmp(&e->src_hit, hit, sizeof *hit) == 0 ||
                                    std::memcmp(&e->dst_hit, hit, sizeof *hit) == 0);
    return found;
  };
  apply_to_each_sa<false>(decrypt_sadb, match);
  // The second table is walked only after a miss, because the same visitor would overwrite found
  // with its result for the next entry.
  if (found) return 1;
  apply_to_each_sa<false>(encrypt_sadb, match);
  return found ? 1 : 0;
}

int calculate_overlay_mtu(const sadb_entry* entry, int path_mtu) {
  // The family is taken from the source address, so an entry whose addresses are not set yet gets
  // no deduction for the outer IP header.
  return overlay_mtu_for(entry->src.sa.sa_family, entry->e_type, entry->a_type, path_mtu);
}

int update_sadb_entry_mtu(sadb_entry* e, void* arg) {
  const uint16_t underlay = *static_cast<const uint16_t*>(arg);
  const int t = calculate_overlay_mtu(e, underlay);
  const unsigned old = e->mtu;
  if (t <= 0) {
    // Stored in 16 bits, a path too small to carry anything would wrap
    // round to a huge tunnel MTU.
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kSadbFile,
             "%s ignoring SADB entry SPI 0x%08x underlay MTU %u: too small for the tunnel",
             "update_sadb_entry_mtu", host_spi_sadb(e->spi), static_cast<unsigned>(underlay));
  } else if (old == 0 || static_cast<int>(old) >= t) {
    wr(e->mtu, t);
    row_mtu(e, static_cast<uint16_t>(t));
    QVL_LOGF(QVL_LOGLEVEL_DEBUG, kSadbFile,
             "%s updating SADB entry SPI 0x%08x tunnel MTU from %u to %u (underlay MTU = %u)",
             "update_sadb_entry_mtu", host_spi_sadb(e->spi), old, static_cast<unsigned>(t),
             static_cast<unsigned>(underlay));
  } else {
    QVL_LOGF(QVL_LOGLEVEL_NOTICE, kSadbFile,
             "%s ignoring SADB entry SPI 0x%08x tunnel MTU increase from %u to %u (underlay MTU = %u)",
             "update_sadb_entry_mtu", host_spi_sadb(e->spi), old, static_cast<unsigned>(t),
             static_cast<unsigned>(underlay));
  }
  // The result is the same in all three cases and does not tell whether the MTU was changed.
  return 1;
}

void hip_update_overlay_mtu(uint16_t overlay_mtu) {
  call_guard guard;
  unsigned count = 0;
  apply_to_each_sa<true>(encrypt_sadb, [&](sadb_entry* e) REQUIRES(e->lock) {
    // Only entries above the new limit are lowered; smaller ones, which may reflect a narrow path,
    // and those at 0 keep their value.
    if (e->mtu > overlay_mtu) {
      wr(e->mtu, overlay_mtu);
      row_mtu(e, overlay_mtu);
      ++count;
    }
    return false;
  });
  QVL_LOGF(QVL_LOGLEVEL_DEBUG, kSadbFile, "%s: updated MTU to %u on %u entries.",
           "sadb_apply_to_each_sa_safely", static_cast<unsigned>(overlay_mtu), count);
}

int calculate_path_mtu(int overlay_mtu, int family, uint32_t e_type, uint32_t a_type) {
  int block = 4;
  if (e_type == 12 || e_type == 13) block = 16;
  if (e_type == 20 || e_type == 21) block = 12;
  int extra = 0;
  if (a_type == 3 || a_type == 5)
    extra = 12;
  else if (e_type == 20 || e_type == 21)
    extra = 16;
  // The inverse of overlay_mtu_for: the smallest path that still carries the given tunnel MTU. For
  // 1407 with IPv4, e_type 12 and a_type 3, r is 15, and 1407 + 16 + 32 - 15 + 12 + 36 gives 1488.
  // A path of 1487 would yield just 1391.
  const int r = (overlay_mtu + 16) % block;
  const int outer = family == AF_INET ? 36 : family == AF_INET6 ? 56 : 16;
  return overlay_mtu + 16 + 2 * block - r + extra + outer;
}

int hip_sadb_reader_online() {
  // Registering twice is harmless, the thread keeps its slot.
  if (tls_reader >= 0) return 0;
  for (int i = 0; i < kReaderSlots; ++i) {
    bool expected = false;
    // The plain load skips taken slots cheaply, and the exchange then settles which of two threads
    // gets a free one.
    if (g_readers[i].used.load() || !g_readers[i].used.compare_exchange_strong(expected, true)) continue;
    // Until this store the slot shows the epoch of its former owner or 0. Both are too low rather
    // than too high, so freeing is held back for a moment and not allowed too early.
    g_readers[i].seen.store(g_epoch.load());
    tls_reader = i;
    return 0;
  }
  QVL_LOGF(QVL_LOGLEVEL_ERROR, kSadbFile, "%s: no reader slot left", "hip_sadb_reader_online");
  // With all slots taken the thread can still call the database: it counts as an outside caller,
  // which delays all freeing while it is inside.
  return -1;
}

void hip_sadb_reader_quiescent() {
  if (tls_reader < 0) return;
  // The caller promises that it holds no entry or key pointer from before this line, as items
  // retired earlier may be freed from now on. A registered reader that stops calling this holds
  // back all freeing.
  g_readers[tls_reader].seen.store(g_epoch.load());
  reclaim();
}

void hip_sadb_reader_offline() {
  if (tls_reader < 0) return;
  // The same promise applies here. Once the slot is free, the thread no longer holds anything
  // back, and reclaim may find items that waited just for it.
  g_readers[tls_reader].used.store(false);
  tls_reader = -1;
  reclaim();
}

size_t hip_sadb_retired_count() {
  // A momentary value read without the mutex; items may be retired or freed while the caller looks
  // at it.
  return g_retired_count.load();
}

#undef SADB_LOG
#undef SADB_ASSERT
