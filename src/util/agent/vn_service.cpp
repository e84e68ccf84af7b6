#include "util/agent/vn_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
std::atomic<int> agentSleeping{0};
}

int vn_start_service() {
  if (logger_wouldSend(QVL_LOGLEVEL_NOTICE, "util/agent/vn_service", __LINE__))
    logger_log(QVL_LOGLEVEL_NOTICE, "util/agent/vn_service", __func__,
               "the management agent is not part of this build; the daemon runs without it");
  return 0;
}

void vn_sleep_mode_on() {
  agentSleeping = 1;
}

void vn_sleep_mode_off() {
  agentSleeping = 0;
}

int vn_is_sleep_mode() {
  return agentSleeping.load();
}

vn_map* vn_mallocMap(const char* path, char separator) {
  if (path == nullptr || *path == '\0') return nullptr;
  auto* map = new vn_map;
  if (!ConfigUtils::getConfig(std::string(path), map->values, separator)) {
    delete map;
    return nullptr;
  }
  return map;
}

const char* vn_mapAt(const vn_map* map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  auto it = map->values.find(key);
  return it == map->values.end() ? nullptr : it->second.c_str();
}

void vn_freeMap(vn_map* map) {
  delete map;
}

bool vn_getPath(int kind, const char* name, char* buffer, int size) {
  if (buffer == nullptr || size <= 0 || kind < 0 || kind > 2) return false;
  const std::string path = DeviceUtils::getPath(static_cast<DeviceUtils::PathType>(kind), name);
  if (path.size() + 1 > static_cast<size_t>(size)) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

char* vn_getVantorConfigForKey(const char* key) {
  if (key == nullptr) return nullptr;
  std::map<std::string, std::string> values;
  if (!DeviceUtils::getVantorConfig(values, '=')) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : ::strdup(it->second.c_str());
}
