// The agent's flat entry points that the daemon calls. Until the agent
// service is built they do the least the daemon needs: settings files are
// read for real, the service itself only says that it is not there yet.
#pragma once

#include "vantor-common/qvl-basic/os/run_state.h"  // vn_set_g_state

#include <map>
#include <string>

struct vn_map {
  std::map<std::string, std::string> values;
};

// Creates and starts the agent service; the daemon ignores the result.
int vn_start_service();
void vn_sleep_mode_on();
void vn_sleep_mode_off();
int vn_is_sleep_mode();

// A key=value file as a map (null when it cannot be read).
vn_map* vn_mallocMap(const char* path, char separator);
// The value of key, or null; valid while the map lives.
const char* vn_mapAt(const vn_map* map, const char* key);
void vn_freeMap(vn_map* map);

// The path of `name` in the folder of the given kind (0 configuration);
// false when it does not fit into the buffer.
bool vn_getPath(int kind, const char* name, char* buffer, int size);
// A heap copy (free()) of a key's value in the agent's main settings file, or null.
char* vn_getVantorConfigForKey(const char* key);
