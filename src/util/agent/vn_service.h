// The agent's flat entry points for the daemon's flat code and the shell:
// the agent service and its singletons, the main settings file, device
// paths, string maps for the daemon's configuration reader, and the run
// state and sleep-mode flag that the daemon mirrors into the agent.
// Strings they hand out are malloc copies the caller frees (vn_free).
#pragma once

#include "vantor-common/qvl-basic/os/run_state.h"  // vn_set_g_state, vn_is_solvix_running

#include <map>
#include <string>

class HipInstallable;
class M2Client;
class M2MsgHandler;

// A string map as the daemon's flat code holds it: made only by
// vn_mallocMap, destroyed only by vn_freeMap.
struct vn_map {
  std::map<std::string, std::string> values;
};

extern "C" {
// Creates the agent service once.
void vn_start_service();
// These two need the service: before vn_start_service they do nothing (false).
void vn_routes_up();
bool vn_tap_up();

HipInstallable* vn_hip_installable_get_instance();
M2MsgHandler* vn_m2_msg_handler_get_instance();
M2Client* vn_m2_client_get_instance();

// A copy of the key's value in the main settings file; "" when absent, null
// only when the copy cannot be allocated.
char* vn_getVantorConfigForKey(const char* key);
// 1 when written (or unchanged), 0 on failure.
int vn_setVantorConfigForKey(const char* key, const char* value);

// The path of `name` in the folder of `kind` (0 configuration, 1 state,
// 2 run). When it fits with its NUL (length < size) it goes into `buffer`,
// whose remaining bytes up to `size` are zeroed, and `buffer` is returned;
// otherwise null and the buffer is left alone.
char* vn_getPath(int kind, const char* name, char* buffer, int size);
char* vn_make_tap_mac_filename(char* buffer, int size);

void vn_free(void* pointer);
// A copy of the device ID ("" while the device has none).
char* vn_getDeviceId();
// The cached device ID and UID are read again on next use.
void vn_reloadDeviceId();
void vn_initialize_logger();
int vn_supportsCapability(const char* name);

// A key=value file as a map; null when the file cannot be read.
vn_map* vn_mallocMap(const char* path, char separator);
// Null allowed.
void vn_freeMap(vn_map* map);
// The value's characters inside the map (valid until the map changes), or
// null for a null map or key or an absent key.
const char* vn_mapAt(const vn_map* map, const char* key);
// 1 when set, 0 when it could not be (a null map, key or value).
int vn_mapInsert(vn_map* map, const char* key, const char* value);

void vn_init_winsock_if_needed();

void vn_sleep_mode_on();
void vn_sleep_mode_off();
int vn_am_i_sleeping();
}
