/*
 * Adapts association functions of the engine to the signatures that the replaceable call record
 * expects, and holds that record. Both accessors at the end return the same function-local static,
 * built on first use, so a member replaced through the test accessor takes effect at the next call
 * made through hip_engine().
 */
#include "protocol/hip_engine_seams.h"

#include "protocol/hip_main.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_relay.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

void hip_readdress_delete_associations(hip_proto_threadinfo*, _hip_assoc* a) {
  delete_associations(a, 0, 0);
}

int hip_readdress_rebuild_sa(hip_proto_threadinfo*, _hip_assoc* a, const sockaddr* address) {
  // Both directions are rebuilt even if the first fails; the inbound error is reported first.
  const int in = rebuild_sa(a, address, a->spi_in, 1, 0);
  const int outbound = rebuild_sa(a, address, a->spi_out, 0, 0);
  return in != 0 ? in : outbound;
}

int hip_readdress_rebuild_sa_x2(hip_proto_threadinfo*, _hip_assoc* a, const sockaddr* local,
                                const sockaddr* peer) {
  // A zero SPI skips that direction and counts as success. Inbound traffic runs from peer to
  // local, hence the swapped addresses.
  const int in = a->spi_in ? rebuild_sa_x2(a, peer, local, a->spi_in, 1) : 0;
  const int outbound = a->spi_out ? rebuild_sa_x2(a, local, peer, a->spi_out, 0) : 0;
  return in != 0 ? in : outbound;
}

int hip_readdress_send_update(hip_proto_threadinfo* pt, _hip_assoc* a, const sockaddr* source,
                              bool mtu_changed, const char* text, int retries) {
  // Only a positive result counts as sent.
  return hip_send_update(pt, a, source, source, nullptr, mtu_changed, text, retries) > 0 ? 0 : -1;
}

void hip_record_assoc_event_now(hip_proto_threadinfo* pt, _hip_assoc* a, int event, int reason) {
  record_hip_assoc_event(pt, a, static_cast<uint64_t>(get_monotonic_time()), event, reason);
}

namespace {

hip_engine_seams& engine_seams_storage() {
  static hip_engine_seams calls;
  return calls;
}

}  // namespace

const hip_engine_seams& hip_engine() {
  return engine_seams_storage();
}

hip_engine_seams& hip_engine_seams_for_tests() {
  return engine_seams_storage();
}
