// The agent service: the one process-wide object that switches on the
// features of the running edition, hands them their settings, relays every
// lifecycle event to them in list order, keeps the run mode and reports the
// device states to the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/feature/PluggableFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class JsonArray;
class JsonHash;
class JsonMessage;
class PlatformConfig;

// Bits of the run mode.
enum RunMode : uint32_t {
  RUN_MODE_PROTECTED = 0x1,
  RUN_MODE_DIAG = 0x10000,
  RUN_MODE_ONE_ARMED = 0x20000,
  RUN_MODE_FACTORY_RESET = 0x40000,
  RUN_MODE_HA_PRIMARY = 0x80000,
  RUN_MODE_HA_SECONDARY = 0x100000,
  RUN_MODE_HA_ACTIVE = 0x200000,
};

class HipService {
 public:
  using Settings = std::map<std::string, std::string>;

  // Null until create() has stored the service.
  static HipService* getInstance() { return instance.load(std::memory_order_acquire); }
  // Builds the edition the device model calls for and starts it; only the
  // first call does anything.
  static void create();
  // The edition for a model, constructed but not started.
  static std::unique_ptr<HipService> makeEdition(const std::string& model);

  virtual void createInstance();
  virtual void destroy();
  virtual void periodic();
  virtual void factoryReset();
  // An empty name reloads every listed feature, else the one registered
  // under the name.
  virtual void reload(const std::string& feature);
  virtual void handleSignal(int signum);
  virtual ~HipService();
  virtual void initialize(const Settings& config, const PlatformConfig* platform);

  // The registry's entry, enabled or not; null for an unknown name.
  FeatureBase* getFeature(const std::string& name) const;
  // Registry names of the enabled features, in list order.
  std::vector<std::string> featureNames() const;

  void routesUp();
  bool tapUp();
  void bridgeUp();
  void connected();
  void disconnected();
  // The caller keeps `flags`.
  void featureFlags(const JsonArray* flags);
  void platformUpdated(int changes);
  void runModeChanged(unsigned oldMode, unsigned newMode);
  void underlayPortSelected();

  // Run mode.
  void loadRunMode();
  void updateRunMode() { loadRunMode(); }
  void saveRunMode();
  uint32_t getRunMode() const { return runMode.load(); }
  bool isDiagMode() const { return (getRunMode() & RUN_MODE_DIAG) != 0; }
  bool isStandby() const {
    const uint32_t mode = getRunMode();
    return (mode & (RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY)) != 0 && (mode & RUN_MODE_HA_ACTIVE) == 0;
  }
  bool isOneArmed() const { return (getRunMode() & RUN_MODE_ONE_ARMED) != 0; }

  // Device states. The caller keeps `message`; its "add_substates" is moved out.
  void sendVantorStates(JsonMessage* message);
  void sendStates();
  // Takes `substates`, which may be null.
  void addStates(const std::string& name, JsonHash* substates, bool merge);
  void addErrorState(const std::string& state, const std::string& msg, const std::string& timestamp,
                     const std::string& errorLevel, const std::string& errorText);
  void removeState(const std::string& name);
  // Copies, for callers that show or check the set.
  std::unique_ptr<JsonHash> copyStates() const;
  size_t pendingErrorStates() const;

  // The text of "timestamp" in states and error records, now.
  static std::string timeText();

 protected:
  HipService();
  HipService(const HipService&) = delete;
  HipService& operator=(const HipService&) = delete;

  // One entry of an edition's list: enables the feature registered under the
  // pluggable class's name, or logs that there is none.
  template <class P>
  void registerFeature(const char* operation, const char* file, int line) {
    registerFeature(static_cast<FeatureBase*>(PluggableFeature<P>::get()), P::getName(), operation, file,
                    line);
  }
  void registerFeature(FeatureBase* feature, const char* name, const char* operation, const char* file,
                       int line);

 private:
  struct Entry {
    FeatureBase* feature;
    std::string name;
  };

  // Calls `call` on every listed feature in order; a throw is logged with
  // the feature's name and the walk goes on.
  template <class F>
  void broadcast(const char* operation, F&& call);
  static Settings readSettings();

  static std::atomic<HipService*> instance;

  std::atomic<uint32_t> runMode{0};
  std::vector<Entry> features;
  mutable qvl::Mutex statesMutex;
  std::unique_ptr<JsonHash> states GUARDED_BY(statesMutex);
  std::unique_ptr<JsonArray> errorStates GUARDED_BY(statesMutex);
};

// One list entry, with the place of the statement for the log lines.
#define HIP_REGISTER_FEATURE(X) registerFeature<X##FeaturePluggable>(__func__, __FILE__, __LINE__)
