// The daemon's start-up calls into its configuration stand-in (hipcfg.h),
// which this program replaces by the plug-in itself: the engine tests never
// start a daemon, so these only satisfy the linker.
#include <cstdlib>
#include <cstring>

#include "util/cfg-qvl/hipcfg.h"

int hipcfg_init(hip_conf*, const hipcfg_callbacks*) {
  return -1;
}
int hipcfg_start() {
  return -1;
}
hipcfg_host_id* hipcfg_getMyHostId() {
  return nullptr;
}
void hipcfg_freeHostId(hipcfg_host_id* id) {
  std::free(id);
}
void hipcfg_close() {}
void hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count) {
  *array = nullptr;
  *count = 0;
}
void* hipcfg_get_instance() {
  return nullptr;
}
policy_check_result hipcfg_checkPacketPolicy2(void*, pkt_buf*, uint64_t) {
  policy_check_result result;
  std::memset(&result, 0, sizeof result);  // DROP
  return result;
}
