// The daemon's own flat calls into the configuration plug-in (hipcfg.h),
// for a test program that links the daemon with the plug-in itself in place
// of the daemon's stand-in. Only what start-up uses is behind them; the
// tests here drive the protocol thread directly.
#include <cstring>

#include "util/cfg-qvl/hipcfg.h"

int hipcfg_init(hip_conf*, const hipcfg_callbacks*) {
  return 0;
}

int hipcfg_start() {
  return 0;
}

hipcfg_host_id* hipcfg_getMyHostId() {
  return nullptr;
}

void hipcfg_freeHostId(hipcfg_host_id*) {}

void hipcfg_close() {}

void hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count) {
  *array = nullptr;
  *count = 0;
}

int hipcfg_parsePortGroups(const char*, overlay_port_info** array) {
  *array = nullptr;
  return 0;
}

void* hipcfg_get_instance() {
  return nullptr;
}

policy_check_result hipcfg_checkPacketPolicy2(void*, pkt_buf*, uint64_t) {
  policy_check_result result;
  std::memset(&result, 0, sizeof result);
  return result;
}
