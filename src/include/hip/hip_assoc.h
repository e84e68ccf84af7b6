// HIP associations: the state kept for one pair of identities (local HIT,
// peer HIT), their table, their states and their statistics row.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "hip/hip_identity.h"
#include "vantor-common/qvl-basic/tmstat/tmcol.h"

struct tmrow;
struct tmtable;
struct tmsegment;
struct pkt_buf;
struct hip_bw_history;
struct hip_proto_threadinfo;
class protocol_thread;
struct qvl_loglevel_impl;

enum : int32_t {
  UNASSOCIATED = 0,
  I1_SENT = 1,
  I2_SENT = 2,
  R2_SENT = 3,
  ESTABLISHED = 4,
  CLOSING = 5,
  CLOSED = 6,
  FAILED = 7,
  HIP_STATE_RELAYED = 0xffff,
};

// What a for_each_hip_assoc callback asks for.
enum cb_result : int {
  CB_CONTINUE = 0,
  CB_STOP = 1,
  CB_DELETE = 86,
  CB_DELETE_STOP = 87,
};

constexpr int HIP_KEYMAT_SIZE = 1152;
constexpr int HIP_KEY_SLOTS = 8;
constexpr int HIP_TRANSFORMS_MAX = 13;
constexpr int ESP_TRANSFORM_BIT = 13;

// One side of a pending rekey; the peer's record keeps its key in `peer_dh`.
struct hip_rekey {
  uint32_t update_id;
  uint32_t new_spi;
  uint16_t keymat_index;
  uint16_t keymat_gen;
  uint8_t need_ack;
  uint8_t acked;
  EVP_PKEY* dh;
  EVP_PKEY* peer_dh;
  uint64_t time;
};

struct hip_echo {
  uint16_t length;
  uint8_t data[255];
  uint8_t nosig;  // arrived without a signature
};

struct qvl_uauth_token {
  uint8_t* data;
  uint32_t length;
};

struct hip_key_slot {
  uint32_t transform;
  uint32_t length;
  uint8_t key[36];
};

// A row of "hip_assoc".
struct hip_assoc_stats {
  uint32_t pid;
  uint32_t id;
  in6_addr local_hit;
  in6_addr peer_hit;
  char state[12];
  uint32_t pad0;
  uint64_t last_state_change;
  uint64_t last_hip_keepalive;
  sockaddr_in6 local_addr;
  sockaddr_in6 peer_addr;
  uint32_t update_id;
  uint16_t path_mtu;
  uint8_t dh_group;
  uint8_t pad1;
  uint16_t hip_xfrm;
  uint16_t esp_xfrm;
  uint16_t keymat_idx;
  uint8_t uauth_valid;
  uint8_t pad2;
  uint32_t spi_in;
  uint32_t spi_out;
};
static_assert(sizeof(hip_assoc_stats) == 152);

struct _hip_assoc {
  _hi_node* hi = nullptr;
  _hi_node* peer_hi = nullptr;
  int32_t state = UNASSOCIATED;
  uint64_t state_time = 0;
  uint8_t probe = 0;
  uint8_t idle_in = 0;
  uint8_t idle_out = 0;
  uint64_t use_time = 0;
  uint64_t relay_check_time = 0;
  uint32_t spi_in = 0;
  uint32_t spi_out = 0;
  std::shared_ptr<hip_bw_history> bw_in;
  std::shared_ptr<hip_bw_history> bw_out;
  hip_puzzle puzzle = {};
  uint64_t solution_j = 0;
  pkt_buf* rexmt_pkt = nullptr;
  uint64_t rexmt_time = 0;
  int32_t rexmt_count = 0;
  hip_echo* echo = nullptr;
  hip_rekey* rekey = nullptr;
  hip_rekey* peer_rekey = nullptr;
  uint16_t hip_transform = 0;
  uint16_t esp_transform = 0;
  uint32_t available_transforms = 0;
  uint8_t dh_group_id = 0;
  EVP_PKEY* dh = nullptr;
  EVP_PKEY* peer_dh = nullptr;
  uint8_t* dh_secret = nullptr;
  uint32_t dh_secret_len = 0;
  uint16_t keymat_index = 0;
  uint16_t keymat_gen = 0;
  uint8_t keymat[HIP_KEYMAT_SIZE] = {};
  hip_key_slot keys[HIP_KEY_SLOTS] = {};
  uint16_t path_mtu = 0;
  qvl_uauth_token uauth = {};
  hip_assoc_stats* stats = nullptr;
  int32_t bex_reason = 0;
  // A SEQ has come from the peer: an equal one after it is a repeat.
  uint8_t peer_update_seen = 0;
};

// The table's value: an association with the handle of its statistics row.
// It owns both identity copies and everything the association points at.
struct hip_assoc_wrapper {
  _hip_assoc assoc;
  tmrow* row = nullptr;

  hip_assoc_wrapper();
  ~hip_assoc_wrapper();
  hip_assoc_wrapper(const hip_assoc_wrapper&) = delete;
  hip_assoc_wrapper& operator=(const hip_assoc_wrapper&) = delete;
};

struct hip_assoc_key {
  in6_addr local;
  in6_addr peer;
  bool operator==(const hip_assoc_key& o) const;
};

struct hip_assoc_key_hash {
  size_t operator()(const hip_assoc_key& k) const;
};

// The counters a table keeps in its protocol thread's "hip_proto" row.
struct hip_assoc_counters {
  uint32_t* by_hit = nullptr;
  uint32_t* by_spi = nullptr;
  uint32_t* for_each = nullptr;
};

// Associations of one protocol thread, keyed by the HIT pair. Only the
// owning thread touches it.
class hip_assoc_table {
 public:
  // `segment` null: the calling thread's statistics segment, taken when the
  // first association is made.
  hip_assoc_table(uint32_t thread_index, tmsegment* segment);
  ~hip_assoc_table();
  hip_assoc_table(const hip_assoc_table&) = delete;
  hip_assoc_table& operator=(const hip_assoc_table&) = delete;

  void set_counters(const hip_assoc_counters& counters) { counters_ = counters; }

  _hip_assoc* find(const in6_addr* local_hit, const in6_addr* peer_hit);
  _hip_assoc* find_by_spi(uint32_t spi);
  // Throws std::logic_error when the statistics table or row cannot be made.
  _hip_assoc* find_or_init(const in6_addr* local_hit, const in6_addr* peer_hit);
  int free_assoc(const _hip_assoc* association);
  void free_all();
  void for_each(const std::function<cb_result(_hip_assoc*)>& callback);
  size_t size() const { return map_.size(); }

 private:
  void make_row(hip_assoc_wrapper& w);

  std::unordered_map<hip_assoc_key, std::unique_ptr<hip_assoc_wrapper>, hip_assoc_key_hash> map_;
  uint32_t index_;
  tmsegment* segment_;
  tmtable* table_ = nullptr;
  hip_assoc_counters counters_;
};

using hip_assoc_cb = int (*)(hip_proto_threadinfo* pt, _hip_assoc* association, void* data);

protocol_thread* get_protocol_thread(hip_proto_threadinfo* pt);
_hip_assoc* find_hip_association_by_hit(hip_proto_threadinfo* pt, const in6_addr* local_hit,
                                        const in6_addr* peer_hit);
_hip_assoc* find_hip_association_by_spi(hip_proto_threadinfo* pt, uint32_t spi);
_hip_assoc* find_or_init_hip_association(hip_proto_threadinfo* pt, const in6_addr* local_hit,
                                         const in6_addr* peer_hit);
_hip_assoc* init_hip_assoc(hip_proto_threadinfo* pt, const _hi_node* local_identity,
                           const in6_addr* peer_hit);
int free_hip_assoc(hip_proto_threadinfo* pt, _hip_assoc* association);
void free_hip_associations(hip_proto_threadinfo* pt);
void for_each_hip_assoc(hip_proto_threadinfo* pt, hip_assoc_cb callback, void* data);
// Same as by HIT pair, and the first addresses must match the packet's
// (IP addresses only).
_hip_assoc* find_hip_association_by_hits_addrs(hip_proto_threadinfo* pt, const sockaddr* source,
                                               const sockaddr* destination, const in6_addr* receiver_hit,
                                               const in6_addr* sender_hit);

void set_state(_hip_assoc* association, int32_t state);
const char* hip_state_name(int32_t state);
const char* hip_assoc_state_name(const _hip_assoc* association);
void update_hip_assoc_stats(_hip_assoc* association, uint64_t now);
void log_state_transition_(const qvl_loglevel_impl* level, const _hip_assoc* association, int32_t new_state,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));
void clear_retransmissions(hip_proto_threadinfo* pt, _hip_assoc* association);
void free_hipa_rekey(_hip_assoc* association, bool local);
uint32_t conf_transforms_to_mask();
// The "hip_assoc" columns.
extern const tmcol hip_assoc_cols[];
