// What the management client's benchmarks share.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "BenchSupport.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MessageHandler.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace bench_support {

// The dispatch thread does not run in a benchmark: its queue is emptied
// here; the messages it held.
class Drain : public MessageHandler<JsonMessage> {
 public:
  static size_t all(MessageHandler<JsonMessage>& handler) {
    std::list<JsonMessage*> taken;
    {
      std::lock_guard lock(handler.*&Drain::queueMutex);
      taken.swap(handler.*&Drain::queue);
    }
    const size_t n = taken.size();
    for (JsonMessage* m : taken) delete m;
    return n;
  }
  // The messages, to be handled as the handler's thread would.
  static std::list<JsonMessage*> take(MessageHandler<JsonMessage>& handler) {
    std::list<JsonMessage*> taken;
    std::lock_guard lock(handler.*&Drain::queueMutex);
    taken.swap(handler.*&Drain::queue);
    return taken;
  }

 private:
  Drain() : MessageHandler<JsonMessage>("none") {}
};

// A quiet logger and a device folder of the benchmark's own (configuration,
// state and run folders in one, removed when the process ends), with the
// device ID `device`; returns the folder.
inline std::string quietDeviceFolder(const char* tag, const char* device = "bench-1") {
  BasicLog::set_emitter(new Quiet);
  const std::string folder = scratchFolder(tag);
  if (folder.empty()) std::abort();
  for (const char* name : {"QVL_CONFIG_DIR", "QVL_STATE_DIR", "QVL_RUN_DIR"})
    ::setenv(name, folder.c_str(), 1);
  DeviceUtils::resetCachedVars();
  FileUtils::writeFile(folder + "/device_id", device, true);
  return folder;
}

// A JSON object from a text the benchmark wrote; a bad one is a fault of
// the benchmark.
inline std::unique_ptr<JsonHash> object(const std::string& text) {
  auto h = std::make_unique<JsonHash>();
  if (!JsonUtil::parse(text, *h)) std::abort();
  return h;
}

}  // namespace bench_support
