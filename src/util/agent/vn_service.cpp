/*
 * Forwards flat C calls to the agent's C++ singletons and to its settings, path and device
 * helpers. Strings leave as malloc copies made by heapCopy and are released through vn_free, while
 * a vn_map is made with new and must go back through vn_freeMap, so the two releases cannot be
 * swapped. The agent service has to be created before vn_routes_up and vn_tap_up have any effect.
 * The sleep flag is the only state kept here.
 */
#include "util/agent/vn_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/ReversibleJob.h"
#include "map2/service/Editions.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/log/Logger.h"

namespace {
std::atomic<int> sleeping{0};

// The extra byte carries the terminator, so "abc" takes 4 bytes and an empty string still takes 1.
// Null therefore means a failed allocation, not an empty text.
char* heapCopy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
}  // namespace

void vn_start_service() {
  // Before the agent or the daemon reads the files a cut-short change left.
  ReversibleJob::runStartRecoveries();
  HipService::create();
}

void vn_routes_up() {
  if (HipService* service = HipService::getInstance()) service->routesUp();
}

// False covers both a service not created yet and one whose own tapUp() returned false.
bool vn_tap_up() {
  HipService* service = HipService::getInstance();
  return service != nullptr && service->tapUp();
}

HipInstallable* vn_hip_installable_get_instance() {
  return HipInstallable::getInstance();
}

M2MsgHandler* vn_m2_msg_handler_get_instance() {
  return M2MsgHandler::getInstance();
}

M2Client* vn_m2_client_get_instance() {
  return M2Client::getInstance();
}

char* vn_getVantorConfigForKey(const char* key) {
  if (key == nullptr) return heapCopy("");
  return heapCopy(ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), key));
}

int vn_setVantorConfigForKey(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return 0;
  return ConfigUtils::setConfigValue(DeviceUtils::getDefaultConfigFullName(), key, value) ? 1 : 0;
}

// The range check on `kind` has to come before the cast to PathType. The length test leaves room
// for the NUL: with size 16 a path of 15 characters fits and one of 16 gives null.
char* vn_getPath(int kind, const char* name, char* buffer, int size) {
  if (buffer == nullptr || name == nullptr || size <= 0 || kind < DeviceUtils::CONFIG_PATH ||
      kind > DeviceUtils::RUN_PATH)
    return nullptr;
  const std::string path = DeviceUtils::getPath(static_cast<DeviceUtils::PathType>(kind), name);
  if (path.size() >= static_cast<size_t>(size)) return nullptr;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  // With size 64 and a path of 20 characters, 21 bytes were copied and the other 43 are cleared
  // here.
  std::memset(buffer + path.size() + 1, 0, static_cast<size_t>(size) - path.size() - 1);
  return buffer;
}

char* vn_make_tap_mac_filename(char* buffer, int size) {
  return vn_getPath(DeviceUtils::CONFIG_PATH, "tapmac", buffer, size);
}

void vn_free(void* pointer) {
  std::free(pointer);
}

char* vn_getDeviceId() {
  return heapCopy(DeviceUtils::getDeviceID());
}

void vn_reloadDeviceId() {
  DeviceUtils::reloadIdentity();
}

void vn_initialize_logger() {
  logger_initialize("hipd");
}

int vn_supportsCapability(const char* name) {
  return name != nullptr && DeviceUtils::haveCapability(name) ? 1 : 0;
}

vn_map* vn_mallocMap(const char* path, char separator) {
  if (path == nullptr || *path == '\0') return nullptr;
  auto* map = new (std::nothrow) vn_map;
  if (map == nullptr) return nullptr;
  // A failed read deletes the new map, so the caller never gets a partly filled one.
  if (!ConfigUtils::getConfig(std::string(path), map->values, separator)) {
    delete map;
    return nullptr;
  }
  return map;
}

void vn_freeMap(vn_map* map) {
  delete map;
}

const char* vn_mapAt(const vn_map* map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  // The lookup builds a std::string from `key`, which can throw when memory runs out; no exception
  // may reach the flat C callers.
  try {
    auto it = map->values.find(key);
    return it == map->values.end() ? nullptr : it->second.c_str();
  } catch (...) {
    return nullptr;
  }
}

int vn_mapInsert(vn_map* map, const char* key, const char* value) {
  if (map == nullptr || key == nullptr || value == nullptr) return 0;
  try {
    // An existing key has its value overwritten, which can invalidate a pointer vn_mapAt gave out
    // for it.
    map->values[key] = value;
    return 1;
  } catch (...) {
    return 0;
  }
}

void vn_init_winsock_if_needed() {}

void vn_sleep_mode_on() {
  sleeping = 1;
}

void vn_sleep_mode_off() {
  sleeping = 0;
}

int vn_am_i_sleeping() {
  return sleeping.load();
}
