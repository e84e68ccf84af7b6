// The protocol thread's object as far as associations need it: its index,
// its handle for the flat protocol code, its "hip_proto" counters and its
// association table. The thread loop joins this class later.
#pragma once

#include <cstdint>
#include <functional>

#include "hip/hip_assoc.h"

class protocol_thread;

// A row of "hip_proto".
struct hip_proto_stats {
  uint32_t pid;
  uint32_t pkts_allocated;
  uint32_t pkts_released;
  uint32_t alloc_failures;
  uint32_t enqueue_failures;
  uint32_t hip_a_by_hit;
  uint32_t hip_a_by_spi;
  uint32_t hip_a_for_each;
};
static_assert(sizeof(hip_proto_stats) == 32);

struct ratelimit;

// The handle the flat protocol code gets; its first member is the thread.
struct hip_proto_threadinfo {
  protocol_thread* thread;
  qvl_uauth_token uauth;
  hip_proto_stats* stats;
  ratelimit* relay_limit;
};

class protocol_thread {
 public:
  // `segment` null: the thread's own statistics segment.
  explicit protocol_thread(uint32_t index, tmsegment* segment = nullptr);
  ~protocol_thread();
  protocol_thread(const protocol_thread&) = delete;
  protocol_thread& operator=(const protocol_thread&) = delete;

  uint32_t index() const { return index_; }
  hip_proto_threadinfo* threadinfo() { return &info_; }
  // Points the handle and the table's counters at a "hip_proto" row.
  void set_stats(hip_proto_stats* stats);

  _hip_assoc* find_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit);
  _hip_assoc* find_hip_association(uint32_t spi);
  _hip_assoc* find_or_init_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit);
  int free_hip_assoc(const _hip_assoc* association);
  void free_hip_associations();
  void for_each_hip_assoc(const std::function<cb_result(_hip_assoc*)>& callback);
  size_t association_count() const { return assocs_.size(); }

 private:
  uint32_t index_;
  hip_proto_threadinfo info_{};
  hip_assoc_table assocs_;
};
