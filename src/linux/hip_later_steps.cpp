#include "linux/hip_later_steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/pkt_path.h"
#include "util/cfg-qvl/hipcfg.h"
#include "util/hip_host_id.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {
protocol_thread* protocolThread = nullptr;

void* runProtocolThread(void* thread) {
  static_cast<protocol_thread*>(thread)->loop();
  return nullptr;
}
}  // namespace

int hip_daemon_tables_create() {
  return hip_tmctx_init(&hip_tmctx_singleton);
}

void hip_daemon_tables_release() {
  hip_tmctx_uninit(&hip_tmctx_singleton);
}

void init_lsi_globals_pending() {
  const hipcfg_host_id* id = hip_local_host_id_preferred();
  if (id != nullptr) set_lsi_globals(&id->lsi, &id->hit);
}

void start_dataplane_threads(hip_thread_opts*, hip_threads_info* info, io_chan*, int) {
  singlemon* beat = threadmon_addthread(info->monitor, "hipd");
  // Lives to the end of the process: the flat protocol code may hold its
  // handle until then.
  protocolThread = new protocol_thread(0, beat);
  info->hipd_thread = start_thread(0, nullptr, runProtocolThread, protocolThread);
  singlemon_setpthread(beat, *info->hipd_thread);
  info->num_dp_threads = 0;
  info->dp_threads = nullptr;
  dataplane_on();
}
