// The security association database: every ESP SA of the daemon, in three
// hash tables (inbound SAs by SPI, outbound SAs by SPI, and the destination
// cache from a peer's HIT, or a relay's HIT pair, to its newest SA), with a
// read-write lock per bucket and per entry. The protocol thread writes it;
// the workers look SAs up, count on them and sweep expired ones out.
//
// Lookups hand out raw pointers. A swept entry is freed only once every
// registered reader thread has passed a quiescent point
// (hip_sadb_reader_quiescent) since it was taken out, so a worker may use
// what it looked up until the end of its batch.
//
// An entry's lock (after its bucket's, when both are taken) guards the
// fields marked GUARDED_BY. What the SA is (SPI, mode, direction, HITs,
// transforms, lifetimes) is set before the entry is published and only
// read after. The counters and what a worker copies into the row go
// without the lock, as relaxed atomics (hip_sadb_inc_bytes), so they carry
// no mark. The ESP state (key pointers, sequence numbers, the replay window,
// the IV counter, the loss count) and the path (addresses, interface, MTU,
// next hop, probe counts) are marked too, and the ESP transforms
// (usermode/hip_esp.h) say which lock they need. A counting worker copies
// some of them into the rows without the lock, as relaxed loads of what the
// lock holder stores relaxed (hip_sadb_inc_bytes). Key bytes are never
// written after the entry is published (hip_sadb_replace_keys).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "usermode/hip_bw.h"
#include "vantor-common/hipstats/sadb_rows.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

struct tmrow;
struct hip_tmdecl;

enum sadb_state : uint32_t {
  PROPOSED = 1,
  ACTIVE = 2,
  REPLACED = 3,
  DELETED = 4,
};

enum : uint32_t {
  SADB_DIRECTION_IN = 1,
  SADB_DIRECTION_OUT = 2,
  // The protocol engine's own SAs, and those the relay adds.
  SADB_MODE_HIP = 3,
  SADB_MODE_RELAY = 5,
};

enum sadb_add_result : int {
  SADB_ADD_OK = 0,
  SADB_ADD_ERROR_GENERAL = -1,
  SADB_ADD_REFRESHED_RELAY = -2,
  SADB_ADD_ERROR_DUPLICATE = -3,
};

// What a sweep visitor asks for.
enum sadb_sweep_result : int {
  SADB_SWEEP_KEEP = 0,
  SADB_SWEEP_KEEP_STOP = 1,
  SADB_SWEEP_DELETE = 86,
  SADB_SWEEP_DELETE_STOP = 87,
};

constexpr int SADB_BUCKETS = 256;
constexpr int SADB_REPLAY_WORDS = 16;

// Socket address storage of an SA: IPv4 or IPv6 with its port.
union sadb_sockaddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};
static_assert(sizeof(sadb_sockaddr) == SADB_SOCKADDR_SIZE);

struct sadb_entry {
  sadb_entry* next;  // the bucket's lock guards the chain
  uint32_t state GUARDED_BY(lock);
  uint8_t idle GUARDED_BY(lock);  // reported idle; kept by the engines' sweeps
  uint32_t spi;                   // network byte order
  uint32_t mode;
  uint32_t direction;
  in6_addr src_hit;  // inbound: the peer; outbound: ours
  in6_addr dst_hit;  // outbound: the peer
  sadb_sockaddr src GUARDED_BY(lock);
  sadb_sockaddr dst GUARDED_BY(lock);
  uint32_t a_type;
  uint32_t e_type;
  uint32_t a_len;
  uint32_t e_len;
  uint8_t* a_key GUARDED_BY(lock);  // for GCM codes the nonce salt
  uint8_t* e_key GUARDED_BY(lock);
  int64_t created;
  int64_t lifetime;
  int64_t keepalive_interval;
  int64_t keepalive_sent GUARDED_BY(lock);
  int64_t expire;
  uint64_t bytes;    // atomic additions only
  uint64_t packets;  // atomic additions only
  uint64_t pkts_lost GUARDED_BY(lock);
  uint64_t pkts_dropped;
  int64_t last_used;
  int64_t last_data;
  uint32_t sequence GUARDED_BY(lock);
  uint32_t seq_hi GUARDED_BY(lock);
  uint64_t highest_seq GUARDED_BY(lock);
  uint64_t replay_bitmap[SADB_REPLAY_WORDS] GUARDED_BY(lock);
  BIGNUM* gcm_iv_counter GUARDED_BY(lock);
  qvl::RwLock lock;
  uint32_t ifindex GUARDED_BY(lock);
  uint16_t mtu GUARDED_BY(lock);
  uint8_t next_hop[6] GUARDED_BY(lock);
  uint32_t ndp_probes GUARDED_BY(lock);
  uint32_t arp_probes GUARDED_BY(lock);
  uint8_t ipv6 GUARDED_BY(lock);
  int64_t last_probe GUARDED_BY(lock);
  uint16_t icmp6_seqno GUARDED_BY(lock);
  hip_bw_ref bw_history;
  void* row;      // the entry's statistics row, or null
  tmrow* row_id;  // the row's handle in its table
};

// Destination cache node: a key and the SA it stands for. The bucket's
// lock guards the chain; the key is set before the node is published.
struct sadb_dst_entry {
  sadb_dst_entry* next;
  in6_addr key;
  sadb_entry* sa GUARDED_BY(lock);
  qvl::RwLock lock;
};

struct hip_sadb_add_args {
  uint32_t state;
  uint32_t mode;
  uint32_t direction;
  const in6_addr* src_hit;
  const in6_addr* dst_hit;
  const sockaddr* src;
  const sockaddr* dst;
  uint32_t spi;  // network byte order
  const uint8_t* e_key;
  uint32_t e_type;
  uint32_t e_len;
  const uint8_t* a_key;
  uint32_t a_type;
  uint32_t a_len;
  int64_t lifetime;            // microseconds
  int64_t keepalive_interval;  // microseconds, 0: none
  uint32_t ifindex;
  const hip_bw_ref* bw;  // may point at an empty reference
  uint8_t ipv6;
  uint16_t mtu;             // configured tunnel MTU, 0: the setting overlay_mtu
  uint16_t path_mtu;        // underlay path MTU, 0: unknown
  const uint8_t* next_hop;  // may be null
};

extern hip_tmdecl encrypt_sadb_decl;
extern hip_tmdecl decrypt_sadb_decl;

// Empties the three tables; once at start-up, before any other call.
int hip_sadb_init();
// Frees every entry (shutdown, after the readers have stopped).
void hip_sadb_deinit();

// `label` names the caller's occasion in its own log lines only.
int hip_sadb_add(const char* label, hip_sadb_add_args args);
// Not for concurrent callers: one static buffer.
const char* hip_sadb_add_result_str(int result);

// The entry with that SPI, not DELETED: inbound table first.
sadb_entry* hip_sadb_lookup_spi(uint32_t spi);
// The SA the destination cache holds for a 16-byte key, unless DELETED.
sadb_entry* hip_sadb_lookup_addr(const in6_addr* key);
// Tests only: called by hip_sadb_lookup_addr between its cache read and
// its check of the SA it found, so a test can replace that SA there, as a
// rekey on another thread may; null (the default) calls nothing.
using hip_sadb_lookup_pause = void (*)(const in6_addr* key, sadb_entry* found);
void hip_sadb_set_lookup_pause_for_tests(hip_sadb_lookup_pause pause);
// The relay entry of the opposite direction.
sadb_entry* hip_sadb_reverse_entry(const sadb_entry* entry);
// First 8 bytes of a, then first 8 bytes of b (out may overlap either).
in6_addr* hip_sadb_make_hitpair(in6_addr* out, const in6_addr* a, const in6_addr* b);

using sadb_modifier = int (*)(sadb_entry* entry, void* arg);
// Calls `modifier` on the entry with that SPI (inbound first) under the
// bucket's read lock and the entry's write lock; a null modifier only looks
// it up. The entry, or null.
sadb_entry* modify_sadb_entry_safely(uint32_t spi, sadb_modifier modifier, void* arg);

// New bytes for the entry's keys (null: keep that key), lengths as they
// are, called with the entry write-locked. Workers open packets under the
// keys their check saw, without the lock, so the bytes are never written in
// place: changed keys get new buffers and the old ones are freed after
// every reader's quiescent point. 0, or -1 without memory (keys unchanged).
int hip_sadb_replace_keys(sadb_entry* e, const uint8_t* a_key, const uint8_t* e_key) REQUIRES(e->lock);

// Inbound only: PROPOSED to ACTIVE. 0 found, -1 not.
int hip_sadb_mark_active(uint32_t spi);
// REPLACED with a grace time, DELETED without, expire = now + grace; hands
// back ipv6, mtu and next hop through the non-null pointers. 0 or -1.
int hip_sadb_mark_for_deletion(uint32_t spi, uint32_t grace_seconds, uint8_t* ipv6_out, uint16_t* mtu_out,
                               uint8_t* next_hop_out);
// Either address may be null, not both. 0 or -1.
int hip_sadb_update_spi_addrs(uint32_t spi, const sockaddr* src, const sockaddr* dst);
// Enumerates the inbound table: 0 gives the first visible entry, an SPI the
// visible entry after it (in bucket order), null at the end.
sadb_entry* hip_sadb_next_decrypt(uint32_t spi);

unsigned sadb_hashfn(uint32_t spi);
unsigned sadb_dst_hashfn(const in6_addr* key);

using sadb_visitor = int (*)(sadb_entry* entry, void* ctx);
// Sweeps the inbound or outbound table from *resume (null: from bucket 0),
// calling `visitor` with bucket and entry write-locked. 1 when the end was
// reached, 0 when a visitor stopped it (or a lock failed).
int hip_sadb_sweep(sadb_visitor visitor, void* ctx, uint8_t inbound, uint32_t* resume);

// Counts on an SA and refreshes its row; is_data false for keep-alives.
// A worker may count without the entry's lock: it stores the counters,
// last_used and last_data, and loads what it copies into the row (expire,
// sequence numbers, mtu, next_hop, probe counts, icmp6_seqno, ipv6), with
// relaxed atomics.
void hip_sadb_inc_bytes(sadb_entry* entry, uint64_t packets, uint64_t bytes, bool is_data, int64_t now);
// So other threads, the sweeps included, load and store those fields with
// these, whether or not they hold the lock. Relaxed: each field stands on its
// own, and a sweep that sees a count one packet late decides the same.
template <typename T>
inline T sadb_load_relaxed(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T, typename V>
inline void sadb_store_relaxed(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
// The entry's interface and addresses into its row.
void hip_sadb_update_dst_stats(sadb_entry* entry) REQUIRES_SHARED(entry->lock);

// The peers to flood to: the HIT of every peer with an ACTIVE outbound SA
// (relay entries aside), each once, in a heap array (*out, caller frees).
// The count.
int hip_sadb_get_active_hits(in6_addr** out);
// 1 when an entry not DELETED has the HIT as source or destination.
int hip_sadb_have_hit(const in6_addr* hit);

// The tunnel MTU the entry's transform leaves of an underlay path MTU.
int calculate_overlay_mtu(const sadb_entry* entry, int path_mtu) REQUIRES_SHARED(entry->lock);
// Modifier for modify_sadb_entry_safely; `arg` points at a 16-bit underlay
// MTU. The tunnel MTU only goes down. Returns 1.
int update_sadb_entry_mtu(sadb_entry* entry, void* arg) REQUIRES(entry->lock);
// Lowers every outbound SA's MTU that is above the new overlay MTU.
void hip_update_overlay_mtu(uint16_t overlay_mtu);
// The underlay path MTU that carries an overlay MTU (family 2 or 10).
int calculate_path_mtu(int overlay_mtu, int family, uint32_t e_type, uint32_t a_type);

// The tables' entries as a whole. Tests that run two hosts in one process
// keep each host's database apart and swap it in before that host runs; no
// reader may be online while the tables are swapped.
struct hip_sadb_tables {
  sadb_entry* encrypt[SADB_BUCKETS];
  sadb_entry* decrypt[SADB_BUCKETS];
  sadb_dst_entry* destination[SADB_BUCKETS];
};
void hip_sadb_swap_tables(hip_sadb_tables* other);

// Reader threads (workers, the protocol thread): online before their first
// lookup, quiescent whenever they hold no entry pointer (between batches),
// offline before they end. Online gives 0, or -1 when every slot is taken
// (the thread then looks SAs up only inside the database's own calls).
int hip_sadb_reader_online();
void hip_sadb_reader_quiescent();
void hip_sadb_reader_offline();
// Entries (and key buffers a rekey replaced) taken out and not yet freed.
size_t hip_sadb_retired_count();
