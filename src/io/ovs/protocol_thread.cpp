#include "io/ovs/protocol_thread.h"

protocol_thread::protocol_thread(uint32_t index, tmsegment* segment)
    : index_(index), assocs_(index, segment) {
  info_.thread = this;
}

protocol_thread::~protocol_thread() {
  assocs_.free_all();
  free(info_.uauth.data);
}

void protocol_thread::set_stats(hip_proto_stats* stats) {
  info_.stats = stats;
  hip_assoc_counters c;
  if (stats) {
    c.by_hit = &stats->hip_a_by_hit;
    c.by_spi = &stats->hip_a_by_spi;
    c.for_each = &stats->hip_a_for_each;
  }
  assocs_.set_counters(c);
}

_hip_assoc* protocol_thread::find_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit) {
  return assocs_.find(local_hit, peer_hit);
}

_hip_assoc* protocol_thread::find_hip_association(uint32_t spi) {
  return assocs_.find_by_spi(spi);
}

_hip_assoc* protocol_thread::find_or_init_hip_association(const in6_addr* local_hit,
                                                          const in6_addr* peer_hit) {
  return assocs_.find_or_init(local_hit, peer_hit);
}

int protocol_thread::free_hip_assoc(const _hip_assoc* association) {
  return assocs_.free_assoc(association);
}

void protocol_thread::free_hip_associations() {
  assocs_.free_all();
}

void protocol_thread::for_each_hip_assoc(const std::function<cb_result(_hip_assoc*)>& callback) {
  assocs_.for_each(callback);
}
