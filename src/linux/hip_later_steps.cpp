#include "linux/hip_later_steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/ovs/protocol_thread.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

constexpr const char* kLogUnit = "linux/hip_later_steps";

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

void init_lsi_globals_pending() {}

int init_mq_taps(io_chan* channels, int* index, const char* device, const char* netns, uint32_t queues) {
  // No TAP device is opened yet: the records stay empty (kind 0) so nothing
  // reads or closes them, but they hold their places in the array.
  for (uint32_t q = 0; q < queues; ++q) {
    io_chan& chan = channels[(*index)++];
    chan = io_chan{};
    chan.fd = -1;
    chan.queue_index = static_cast<int>(q);
  }
  QVL_LOGF(QVL_LOGLEVEL_WARN, kLogUnit, "TAP device %s%s%s not opened: the data plane is not part of this build",
            device ? device : "", netns && *netns ? " in overlay " : "", netns ? netns : "");
  return 0;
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
