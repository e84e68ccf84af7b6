/*
 * Forwards table set-up and release to the shared statistics context, and sets the LSI globals
 * only when a preferred local identity exists.
 */
#include "linux/hip_later_steps.h"

#include "hip/hip_identity.h"
#include "io/sockets-select/pkt_path.h"
#include "util/hip_host_id.h"
#include "util/tmstat.h"

int hip_daemon_tables_create() {
  return hip_tmctx_init(&hip_tmctx_singleton);
}

void hip_daemon_tables_release() {
  hip_tmctx_uninit(&hip_tmctx_singleton);
}

void init_lsi_globals_pending() {
  const _hi_node* id = hip_local_host_id_preferred();
  if (id != nullptr) set_lsi_globals(&id->lsi, &id->hit);
}
